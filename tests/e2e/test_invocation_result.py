"""The answers of the real function, byte for byte, on both transports."""

import json
import threading

import pytest

WORKED_EVENT = (
    '{"Records":[{"eventVersion":"2.1","eventSource":"aws:s3","awsRegion":"eu-west-1",'
    '"eventTime":"2020-06-01T12:34:56.000Z","eventName":"ObjectCreated:Put",'
    '"userIdentity":{"principalId":"P1"},"requestParameters":{"sourceIPAddress":"192.0.2.10"},'
    '"responseElements":{"x-amz-request-id":"R1","x-amz-id-2":"I2"},'
    '"s3":{"s3SchemaVersion":"1.0","configurationId":"c1","bucket":{"name":"photos-in",'
    '"ownerIdentity":{"principalId":"P2"},"arn":"arn:aws:s3:::photos-in"},'
    '"object":{"key":"a<b\\"c.jpg","size":1024,"eTag":"e1","sequencer":"s1"}}}]}')

WORKED_EVENT_JSON = (
    r'{"Records":[{"eventVersion":"2.1","eventSource":"aws:s3","awsRegion":"eu-west-1",'
    r'"eventTime":"2020-06-01T12:34:56Z","eventName":"ObjectCreated:Put",'
    r'"userIdentity":{"principalId":"P1"},"requestParameters":{"sourceIPAddress":"192.0.2.10"},'
    r'"responseElements":{"x-amz-id-2":"I2","x-amz-request-id":"R1"},'
    r'"s3":{"s3SchemaVersion":"1.0","configurationId":"c1","bucket":{"name":"photos-in",'
    r'"ownerIdentity":{"principalId":"P2"},"arn":"arn:aws:s3:::photos-in"},'
    r'"object":{"key":"a\u003cb\"c.jpg","size":1024,"urlDecodedKey":"","versionId":"",'
    r'"eTag":"e1","sequencer":"s1"}}}]}').encode()

WORKED_RESULT = (
    r'{"statusCode":200,"headers":null,"body":"{\"Records\":[{\"eventVersion\":\"2.1\",'
    r'\"eventSource\":\"aws:s3\",\"awsRegion\":\"eu-west-1\",\"eventTime\":'
    r'\"2020-06-01T12:34:56Z\",\"eventName\":\"ObjectCreated:Put\",\"userIdentity\":'
    r'{\"principalId\":\"P1\"},\"requestParameters\":{\"sourceIPAddress\":\"192.0.2.10\"},'
    r'\"responseElements\":{\"x-amz-id-2\":\"I2\",\"x-amz-request-id\":\"R1\"},\"s3\":'
    r'{\"s3SchemaVersion\":\"1.0\",\"configurationId\":\"c1\",\"bucket\":{\"name\":'
    r'\"photos-in\",\"ownerIdentity\":{\"principalId\":\"P2\"},\"arn\":'
    r'\"arn:aws:s3:::photos-in\"},\"object\":{\"key\":\"a\\u003cb\\\"c.jpg\",\"size\":1024,'
    r'\"urlDecodedKey\":\"\",\"versionId\":\"\",\"eTag\":\"e1\",\"sequencer\":\"s1\"}}}]}"}'
).encode()

CASES = [
    ('{"Records":[]}', rb'{"statusCode":200,"headers":null,"body":"{\"Records\":[]}"}'),
    ("{}", rb'{"statusCode":200,"headers":null,"body":"{\"Records\":null}"}'),
    ("null", rb'{"statusCode":200,"headers":null,"body":"null"}'),
    (WORKED_EVENT, WORKED_RESULT),
    # A line feed in a key is escaped twice; text that is not ASCII passes both writings.
    ('{"Records":[{"s3":{"object":{"key":"x\\ny/\u00e9\u6f22"}}}]}', None),
]

TRANSPORTS = ["listener", "runtime_api"]


