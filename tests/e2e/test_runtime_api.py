"""The Runtime API road: bounded reads, request ids in paths, answers the
service refuses or that may have reached it, and the deadline header."""

import json
import re

import pytest

NEXT = "/2018-06-01/runtime/invocation/next"


@pytest.fixture
def function(test_function, function_env, start_function):
    return start_function(test_function, function_env, transport="runtime_api")


def test_event_over_6_mb_is_answered_with_an_error_without_the_handler(function):
    request_id = function.api.submit(b'{"text":"' + b"x" * (7 * 1024 * 1024) + b'"}')
    answer = function.api.answer(request_id)
    assert (answer.kind, answer.body) == (
        "error", b'{"errorMessage":"Request must be smaller than 6291456 bytes for the '
                 b'InvokeFunction operation","errorType":"RuntimeApiError","stackTrace":[]}')
    assert function.invoke('{"action":"echo"}').function_error is None
    assert function.log_messages() == ["handler called"]


def test_large_header_values_are_taken(function):
    client_context = '{"custom":{"k":"' + "x" * 70000 + '"}}'
    request_id = function.api.submit(b'{"action":"echo"}', client_context=client_context,
                                     headers={"X-Other": "y" * 70000})
    answer = function.api.answer(request_id)
    assert answer.kind == "response"
    assert function.proc.poll() is None


def test_header_over_the_limit_ends_the_process_with_a_line(function):
    function.api.submit(b"null", headers={"X-Other": "y" * (2 * 1024 * 1024)})
    assert function.wait(30) == 1
    assert function.log_messages()[-1] == "Runtime API %s: header limit exceeded" % NEXT


def test_request_ids_go_into_the_path_percent_encoded(function):
    request_id = function.api.submit(b'{"action":"echo"}', request_id="a b/../c")
    assert function.api.answer(request_id).kind == "response"
    assert function.api.posts == ["/2018-06-01/runtime/invocation/a%20b%2F..%2Fc/response"]


def test_refused_response_is_answered_with_an_error_and_serving_goes_on(function):
    # Each "<" is written as \u003c, and that again in the body: over 6 MB.
    request_id = function.api.submit(
        json.dumps({"action": "echo", "text": "<" * (1024 * 1024)}).encode())
    answer = function.api.answer(request_id)
    assert answer.kind == "error"
    body = json.loads(answer.body)
    assert body["errorType"] == "RuntimeApiError"
    assert re.fullmatch(
        r'Runtime API refused the response of \d+ bytes: status 413: '
        r'\{"errorMessage":"Exceeded maximum allowed payload size \(6291556 bytes\)\.",'
        r'"errorType":"RequestEntityTooLarge"\}', body["errorMessage"]), body["errorMessage"]
    assert function.invoke('{"action":"echo"}').function_error is None
    assert function.proc.poll() is None


def test_answer_that_went_out_whole_is_not_sent_again(function):
    function.api.drop_next_answer = True
    request_id = function.api.submit(b'{"action":"echo"}')
    assert function.wait(30) == 1
    path = "/2018-06-01/runtime/invocation/%s/response" % request_id
    assert function.api.posts == [path]
    assert function.log_messages()[-1] == "Runtime API %s: end of stream" % path


CANCELED = ("RequestCanceled: request context canceled\n"
            "caused by: context deadline exceeded")


@pytest.mark.parametrize("transport", ["listener", "runtime_api"])
def test_deadline_far_ahead_is_no_limit_and_one_behind_has_passed(transport, bootstrap,
                                                                  function_env, start_function,
                                                                  sfn):
    f = start_function(bootstrap, function_env, transport)
    for deadline, passed in [("9223372036855", False), ("99999999999999999999", False),
                             ("-5", True), ("-9223372036855", True)]:
        if transport == "listener":
            body = f.invoke("null", headers={"Lambda-Runtime-Deadline-Ms": deadline}).body
        else:
            body = f.api.answer(f.api.submit(b"null", deadline_ms=deadline)).body
        answer = json.loads(body)
        if passed:
            assert answer["errorMessage"] == CANCELED, deadline
        else:
            assert answer["statusCode"] == 200, (deadline, answer)
    assert len(sfn.executions()) == 2
