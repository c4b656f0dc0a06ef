"""A function whose standard error has gone away keeps serving: its log lines
fail and are ignored."""

import http.client
import os
import socket
import subprocess
import time

from conftest import free_port


def test_closed_standard_error_does_not_end_the_function(bootstrap, function_env, sfn):
    port = free_port()
    env = dict(function_env, _LAMBDA_SERVER_PORT=str(port))
    read_end, write_end = os.pipe()
    os.close(read_end)
    proc = subprocess.Popen([bootstrap], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=write_end)
    os.close(write_end)
    try:
        deadline = time.time() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                assert time.time() < deadline and proc.poll() is None
                time.sleep(0.01)
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        for _ in range(2):
            conn.request("POST", "/2015-03-31/functions/f/invocations", body=b"null")
            res = conn.getresponse()
            assert (res.status, res.read()) == (
                200, b'{"statusCode":200,"headers":null,"body":"null"}')
        assert proc.poll() is None
        assert len(sfn.executions()) == 2
    finally:
        proc.kill()
        proc.wait()
