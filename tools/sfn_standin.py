#!/usr/bin/python3
"""A local stand-in for AWS Step Functions: StartExecution on 127.0.0.1 only.

Usage:
  tools/sfn_standin.py [--port 0] [--tls-cert CERT.pem --tls-key KEY.pem]
                       [--access-key AKID --secret-key SECRET [--session-token TOKEN]]

Prints "PORT <n>" as its first line on standard output, then serves until it is
killed (SIGTERM or SIGINT). With --tls-cert and --tls-key it speaks HTTPS,
otherwise plain HTTP. Point the function at it with
AWS_ENDPOINT_URL_SFN=http://127.0.0.1:<n>.

StartExecution (POST /, X-Amz-Target: AWSStepFunctions.StartExecution) is
answered like the service: {"executionArn": ..., "startDate": <seconds>} with an
x-amzn-RequestId header, or the service's error body {"__type": ..., "message":
...}. Every request's Signature Version 4 is checked with botocore against the
configured key (default AKIDEXAMPLE / wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY),
for any region, service "states"; a wrong signature is answered with HTTP 400
InvalidSignatureException, an unknown key with UnrecognizedClientException.

Control endpoints (unsigned, under /_standin/):
  GET  /_standin/executions  every execution started: a JSON list of
                             {"executionArn", "stateMachineArn", "input", "name",
                              "startDate", "body", "headers"}; "body" is the raw
                             request body, "headers" the request headers.
  GET  /_standin/stats       {"requests": StartExecution requests received,
                              "connections": connections accepted,
                              "signature_failures": n}
  POST /_standin/fail        queue a failure for the next StartExecution requests;
                             body: {"mode": MODE, "count": N (default 1), ...}
      mode "error":  answer {"status": 400, "type": "ThrottlingException",
                     "message": "...", "headers": {...}} as the service's error
      mode "raw":    answer {"status": 500, "body": "text", "headers": {...}}
                     as given (an unreadable or empty body, any success body)
      mode "delay":  wait {"seconds": s}, then answer normally
      mode "reset":  read the request, then reset the connection (TCP RST)
      mode "close":  read the request, then close the connection without answer
  POST /_standin/reset       forget executions, queued failures and counters
"""

import argparse
import json
import socket
import struct
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler

from standin_common import Authorization, FailureQueue, serve

TARGET = "AWSStepFunctions.StartExecution"
CONTENT_TYPE = "application/x-amz-json-1.0"


class State:
    def __init__(self, access_key, secret_key, session_token):
        self.access_key = access_key
        self.secret_key = secret_key
        self.session_token = session_token
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        with getattr(self, "lock", threading.Lock()):
            self.executions = []
            self.failures = FailureQueue()
            self.requests = 0
            self.connections = 0
            self.signature_failures = 0


def signature_problem(state, method, path, headers, body, host):
    """Checks the request's signature with botocore; returns (status, type,
    message) when it fails, else None."""
    try:
        authz = Authorization(headers.get("Authorization", ""))
    except LookupError:
        return (400, "MissingAuthenticationTokenException", "Missing Authentication Token")
    except ValueError:
        return (400, "IncompleteSignatureException", "Authorization header requires valid fields")
    if authz.access_key != state.access_key:
        return (400, "UnrecognizedClientException",
                "The security token included in the request is invalid.")
    token = headers.get("X-Amz-Security-Token")
    if state.session_token is not None and token != state.session_token:
        return (400, "UnrecognizedClientException",
                "The security token included in the request is invalid.")
    if not authz.scoped("states", headers.get("X-Amz-Date", "")):
        return (400, "InvalidSignatureException", "Credential should be scoped correctly.")
    if "host" not in authz.signed:
        return (400, "InvalidSignatureException", "'Host' must be a signed header.")
    try:
        expected = authz.expected_signature(method, host, path, headers, body, state.secret_key,
                                            token)
    except KeyError as missing:
        return (400, "InvalidSignatureException", "Signed header %s is missing." % missing.args[0])
    if expected != authz.signature:
        return (400, "InvalidSignatureException",
                "The request signature we calculated does not match the signature you "
                "provided. Check your AWS Secret Access Key and signing method. Consult "
                "the service documentation for details.")
    return None


