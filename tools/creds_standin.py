#!/usr/bin/python3
"""A local stand-in for the container credentials endpoint and the instance
metadata service (IMDSv2), on 127.0.0.1 only.

Usage:
  tools/creds_standin.py [--port 0] [--auth-token TOKEN] [--require-imds-token]
                         [--role NAME] [--expires-in SECONDS]
                         [--access-key AKID --secret-key SECRET --session-token TOKEN]

Prints "PORT <n>" as its first line on standard output, then serves until it is
killed.

Container credentials: GET on any path under /container/ answers
  {"AccessKeyId", "SecretAccessKey", "Token", "Expiration", "RoleArn"}
and, when --auth-token is given, only to requests whose Authorization header
equals it (else HTTP 401 {"code": "AccessDenied", "message": ...}). Point the
function at it with AWS_CONTAINER_CREDENTIALS_FULL_URI=http://127.0.0.1:<n>/container/creds.

Instance metadata: PUT /latest/api/token with X-aws-ec2-metadata-token-ttl-seconds
gives a session token; GET /latest/meta-data/iam/security-credentials/ gives the
role name (--role) and GET .../<role> its credentials
  {"Code": "Success", "LastUpdated", "Type": "AWS-HMAC", "AccessKeyId",
   "SecretAccessKey", "Token", "Expiration"}.
With --require-imds-token the GETs need X-aws-ec2-metadata-token (else 401).
Point the function at it with AWS_EC2_METADATA_SERVICE_ENDPOINT=http://127.0.0.1:<n>.

Credentials expire --expires-in seconds (default 3600) after each answer.

Control endpoints:
  GET  /_standin/requests  every request: a JSON list of {"method", "path", "headers"}
  POST /_standin/fail      answer the next requests with {"status": 500, "count": 1}
  POST /_standin/reset     forget requests and queued failures
"""

import argparse
import datetime
import json
import secrets
import threading
from http.server import BaseHTTPRequestHandler

from standin_common import FailureQueue, serve

CREDENTIALS_PATH = "/latest/meta-data/iam/security-credentials/"


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.requests = []
        self.failures = FailureQueue()
        self.tokens = set()


def now():
    return datetime.datetime.now(datetime.timezone.utc)


def stamp(t):
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def make_handler(state):
    args = state.args

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):  # quiet
            pass

        def send(self, status, body, content_type="application/json"):
            data = body.encode() if isinstance(body, str) else body
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def read_body(self):
            length = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(length) if length else b""

        def record(self):
            if self.path.startswith("/_standin/"):
                return False
            with state.lock:
                state.requests.append({"method": self.command, "path": self.path,
                                       "headers": {k: v for k, v in self.headers.items()}})
            failure = state.failures.next()
            if failure is not None:
                self.send(int(failure.get("status", 500)),
                          json.dumps({"code": "Failure", "message": "queued failure"}))
                return True
            return False

        def credentials(self):
            return {"AccessKeyId": args.access_key, "SecretAccessKey": args.secret_key,
                    "Token": args.session_token,
                    "Expiration": stamp(now() + datetime.timedelta(seconds=args.expires_in))}

        def do_PUT(self):
            self.read_body()
            if self.record():
                return
            if self.path == "/latest/api/token":
                if not self.headers.get("X-aws-ec2-metadata-token-ttl-seconds"):
                    self.send(400, "", "text/plain")
                    return
                token = secrets.token_urlsafe(24)
                with state.lock:
                    state.tokens.add(token)
                self.send(200, token, "text/plain")
                return
            self.send(404, "", "text/plain")

        def do_GET(self):
            if self.path == "/_standin/requests":
                with state.lock:
                    self.send(200, json.dumps(state.requests))
                return
            if self.record():
                return
            if self.path.startswith("/container/"):
                if args.auth_token is not None and \
                        self.headers.get("Authorization") != args.auth_token:
                    self.send(401, json.dumps({"code": "AccessDenied",
                                               "message": "authorization token refused"}))
                    return
                body = self.credentials()
                body["RoleArn"] = "arn:aws:iam::123456789012:role/" + args.role
                self.send(200, json.dumps(body))
                return
            if self.path.startswith(CREDENTIALS_PATH):
                if args.require_imds_token:
                    with state.lock:
                        known = self.headers.get("X-aws-ec2-metadata-token") in state.tokens
                    if not known:
                        self.send(401, "", "text/plain")
                        return
                role = self.path[len(CREDENTIALS_PATH):]
                if role == "":
                    self.send(200, args.role, "text/plain")
                elif role == args.role:
                    body = {"Code": "Success", "LastUpdated": stamp(now()), "Type": "AWS-HMAC"}
                    body.update(self.credentials())
                    self.send(200, json.dumps(body))
                else:
                    self.send(404, "", "text/plain")
                return
            self.send(404, "", "text/plain")

        def do_POST(self):
            body = self.read_body()
            if self.path == "/_standin/fail":
                spec = json.loads(body or b"{}")
                state.failures.push(spec)
                self.send(200, "{}")
            elif self.path == "/_standin/reset":
                with state.lock:
                    state.requests = []
                state.failures.clear()
                self.send(200, "{}")
            else:
                self.send(404, "", "text/plain")

    return Handler


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--auth-token")
    parser.add_argument("--require-imds-token", action="store_true")
    parser.add_argument("--role", default="standin-role")
    parser.add_argument("--expires-in", type=int, default=3600)
    parser.add_argument("--access-key", default="ASIAREMOTE")
    parser.add_argument("--secret-key", default="remoteSecretKeyEXAMPLE")
    parser.add_argument("--session-token", default="remoteSessionTokenEXAMPLE")
    args = parser.parse_args()

    state = State(args)
    serve(make_handler(state), args.port)


if __name__ == "__main__":
    main()
