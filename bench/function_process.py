"""Starting bootstrap for the process-level benchmark scripts: an environment
that reaches only loopback, a free port, and the wait until it listens."""

import os
import socket
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def function_env(port, sfn_url, home):
    """The environment of a bootstrap that listens on 127.0.0.1:`port` and
    starts executions at the Step Functions stand-in `sfn_url`; `home` is a
    folder of the caller's in which no AWS shared files exist."""
    return {
        "PATH": "/usr/bin:/bin", "HOME": home, "TZ": "UTC",
        "AWS_CONFIG_FILE": os.path.join(home, "none"),
        "AWS_SHARED_CREDENTIALS_FILE": os.path.join(home, "none"),
        "AWS_REGION": "us-east-1", "AWS_ACCESS_KEY_ID": "AKIDEXAMPLE",
        "AWS_SECRET_ACCESS_KEY": "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
        "AWS_EC2_METADATA_DISABLED": "true", "AWS_ENDPOINT_URL_SFN": sfn_url,
        "STATE_MACHINE_ARN": "arn:aws:states:us-east-1:123456789012:stateMachine:demo",
        "AWS_LAMBDA_FUNCTION_NAME": "bench", "_LAMBDA_SERVER_PORT": str(port),
    }


def wait_listening(proc, port, seconds=10):
    """Returns once something accepts on 127.0.0.1:`port`; RuntimeError when
    `proc` ends or `seconds` pass first."""
    end = time.time() + seconds
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.time() > end or proc.poll() is not None:
                raise RuntimeError("bootstrap did not listen")
            time.sleep(0.01)
