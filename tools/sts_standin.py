#!/usr/bin/python3
"""A local stand-in for AWS STS: AssumeRole and AssumeRoleWithWebIdentity on 127.0.0.1 only.

Usage:
  tools/sts_standin.py [--port 0] [--tls-cert CERT.pem --tls-key KEY.pem]
                       [--access-key AKID --secret-key SECRET [--session-token TOKEN]]
                       [--web-identity-token TOKEN]
                       [--issue-access-key AKID --issue-secret-key SECRET
                        --issue-session-token TOKEN]

Prints "PORT <n>" as its first line on standard output, then serves until it is
killed. With --tls-cert and --tls-key it speaks HTTPS, otherwise plain HTTP.
Point the function at it with AWS_ENDPOINT_URL_STS=http://127.0.0.1:<n>.

Requests are the query protocol: POST / with a form-encoded body holding
Action, Version=2011-06-15 and the action's parameters. Replies are the
service's XML: <ActionResponse><ActionResult><Credentials>... with the issued
credentials (--issue-*), whose Expiration is DurationSeconds (default 3600)
from now, or <ErrorResponse><Error><Type/><Code/><Message/></Error><RequestId/>.

AssumeRole must be signed (Signature Version 4, service "sts", any region) with
the configured caller key (--access-key / --secret-key, and --session-token
when given) or with credentials that this stand-in issued; botocore checks the
signature. AssumeRoleWithWebIdentity is unsigned; its WebIdentityToken must
equal --web-identity-token when that is given.

Control endpoints (unsigned, under /_standin/):
  GET  /_standin/requests  every STS request: a JSON list of
                           {"action", "params", "headers", "access_key"}
  POST /_standin/fail      queue an error for the next requests; body:
                           {"status": 400, "code": "...", "message": "...",
                            "count": 1}, or {"status": 500, "raw": "text"}
  POST /_standin/reset     forget requests and queued errors
"""

import argparse
import datetime
import json
import threading
import uuid
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qs
from xml.sax.saxutils import escape

from standin_common import Authorization, FailureQueue, serve

NS = "https://sts.amazonaws.com/doc/2011-06-15/"


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        # access key -> (secret, session token or None)
        self.keys = {args.access_key: (args.secret_key, args.session_token)}
        self.keys[args.issue_access_key] = (args.issue_secret_key, args.issue_session_token)
        self.requests = []
        self.failures = FailureQueue()


class ServiceError(Exception):
    def __init__(self, status, code, message):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message


def check_signature(state, method, path, headers, body, host):
    try:
        authz = Authorization(headers.get("Authorization", ""))
    except LookupError:
        raise ServiceError(400, "MissingAuthenticationToken",
                           "Request is missing Authentication Token")
    except ValueError:
        raise ServiceError(400, "IncompleteSignature", "Authorization header requires valid fields")
    if authz.access_key not in state.keys:
        raise ServiceError(403, "InvalidClientTokenId",
                           "The security token included in the request is invalid.")
    secret, token = state.keys[authz.access_key]
    if token is not None and headers.get("X-Amz-Security-Token") != token:
        raise ServiceError(403, "InvalidClientTokenId",
                           "The security token included in the request is invalid.")
    if not authz.scoped("sts", headers.get("X-Amz-Date", "")):
        raise ServiceError(403, "SignatureDoesNotMatch", "Credential should be scoped correctly.")
    try:
        expected = authz.expected_signature(method, host, path, headers, body, secret,
                                            headers.get("X-Amz-Security-Token"))
    except KeyError as missing:
        raise ServiceError(403, "SignatureDoesNotMatch",
                           "Signed header %s is missing." % missing.args[0])
    if expected != authz.signature:
        raise ServiceError(403, "SignatureDoesNotMatch",
                           "The request signature we calculated does not match the signature "
                           "you provided.")
    return authz.access_key


def credentials_xml(action, args, duration):
    expiration = (datetime.datetime.now(datetime.timezone.utc)
                  + datetime.timedelta(seconds=duration)).strftime("%Y-%m-%dT%H:%M:%SZ")
    return (
        '<%sResponse xmlns="%s"><%sResult><Credentials>'
        "<AccessKeyId>%s</AccessKeyId><SecretAccessKey>%s</SecretAccessKey>"
        "<SessionToken>%s</SessionToken><Expiration>%s</Expiration></Credentials>"
        "<AssumedRoleUser><Arn>arn:aws:sts::123456789012:assumed-role/standin/session</Arn>"
        "<AssumedRoleId>AROASTANDIN:session</AssumedRoleId></AssumedRoleUser>"
        "</%sResult><ResponseMetadata><RequestId>%s</RequestId></ResponseMetadata></%sResponse>"
        % (action, NS, action, escape(args.issue_access_key), escape(args.issue_secret_key),
           escape(args.issue_session_token), expiration, action, uuid.uuid4(), action))


