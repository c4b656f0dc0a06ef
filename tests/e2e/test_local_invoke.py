"""tools/local-invoke, the README's way to run the function on a sample event."""

import os
import subprocess

from conftest import ROOT


def test_local_invoke_prints_the_answer_and_the_log_lines(bootstrap):
    env = dict(os.environ, BOOTSTRAP=bootstrap, AWS_LAMBDA_FUNCTION_NAME="readme")
    run = subprocess.run([str(ROOT / "tools" / "local-invoke"), str(ROOT / "events" / "s3-put.json")],
                         env=env, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    lines = run.stdout.splitlines()
    assert lines[0] == "== answer"
    assert lines[1].startswith('{"statusCode":200,"headers":null,"body":"{\\"Records\\":[{')
    assert lines[2] == "== log"
    assert lines[3].endswith(" Processing readme")
    assert " Started State Machine execution | ARN: arn:aws:states:us-east-1:" in lines[4]
    assert len(lines) == 5
