"""Faults inside a handler (the tests' own: tests/e2e/test_function.cpp)."""

import json

import pytest


def fault(depth, text="boom"):
    return json.dumps({"action": "fault", "depth": depth, "text": text})


def test_fault_is_answered_with_its_stack_and_the_runtime_serves_on(test_function, function_env,
                                                                    start_function):
    f = start_function(test_function, function_env)
    reply = f.invoke(fault(3, "bad\nthing"))
    assert reply.status == 200
    assert reply.function_error == "Unhandled"
    body = json.loads(reply.body)
    assert list(body) == ["errorMessage", "errorType", "stackTrace", "shouldExit"]
    assert body["errorMessage"] == "bad\nthing"
    assert body["errorType"] == "runtime_error"
    assert body["shouldExit"] is True
    frames = body["stackTrace"]
    assert len(frames) <= 32
    # Innermost first: the capturing step, the throwing code, handler, the runtime.
    assert frames[0] == {"path": "lambda/fault_trace.cpp", "line": frames[0]["line"],
                         "label": "__wrap___cxa_throw"}
    assert [fr["label"] for fr in frames[1:6]] == ["fault_at"] * 4 + ["handler"]
    assert all(fr["path"] == "e2e/test_function.cpp" and fr["line"] > 0 for fr in frames[1:6])
    assert any(fr["label"] == "serve_connection" for fr in frames)
    # The next invocation is served, on the same connection.
    reply = f.invoke('{"action":"echo"}')
    assert reply.function_error is None
    assert json.loads(reply.body)["statusCode"] == 200
    # No log line for any answer: only the handler's own.
    assert f.log_messages() == ["handler called"] * 2


def test_deep_fault_keeps_32_frames(test_function, function_env, start_function):
    f = start_function(test_function, function_env)
    frames = json.loads(f.invoke(fault(200)).body)["stackTrace"]
    assert len(frames) == 32
    assert frames[0]["label"] == "__wrap___cxa_throw"
    assert {fr["label"] for fr in frames[1:]} == {"fault_at"}


def test_returned_error_has_no_stack_and_no_exit_flag(test_function, function_env,
                                                      start_function):
    f = start_function(test_function, function_env)
    reply = f.invoke('{"action":"error","text":""}')
    assert reply.body == b'{"errorMessage":"","errorType":"TestError","stackTrace":[]}'


def test_fault_on_the_runtime_api_is_reported_then_the_process_exits_1(
        test_function, function_env, start_function):
    f = start_function(test_function, function_env, transport="runtime_api")
    reply = f.invoke(fault(2, "boom"))
    assert reply.function_error == "Unhandled"
    assert reply.headers["Lambda-Runtime-Function-Error-Type"] == "runtime_error"
    body = json.loads(reply.body)
    assert list(body) == ["errorMessage", "errorType", "stackTrace"]
    assert body["errorMessage"] == "boom"
    assert [fr["label"] for fr in body["stackTrace"][:4]] == ["__wrap___cxa_throw"] + ["fault_at"] * 3
    assert f.wait() == 1
    assert f.log_messages() == ["handler called"]


@pytest.mark.parametrize("transport", ["listener", "runtime_api"])
def test_runtime_api_and_listener_give_the_same_error_text(transport, test_function,
                                                          function_env, start_function):
    f = start_function(test_function, function_env, transport=transport)
    reply = f.invoke('{"action":"error","text":"Code: msg\\n\\tstatus code: 500, request id: r"}')
    assert reply.body == (b'{"errorMessage":"Code: msg\\n\\tstatus code: 500, request id: r",'
                          b'"errorType":"TestError","stackTrace":[]}')
