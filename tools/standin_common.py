"""What the local stand-ins share: the queue of failures a test asks for, the
Signature Version 4 check with botocore (an independent signer), and serving
on 127.0.0.1 only, over HTTP or HTTPS."""

import ssl
import threading
from http.server import ThreadingHTTPServer

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


class FailureQueue:
    """Failures queued through a control endpoint, each given for its "count"
    next requests (default 1), in order."""

    def __init__(self):
        self._lock = threading.Lock()
        self._entries = []  # [spec, remaining count]

    def push(self, spec):
        with self._lock:
            self._entries.append([spec, int(spec.get("count", 1))])

    def clear(self):
        with self._lock:
            self._entries = []

    def next(self):
        """The failure for this request, or None."""
        with self._lock:
            if not self._entries:
                return None
            entry = self._entries[0]
            entry[1] -= 1
            if entry[1] <= 0:
                self._entries.pop(0)
            return entry[0]


class Authorization:
    """The fields of a Signature Version 4 Authorization header."""

    def __init__(self, header):
        """Raises LookupError when the header is not SigV4 at all, ValueError
        when its fields are incomplete."""
        if not header.startswith("AWS4-HMAC-SHA256 "):
            raise LookupError("not signed")
        parts = {}
        for item in header[len("AWS4-HMAC-SHA256 "):].split(","):
            key, _, value = item.strip().partition("=")
            parts[key] = value
        try:
            (self.access_key, self.date, self.region, self.service,
             self.terminator) = parts["Credential"].split("/")
            self.signed = parts["SignedHeaders"].split(";")
            self.signature = parts["Signature"]
        except (KeyError, ValueError) as e:
            raise ValueError("incomplete") from e

    def scoped(self, service, amz_date):
        return (self.service == service and self.terminator == "aws4_request"
                and amz_date.startswith(self.date))

    def expected_signature(self, method, host, path, headers, body, secret, token):
        """botocore's signature of the request over the signed headers; raises
        KeyError with the name of a signed header the request lacks."""
        request = AWSRequest(method=method, url="http://" + host + path, data=body)
        for name in self.signed:
            values = headers.get_all(name) or []
            if not values:
                raise KeyError(name)
            request.headers[name] = ",".join(values)
        request.context["timestamp"] = headers.get("X-Amz-Date", "")
        auth = SigV4Auth(Credentials(self.access_key, secret, token), self.service, self.region)
        canonical = auth.canonical_request(request)
        return auth.signature(auth.string_to_sign(request, canonical), request)


def serve(handler_class, port, tls_cert=None, tls_key=None):
    """Serves on 127.0.0.1:port (0: any free port), printing "PORT <n>" first,
    until interrupted."""
    server = ThreadingHTTPServer(("127.0.0.1", port), handler_class)
    server.daemon_threads = True
    if tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(tls_cert, tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
