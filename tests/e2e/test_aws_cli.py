"""The listener through a real client: the AWS CLI's `lambda invoke`."""

import base64
import json
import os
import subprocess
from pathlib import Path

import pytest

from conftest import ROOT

AWS = "/usr/bin/aws"


def cli_invoke(f, tmp_path, payload, client_context=None):
    """Runs `aws lambda invoke` against the function; returns (CLI output, answer bytes)."""
    if not os.path.exists(AWS):
        pytest.skip("Debian's awscli is not installed")
    payload_file = tmp_path / "payload.json"
    payload_file.write_bytes(payload.encode() if isinstance(payload, str) else payload)
    out = tmp_path / "out.json"
    args = [AWS, "lambda", "invoke", "--endpoint-url", "http://127.0.0.1:%d" % f.port,
            "--function-name", "s3-trigger", "--payload", "fileb://%s" % payload_file,
            "--cli-read-timeout", "30", str(out)]
    if client_context is not None:
        args[3:3] = ["--client-context", base64.b64encode(client_context.encode()).decode()]
    env = {
        "PATH": "/usr/bin:/bin", "HOME": str(tmp_path),
        "AWS_ACCESS_KEY_ID": "AKIDDUMMY", "AWS_SECRET_ACCESS_KEY": "dummy-secret",
        "AWS_DEFAULT_REGION": "us-east-1", "AWS_EC2_METADATA_DISABLED": "true",
        "AWS_CONFIG_FILE": str(tmp_path / "none"), "AWS_SHARED_CREDENTIALS_FILE": str(tmp_path / "none"),
        "AWS_PAGER": "",
    }
    run = subprocess.run(args, env=env, capture_output=True, timeout=120)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout), out.read_bytes()


def test_good_event(bootstrap, function_env, start_function, sfn, tmp_path):
    f = start_function(bootstrap, function_env)
    event = (ROOT / "events" / "s3-put.json").read_text()
    meta, answer = cli_invoke(f, tmp_path, event)
    assert meta["StatusCode"] == 200
    assert "FunctionError" not in meta
    [execution] = sfn.executions()
    # The body is the execution's input, escaped a second time.
    event_json = execution["input"]
    assert answer == (b'{"statusCode":200,"headers":null,"body":"'
                      + event_json.replace("\\", "\\\\").replace('"', '\\"').encode() + b'"}')
    assert event_json.startswith('{"Records":[{"eventVersion":"2.1"')
    assert len(f.log_messages()) == 2


def test_unreadable_payload(bootstrap, function_env, start_function, sfn, tmp_path):
    f = start_function(bootstrap, function_env)
    meta, answer = cli_invoke(f, tmp_path, '{"Records":[}')
    assert meta["StatusCode"] == 200
    assert meta["FunctionError"] == "Unhandled"
    assert answer == (b'{"errorMessage":"invalid character \'}\' looking for beginning of value",'
                      b'"errorType":"SyntaxError","stackTrace":[]}')
    assert f.log_messages() == []  # handler not called
    assert sfn.stats()["requests"] == 0


def test_unreadable_client_context(bootstrap, function_env, start_function, sfn, tmp_path):
    f = start_function(bootstrap, function_env)
    meta, answer = cli_invoke(f, tmp_path, '{"Records":[]}',
                              client_context='{"Client":{"app_title":7}}')
    assert meta["FunctionError"] == "Unhandled"
    assert answer == (b'{"errorMessage":"json: cannot unmarshal number into field '
                      b'ClientApplication.app_title of type std::string",'
                      b'"errorType":"WrongKindError","stackTrace":[]}')
    assert f.log_messages() == []  # handler not called
    assert sfn.stats()["requests"] == 0
