#!/usr/bin/python3
"""bootstrap against a Step Functions endpoint that answers with a large error.

  bench/large_reply.py [--bootstrap PATH] [--sizes-mb 20,60] [--status 400]
                       [--deadline-ms 3000]

For each size, a fresh bootstrap is started against a stand-in in this process
(loopback only) that answers every request with that many bytes of a body that
is not JSON, under the given HTTP status, as fast as the connection takes them.
One invocation is sent with a deadline `--deadline-ms` ahead. Printed for each:
the answer's status and size, bootstrap's peak resident memory, how long the
invocation took and when it ended relative to its deadline, and how many
requests the stand-in saw. Goal: a bounded answer and memory, and no answer
later than the deadline.
"""

import argparse
import http.client
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

from function_process import free_port, function_env, wait_listening

CHUNK = 1024 * 1024
EVENT = (b'{"Records":[{"eventVersion":"2.1","eventSource":"aws:s3","awsRegion":"eu-west-1",'
         b'"eventTime":"2020-06-01T12:34:56.000Z","eventName":"ObjectCreated:Put",'
         b'"s3":{"bucket":{"name":"photos-in"},"object":{"key":"a.jpg","size":1024}}}]}')


class LargeErrorServer:
    """Answers each request on each connection with `size` bytes of '<'."""

    def __init__(self, size, status):
        self.size = size
        self.status = status
        self.requests = 0
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.url = "http://127.0.0.1:%d" % self.sock.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        chunk = b"<" * CHUNK
        data = b""
        try:
            while True:
                while b"\r\n\r\n" not in data:
                    more = conn.recv(65536)
                    if not more:
                        return
                    data += more
                head, _, data = data.partition(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                while len(data) < length:
                    more = conn.recv(65536)
                    if not more:
                        return
                    data += more
                data = data[length:]
                self.requests += 1
                conn.sendall(b"HTTP/1.1 %d Error\r\nContent-Type: text/html\r\n"
                             b"Content-Length: %d\r\n\r\n" % (self.status, self.size))
                left = self.size
                while left > 0:
                    n = min(left, CHUNK)
                    conn.sendall(chunk[:n])
                    left -= n
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self.sock.close()


def peak_rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def run(path, size_mb, status, deadline_ms, log_dir):
    server = LargeErrorServer(size_mb * 1024 * 1024, status)
    port = free_port()
    env = function_env(port, server.url, log_dir)
    proc = subprocess.Popen([path], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_listening(proc, port)
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        start = time.time()
        deadline = start + deadline_ms / 1000.0
        conn.request("POST", "/2015-03-31/functions/bench/invocations", body=EVENT,
                     headers={"Lambda-Runtime-Deadline-Ms": str(int(deadline * 1000))})
        res = conn.getresponse()
        body = res.read()
        done = time.time()
        alive = proc.poll() is None
        print("%3d MB  answer %d, %d bytes  peak RSS %s kB  %.2f s  %+.2f s from the deadline"
              "  requests %d%s" % (
                  size_mb, res.status, len(body), peak_rss_kb(proc.pid) if alive else "-",
                  done - start, done - deadline, server.requests,
                  "" if alive else "  (bootstrap ended: %s)" % proc.returncode))
        conn.close()
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        server.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--bootstrap", default=os.environ.get(
        "BOOTSTRAP", os.path.join(root, "build", "Release", "bootstrap")))
    parser.add_argument("--sizes-mb", default="20,60")
    parser.add_argument("--status", type=int, default=400)
    parser.add_argument("--deadline-ms", type=int, default=3000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as log_dir:
        for size in args.sizes_mb.split(","):
            run(args.bootstrap, int(size), args.status, args.deadline_ms, log_dir)


if __name__ == "__main__":
    sys.exit(main())