def make_handler(state):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "sfn-standin"
        disable_nagle_algorithm = True  # headers and body go out as separate writes

        def setup(self):
            super().setup()
            with state.lock:
                state.connections += 1

        def log_message(self, fmt, *args):  # quiet
            pass

        def send(self, status, body, headers=None, content_type=CONTENT_TYPE):
            data = body.encode() if isinstance(body, str) else body
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("x-amzn-RequestId", str(uuid.uuid4()))
            for name, value in (headers or {}).items():
                self.send_header(name, value)
            self.end_headers()
            self.wfile.write(data)

        def send_error_body(self, status, code, message, headers=None):
            body = json.dumps({"__type": "com.amazonaws.swf.service.v2.model#" + code
                               if code else "", "message": message}, separators=(",", ":"))
            self.send(status, body, headers)

        def read_body(self):
            length = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(length) if length else b""

        def do_GET(self):
            self.read_body()
            if self.path == "/_standin/executions":
                with state.lock:
                    self.send(200, json.dumps(state.executions), content_type="application/json")
            elif self.path == "/_standin/stats":
                with state.lock:
                    stats = {"requests": state.requests, "connections": state.connections,
                             "signature_failures": state.signature_failures}
                self.send(200, json.dumps(stats), content_type="application/json")
            else:
                self.send_error_body(404, "UnknownOperationException", "")

        def do_POST(self):
            body = self.read_body()
            if self.path == "/_standin/fail":
                spec = json.loads(body or b"{}")
                state.failures.push(spec)
                return self.send(200, "{}", content_type="application/json")
            if self.path == "/_standin/reset":
                state.reset()
                return self.send(200, "{}", content_type="application/json")
            self.start_execution(body)

        def start_execution(self, body):
            with state.lock:
                state.requests += 1
            problem = signature_problem(state, "POST", self.path, self.headers, body,
                                        self.headers.get("Host", ""))
            if problem:
                with state.lock:
                    state.signature_failures += 1
                return self.send_error_body(*problem)
            failure = state.failures.next()
            if failure:
                mode = failure.get("mode")
                if mode == "delay":
                    time.sleep(float(failure.get("seconds", 1)))
                elif mode == "error":
                    return self.send_error_body(int(failure.get("status", 400)),
                                                failure.get("type", "ThrottlingException"),
                                                failure.get("message", "Rate exceeded"),
                                                failure.get("headers"))
                elif mode == "raw":
                    return self.send(int(failure.get("status", 500)), failure.get("body", ""),
                                     failure.get("headers"))
                elif mode == "reset":
                    self.close_connection = True
                    self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                               struct.pack("ii", 1, 0))
                    self.connection.close()
                    return
                elif mode == "close":
                    self.close_connection = True
                    return
            if self.headers.get("X-Amz-Target") != TARGET:
                return self.send_error_body(400, "UnknownOperationException", "")
            try:
                request = json.loads(body)
                if not isinstance(request, dict):
                    raise ValueError("not an object")
            except ValueError as e:
                return self.send_error_body(400, "SerializationException", str(e))
            arn = request.get("stateMachineArn")
            if not isinstance(arn, str) or not arn:
                return self.send_error_body(400, "MissingRequiredParameter",
                                            "Missing required parameter: stateMachineArn")
            prefix, sep, machine = arn.partition(":stateMachine:")
            if not sep or not prefix.startswith("arn:") or not machine:
                return self.send_error_body(
                    400, "InvalidArn",
                    "Invalid Arn: 'Resource type not valid in this context: %s'" % arn)
            execution_input = request.get("input", "{}")
            try:
                json.loads(execution_input)
            except (TypeError, ValueError) as e:
                return self.send_error_body(
                    400, "InvalidExecutionInput",
                    "Invalid State Machine Execution Input: '%s'" % e)
            name = request.get("name") or str(uuid.uuid4())
            execution_arn = "%s:execution:%s:%s" % (prefix, machine, name)
            started = time.time()
            with state.lock:
                state.executions.append({
                    "executionArn": execution_arn, "stateMachineArn": arn,
                    "input": execution_input, "name": name, "startDate": started,
                    "body": body.decode("utf-8", "surrogateescape"),
                    "headers": [[k, v] for k, v in self.headers.items()],
                })
            self.send(200, json.dumps({"executionArn": execution_arn,
                                       "startDate": round(started, 3)},
                                      separators=(",", ":")))

    return Handler


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--access-key", default="AKIDEXAMPLE")
    parser.add_argument("--secret-key", default="wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY")
    parser.add_argument("--session-token")
    args = parser.parse_args()

    state = State(args.access_key, args.secret_key, args.session_token)
    serve(make_handler(state), args.port, args.tls_cert, args.tls_key)


if __name__ == "__main__":
    main()