def test_worked_example_sizes():
    assert len(WORKED_EVENT_JSON) == 564
    assert len(WORKED_RESULT) == 704


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_result_texts_byte_for_byte(transport, bootstrap, function_env, start_function, sfn):
    f = start_function(bootstrap, function_env, transport)
    for payload, expected in CASES:
        reply = f.invoke(payload)
        assert reply.function_error is None, reply.body
        if expected is None:
            # The line feed: \n in the event JSON, \\n in the body.
            assert b'x\\\\ny/\xc3\xa9\xe6\xbc\xa2' in reply.body
            continue
        assert reply.body == expected
        # The same payload again gives the same bytes.
        assert f.invoke(payload).body == expected
    inputs = [e["input"] for e in sfn.executions()]
    assert inputs[6] == WORKED_EVENT_JSON.decode()
    messages = f.log_messages()
    assert messages[0] == "Processing s3-trigger"
    assert messages[1].startswith("Started State Machine execution | ARN: "
                                  "arn:aws:states:us-east-1:123456789012:execution:demo:")
    assert len(messages) == 2 * 9  # two lines per invocation, none from the runtime


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_failed_start_carries_the_client_error_text(transport, bootstrap, function_env,
                                                     start_function, sfn):
    env = dict(function_env, STATE_MACHINE_ARN="")
    f = start_function(bootstrap, env, transport)
    reply = f.invoke('{"Records":[]}')
    assert reply.function_error == "Unhandled"
    body = json.loads(reply.body)
    assert body["errorMessage"] == ("InvalidParameter: 1 validation error(s) found.\n"
                                    "- minimum field size of 1, StartExecutionInput.StateMachineArn.\n")
    assert body["stackTrace"] == []
    assert "shouldExit" not in body
    assert f.log_messages() == ["Processing s3-trigger"]
    # The process goes on serving.
    assert f.invoke("null").function_error == "Unhandled"


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_unreadable_input_is_answered_without_calling_handler(transport, bootstrap, function_env,
                                                              start_function, sfn):
    f = start_function(bootstrap, function_env, transport)
    for payload, client_context, expected in [
        ("", None, b'{"errorMessage":"unexpected end of JSON input","errorType":"SyntaxError",'
                   b'"stackTrace":[]}'),
        ('{"Records":5}', None,
         b'{"errorMessage":"json: cannot unmarshal number into field BucketEvent.Records of type '
         b'std::vector\\u003cBucketEventRecord\\u003e","errorType":"WrongKindError","stackTrace":[]}'),
        ("null", "[1]", b'{"errorMessage":"json: cannot unmarshal array into value of type '
                        b'ClientContext","errorType":"WrongKindError","stackTrace":[]}'),
    ]:
        reply = f.invoke(payload, client_context=client_context)
        assert reply.function_error == "Unhandled"
        assert reply.body == expected
    assert f.log_messages() == []
    assert sfn.stats()["requests"] == 0


def test_deadline_reaches_handler(bootstrap, function_env, start_function, sfn):
    f = start_function(bootstrap, function_env)
    reply = f.invoke("null", headers={"Lambda-Runtime-Deadline-Ms": "1000"})
    body = json.loads(reply.body)
    assert body["errorMessage"] == ("RequestCanceled: request context canceled\n"
                                    "caused by: context deadline exceeded")
    assert sfn.stats()["requests"] == 0


def test_many_invocations_at_once(bootstrap, function_env, start_function, sfn):
    f = start_function(bootstrap, function_env)
    count = 200
    results = [None] * count

    def one(i):
        from conftest import Function  # noqa: F401  (same process)
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", f.port, timeout=60)
        payload = '{"Records":[{"s3":{"object":{"key":"k%d"}}}]}' % i
        conn.request("POST", "/2015-03-31/functions/s3-trigger/invocations", body=payload)
        results[i] = conn.getresponse().read()
        conn.close()

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i, body in enumerate(results):
        answer = json.loads(body)
        assert answer["statusCode"] == 200, body
        assert json.loads(answer["body"])["Records"][0]["s3"]["object"]["key"] == "k%d" % i
    assert len(sfn.executions()) == count