def make_handler(state):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):  # quiet
            pass

        def send(self, status, body, content_type="text/xml", request_id=None):
            data = body.encode()
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("x-amzn-RequestId", request_id or str(uuid.uuid4()))
            self.end_headers()
            self.wfile.write(data)

        def send_error_xml(self, status, code, message):
            request_id = str(uuid.uuid4())
            kind = "Receiver" if status >= 500 else "Sender"
            self.send(status,
                      '<ErrorResponse xmlns="%s"><Error><Type>%s</Type><Code>%s</Code>'
                      "<Message>%s</Message></Error><RequestId>%s</RequestId></ErrorResponse>"
                      % (NS, kind, escape(code), escape(message), request_id),
                      request_id=request_id)

        def read_body(self):
            length = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(length) if length else b""

        def do_GET(self):
            if self.path == "/_standin/requests":
                with state.lock:
                    self.send(200, json.dumps(state.requests), "application/json")
                return
            self.send_error_xml(404, "NotFound", "unknown path")

        def do_POST(self):
            body = self.read_body()
            if self.path == "/_standin/fail":
                spec = json.loads(body or b"{}")
                state.failures.push(spec)
                self.send(200, "{}", "application/json")
                return
            if self.path == "/_standin/reset":
                with state.lock:
                    state.requests = []
                state.failures.clear()
                self.send(200, "{}", "application/json")
                return
            self.sts(body)

        def sts(self, body):
            params = {k: v[-1] for k, v in parse_qs(body.decode(), keep_blank_values=True).items()}
            action = params.get("Action", "")
            record = {"action": action, "params": params,
                      "headers": {k: v for k, v in self.headers.items()}, "access_key": None}
            with state.lock:
                state.requests.append(record)
            failure = state.failures.next()
            if failure is not None:
                if "raw" in failure:
                    self.send(int(failure.get("status", 500)), failure["raw"])
                else:
                    self.send_error_xml(int(failure.get("status", 400)), failure["code"],
                                        failure.get("message", ""))
                return
            try:
                if params.get("Version") != "2011-06-15":
                    raise ServiceError(400, "InvalidAction", "Could not find operation %s for "
                                       "version %s" % (action, params.get("Version")))
                if action == "AssumeRole":
                    record["access_key"] = check_signature(
                        state, "POST", self.path, self.headers, body, self.headers.get("Host"))
                    for name in ("RoleArn", "RoleSessionName"):
                        if not params.get(name):
                            raise ServiceError(400, "ValidationError",
                                               "1 validation error detected: Value null at "
                                               "'%s' failed to satisfy constraint: Member must "
                                               "not be null" % name)
                    duration = int(params.get("DurationSeconds") or 3600)
                    if duration < 900 or duration > 43200:
                        raise ServiceError(400, "ValidationError",
                                           "The requested DurationSeconds exceeds the allowed "
                                           "range.")
                    self.send(200, credentials_xml(action, state.args, duration))
                elif action == "AssumeRoleWithWebIdentity":
                    for name in ("RoleArn", "RoleSessionName", "WebIdentityToken"):
                        if not params.get(name):
                            raise ServiceError(400, "ValidationError",
                                               "1 validation error detected: Value null at "
                                               "'%s'" % name)
                    expected = state.args.web_identity_token
                    if expected is not None and params["WebIdentityToken"] != expected:
                        raise ServiceError(400, "InvalidIdentityToken",
                                           "Couldn't retrieve verification key from your "
                                           "identity provider")
                    duration = int(params.get("DurationSeconds") or 3600)
                    self.send(200, credentials_xml(action, state.args, duration))
                else:
                    raise ServiceError(400, "InvalidAction",
                                       "Could not find operation %s" % action)
            except ServiceError as e:
                self.send_error_xml(e.status, e.code, e.message)

    return Handler


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--access-key", default="AKIDSOURCE")
    parser.add_argument("--secret-key", default="sourceSecretKeyEXAMPLE")
    parser.add_argument("--session-token")
    parser.add_argument("--web-identity-token")
    parser.add_argument("--issue-access-key", default="ASIAISSUED")
    parser.add_argument("--issue-secret-key", default="issuedSecretKeyEXAMPLE")
    parser.add_argument("--issue-session-token", default="issuedSessionTokenEXAMPLE")
    args = parser.parse_args()

    state = State(args)
    serve(make_handler(state), args.port, args.tls_cert, args.tls_key)


if __name__ == "__main__":
    main()
