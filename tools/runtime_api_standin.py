#!/usr/bin/python3
"""A local stand-in for the Lambda Runtime API (custom runtimes), on 127.0.0.1 only.

Used from Python (tools/local-invoke, tests/e2e):

    api = RuntimeApi()                     # binds 127.0.0.1, port 0
    env["AWS_LAMBDA_RUNTIME_API"] = api.address
    request_id = api.submit(b'{"Records":[]}', client_context=None)
    answer = api.answer(request_id, timeout=10)
    # answer.kind is "response" or "error"; answer.body (bytes); answer.headers
    api.close()

It serves GET /2018-06-01/runtime/invocation/next (waits for the next submitted
event; headers Lambda-Runtime-Aws-Request-Id, -Deadline-Ms, -Invoked-Function-Arn,
-Trace-Id and, when given, -Client-Context and any further headers), POST
.../invocation/{id}/response and .../invocation/{id}/error (202; {id} is
percent-decoded), and POST /2018-06-01/runtime/init/error. Like the service, it
refuses a response larger than 6291556 bytes with 413. Every POST's raw path is
kept in `api.posts`; with `api.drop_next_answer = True` it reads the next
answer and closes the connection without replying (the answer is not taken).
"""

import queue
import threading
import time
import urllib.parse
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PREFIX = "/2018-06-01/runtime/"
MAX_RESPONSE = 6291556


class Answer:
    def __init__(self, kind, body, headers):
        self.kind = kind
        self.body = body
        self.headers = headers

    def __repr__(self):
        return "Answer(%s, %r)" % (self.kind, self.body)


class RuntimeApi:
    def __init__(self, function_arn="arn:aws:lambda:us-east-1:123456789012:function:local"):
        self.function_arn = function_arn
        self.events = queue.Queue()
        self.answers = {}
        self.init_errors = []
        self.posts = []
        self.drop_next_answer = False
        self.cond = threading.Condition()
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), self._handler())
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def address(self):
        return "127.0.0.1:%d" % self.server.server_address[1]

    def submit(self, payload, request_id=None, deadline_ms=None, client_context=None,
               trace_id="Root=1-00000000-000000000000000000000000;Sampled=0", headers=None):
        """Queues one invocation; returns its request id. `deadline_ms` is sent as
        given (a number or any text); `headers` are sent besides the usual ones."""
        request_id = request_id or str(uuid.uuid4())
        if deadline_ms is None:
            deadline_ms = int(time.time() * 1000) + 300_000
        self.events.put((request_id, payload, deadline_ms, client_context, trace_id,
                         dict(headers or {})))
        return request_id

    def answer(self, request_id, timeout=30):
        """The answer posted for `request_id`; None when none came in time."""
        end = time.time() + timeout
        with self.cond:
            while request_id not in self.answers:
                left = end - time.time()
                if left <= 0:
                    return None
                self.cond.wait(left)
            return self.answers[request_id]

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def _handler(self):
        api = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, fmt, *args):
                pass

            def reply(self, status, body=b"", headers=None):
                self.send_response(status)
                for name, value in (headers or {}).items():
                    self.send_header(name, value)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                if self.path != PREFIX + "invocation/next":
                    return self.reply(404, b'{"errorMessage":"not found"}')
                request_id, payload, deadline_ms, client_context, trace_id, more = api.events.get()
                headers = {
                    "Lambda-Runtime-Aws-Request-Id": request_id,
                    "Lambda-Runtime-Deadline-Ms": str(deadline_ms),
                    "Lambda-Runtime-Invoked-Function-Arn": api.function_arn,
                    "Lambda-Runtime-Trace-Id": trace_id,
                }
                if client_context is not None:
                    headers["Lambda-Runtime-Client-Context"] = client_context
                headers.update(more)
                self.reply(200, payload, headers)

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                if self.path == PREFIX + "init/error":
                    api.init_errors.append(body)
                    return self.reply(202, b'{"status":"OK"}')
                parts = self.path[len(PREFIX):].split("/")
                if (not self.path.startswith(PREFIX) or len(parts) != 3
                        or parts[0] != "invocation" or parts[2] not in ("response", "error")):
                    return self.reply(404, b'{"errorMessage":"not found"}')
                with api.cond:
                    api.posts.append(self.path)
                    drop, api.drop_next_answer = api.drop_next_answer, False
                if drop:
                    self.close_connection = True
                    return
                if parts[2] == "response" and len(body) > MAX_RESPONSE:
                    return self.reply(413, b'{"errorMessage":"Exceeded maximum allowed payload '
                                           b'size (6291556 bytes).","errorType":"RequestEntityTooLarge"}')
                with api.cond:
                    api.answers[urllib.parse.unquote(parts[1])] = Answer(
                        parts[2], body, dict(self.headers.items()))
                    api.cond.notify_all()
                self.reply(202, b'{"status":"OK"}')

        return Handler
