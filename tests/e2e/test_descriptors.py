"""The listener under a low limit of file descriptors (as Lambda sets one):
a shortage is waited out, idle connections closed first, and no invocation
under way is lost."""

import http.client
import json
import os
import resource
import socket
from concurrent.futures import ThreadPoolExecutor

import pytest

LIMIT = 64

# UndefinedBehaviorSanitizer opens a pipe to check an object's type, and
# reports a false fault when the process has no descriptor left.
pytestmark = pytest.mark.skipif(
    os.environ.get("BUILD_TYPE", "release").lower() == "asan",
    reason="the sanitizers need descriptors of their own")


def few_files():
    resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT, LIMIT))


def invoke_once(port, event):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        conn.request("POST", "/2015-03-31/functions/f/invocations", body=json.dumps(event))
        res = conn.getresponse()
        return res.status, json.loads(res.read())
    finally:
        conn.close()


def shortage_lines(f):
    return [m for m in f.log_messages() if "Too many open files" in m]


def test_idle_connections_give_way_to_invocations(test_function, function_env, start_function):
    f = start_function(test_function, function_env, preexec_fn=few_files)
    idle = [socket.create_connection(("127.0.0.1", f.port)) for _ in range(2 * LIMIT + 20)]
    with ThreadPoolExecutor(20) as pool:
        replies = list(pool.map(
            lambda i: invoke_once(f.port, {"action": "echo", "text": str(i)}), range(20)))
    assert [status for status, _ in replies] == [200] * 20
    assert [json.loads(answer["body"])["text"] for _, answer in replies] == [
        str(i) for i in range(20)]
    assert f.proc.poll() is None
    assert shortage_lines(f) == [
        "accept tcp 127.0.0.1:%d: Too many open files; retrying in 5ms" % f.port]
    # The room came from idle connections that the function closed.
    closed = 0
    for s in idle:
        s.setblocking(False)
        try:
            closed += s.recv(1) == b""
        except BlockingIOError:
            pass
        s.close()
    assert closed > 0


def test_invocations_beyond_the_limit_wait_and_are_all_answered(test_function, function_env,
                                                                start_function):
    f = start_function(test_function, function_env, preexec_fn=few_files)
    count = 2 * LIMIT
    with ThreadPoolExecutor(count) as pool:
        replies = list(pool.map(
            lambda i: invoke_once(f.port, {"action": "sleep", "sleepMs": 300, "text": str(i)}),
            range(count)))
    assert [status for status, _ in replies] == [200] * count
    assert [json.loads(answer["body"])["text"] for _, answer in replies] == [
        str(i) for i in range(count)]
    assert f.proc.poll() is None
    assert len(shortage_lines(f)) == 1
    assert f.log_messages().count("handler called") == count
