"""Fixtures for process-level tests: the built function, the local stand-ins
(Step Functions, Lambda Runtime API), and ways to invoke the function.

Everything binds 127.0.0.1 only. The environment handed to the function points
every AWS endpoint at a stand-in and disables the instance metadata service.
"""

import http.client
import os
import re
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))

from runtime_api_standin import RuntimeApi  # noqa: E402

STATE_MACHINE_ARN = "arn:aws:states:us-east-1:123456789012:stateMachine:demo"
ACCESS_KEY = "AKIDEXAMPLE"
SECRET_KEY = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"
LOG_LINE = re.compile(rb"^\d{4,}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$")


def build_file(variable, name):
    path = os.environ.get(variable)
    if path:
        return path
    for build in ("build/Release", "build"):
        candidate = ROOT / build / name
        if candidate.exists():
            return str(candidate)
    pytest.skip("%s not built" % name)


@pytest.fixture(scope="session")
def bootstrap():
    """Path of the built bootstrap."""
    return build_file("BOOTSTRAP", "bootstrap")


@pytest.fixture(scope="session")
def test_function():
    """Path of the function with the tests' own handler (tests/e2e/test_function.cpp)."""
    return build_file("TEST_FUNCTION", "test_function")


class SfnStandin:
    """tools/sfn_standin.py, running."""

    def __init__(self, *args):
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", str(ROOT / "tools" / "sfn_standin.py"), *args],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        assert line.startswith("PORT "), line
        self.port = int(line.split()[1])
        self.url = "http://127.0.0.1:%d" % self.port

    def _call(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        conn.request(method, path, body=body)
        data = conn.getresponse().read()
        conn.close()
        return data

    def executions(self):
        import json
        return json.loads(self._call("GET", "/_standin/executions"))

    def stats(self):
        import json
        return json.loads(self._call("GET", "/_standin/stats"))

    def fail(self, spec):
        import json
        self._call("POST", "/_standin/fail", json.dumps(spec))

    def reset(self):
        self._call("POST", "/_standin/reset", "")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


@pytest.fixture
def sfn():
    """A Step Functions stand-in on a port of its own."""
    standin = SfnStandin()
    yield standin
    standin.stop()


@pytest.fixture
def function_env(sfn, tmp_path):
    """The environment of a function that reaches only the Step Functions stand-in:
    test credentials, a region, no shared files, no instance metadata."""
    return {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": str(tmp_path),
        "AWS_CONFIG_FILE": str(tmp_path / "no-config"),
        "AWS_SHARED_CREDENTIALS_FILE": str(tmp_path / "no-credentials"),
        "AWS_REGION": "us-east-1",
        "AWS_ACCESS_KEY_ID": ACCESS_KEY,
        "AWS_SECRET_ACCESS_KEY": SECRET_KEY,
        "AWS_EC2_METADATA_DISABLED": "true",
        "AWS_ENDPOINT_URL_SFN": sfn.url,
        "STATE_MACHINE_ARN": STATE_MACHINE_ARN,
        "AWS_LAMBDA_FUNCTION_NAME": "s3-trigger",
        "TZ": "UTC",
    }


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    @property
    def function_error(self):
        return self.headers.get("X-Amz-Function-Error")


class Function:
    """A function process (bootstrap or test_function) and its standard error.

    transport "listener": it listens at _LAMBDA_SERVER_PORT and invoke() posts in
    the shape of the Lambda Invoke API over one kept-alive connection.
    transport "runtime_api": it polls a Runtime API stand-in, through which
    invoke() submits the event."""

    def __init__(self, binary, env, tmp_path, transport="listener", wait=True, preexec_fn=None):
        self.env = dict(env)
        self.transport = transport
        self.api = None
        if transport == "listener":
            self.port = int(self.env.setdefault("_LAMBDA_SERVER_PORT", str(free_port())))
        elif transport == "runtime_api":
            self.api = RuntimeApi()
            self.env["AWS_LAMBDA_RUNTIME_API"] = self.api.address
        self.stderr_path = tmp_path / ("stderr-%d.txt" % id(self))
        self.stderr_file = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([binary], env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=self.stderr_file,
                                     preexec_fn=preexec_fn)
        self.conn = None
        if wait and transport == "listener":
            self.wait_listening()

    def wait_listening(self, timeout=10):
        end = time.time() + timeout
        while time.time() < end:
            if self.proc.poll() is not None:
                raise AssertionError("function exited: %s" % self.stderr())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.01)
        raise AssertionError("function did not listen")

    def invoke(self, payload, headers=None, client_context=None, name="s3-trigger"):
        """One invocation; returns a Reply. For the Runtime API transport the reply's
        status is 200 and X-Amz-Function-Error is set when the error endpoint was used."""
        if isinstance(payload, str):
            payload = payload.encode()
        if self.transport == "runtime_api":
            request_id = self.api.submit(payload, client_context=client_context)
            answer = self.api.answer(request_id, timeout=30)
            assert answer is not None, "no answer; stderr: %s" % self.stderr()
            reply_headers = dict(answer.headers)
            if answer.kind == "error":
                reply_headers["X-Amz-Function-Error"] = "Unhandled"
            return Reply(200, reply_headers, answer.body)
        headers = dict(headers or {})
        if client_context is not None:
            import base64
            headers["X-Amz-Client-Context"] = base64.b64encode(client_context.encode()).decode()
        if self.conn is None:
            self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        self.conn.request("POST", "/2015-03-31/functions/%s/invocations" % name, body=payload,
                          headers=headers)
        res = self.conn.getresponse()
        return Reply(res.status, dict(res.getheaders()), res.read())

    def stderr(self):
        self.stderr_file.flush()
        return self.stderr_path.read_bytes()

    def log_messages(self):
        """The messages of the log lines on standard error, without date and time."""
        out = []
        for line in self.stderr().splitlines():
            m = LOG_LINE.match(line)
            out.append(m.group(1).decode() if m else line.decode(errors="replace"))
        return out

    def wait(self, timeout=10):
        return self.proc.wait(timeout)

    def stop(self):
        if self.conn is not None:
            self.conn.close()
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self.stderr_file.close()
        if self.api is not None:
            self.api.close()


@pytest.fixture
def start_function(tmp_path):
    """start_function(binary, env, transport="listener", wait=True) -> Function;
    every function started is stopped at the end of the test."""
    started = []

    def start(binary, env, transport="listener", **kwargs):
        f = Function(binary, env, tmp_path, transport, **kwargs)
        started.append(f)
        return f

    yield start
    for f in started:
        f.stop()
