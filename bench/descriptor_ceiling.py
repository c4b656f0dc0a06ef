#!/usr/bin/python3
"""bootstrap's listener under Lambda's limit of 1,024 file descriptors.

  bench/descriptor_ceiling.py [--bootstrap PATH] [--limit 1024]

Two runs, each against a fresh bootstrap started with RLIMIT_NOFILE at the
limit, with a Step Functions stand-in in this process:
  concurrent  400 invocations at once, each on a connection of its own, while
              every StartExecution reply takes 1 s;
  idle        1,100 connections opened and left idle, then 20 invocations.
For each it prints how many invocations were answered with status 200, whether
bootstrap still runs, how long the run took, bootstrap's peak resident memory
and its log lines about the shortage. Goal: every invocation answered, and
bootstrap alive. Run it where only loopback is reachable, for instance under
tests/e2e/run-isolated.
"""

import argparse
import http.client
import json
import os
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from http.server import ThreadingHTTPServer
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))

import sfn_standin  # noqa: E402
from function_process import free_port, function_env, wait_listening  # noqa: E402

EVENT = json.dumps({"Records": [{"eventVersion": "2.1", "eventSource": "aws:s3",
                                 "awsRegion": "eu-west-1",
                                 "eventTime": "2020-06-01T12:34:56.000Z",
                                 "eventName": "ObjectCreated:Put",
                                 "s3": {"bucket": {"name": "photos-in"},
                                        "object": {"key": "a.jpg", "size": 1024}}}]})


class Standin:
    """The Step Functions stand-in, with a listen queue deep enough for the run."""

    def __init__(self):
        self.state = sfn_standin.State("AKIDEXAMPLE",
                                       "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", None)

        class Server(ThreadingHTTPServer):
            request_queue_size = 4096
            daemon_threads = True

        self.server = Server(("127.0.0.1", 0), sfn_standin.make_handler(self.state))
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]

    def delay_next(self, count, seconds):
        self.state.failures.push({"mode": "delay", "seconds": seconds, "count": count})

    def reset(self):
        self.state.reset()


class Bootstrap:
    def __init__(self, path, limit, sfn_url, log_dir):
        self.port = free_port()
        env = function_env(self.port, sfn_url, log_dir)
        self.log_path = os.path.join(log_dir, "stderr-%d.txt" % self.port)
        self.log = open(self.log_path, "wb")

        def set_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

        self.proc = subprocess.Popen([path], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.log,
                                     preexec_fn=set_limit)
        wait_listening(self.proc, self.port)

    def invoke(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        try:
            conn.request("POST", "/2015-03-31/functions/bench/invocations", body=EVENT)
            res = conn.getresponse()
            body = res.read()
            return res.status == 200 and json.loads(body).get("statusCode") == 200
        except (OSError, ValueError, http.client.HTTPException):
            return False
        finally:
            conn.close()

    def peak_rss_kb(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return -1

    def shortage_lines(self):
        self.log.flush()
        with open(self.log_path, "rb") as f:
            return [l.decode(errors="replace") for l in f.read().splitlines()
                    if b"accept tcp" in l]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.log.close()


def report(name, bootstrap, answered, wanted, seconds):
    alive = bootstrap.proc.poll() is None
    print("%-10s answered %d/%d  alive %s  %.1f s  peak RSS %s kB" % (
        name, answered, wanted, "yes" if alive else "no (exit %s)" % bootstrap.proc.returncode,
        seconds, bootstrap.peak_rss_kb() if alive else "-"))
    for line in bootstrap.shortage_lines():
        print("           log: %s" % line)


def concurrent_run(path, limit, standin, log_dir, count=400, reply_seconds=1.0):
    standin.reset()
    bootstrap = Bootstrap(path, limit, standin.url, log_dir)
    try:
        standin.delay_next(count, reply_seconds)
        start = time.time()
        with ThreadPoolExecutor(count) as pool:
            answered = sum(pool.map(lambda _: bootstrap.invoke(), range(count)))
        report("concurrent", bootstrap, answered, count, time.time() - start)
    finally:
        bootstrap.stop()


def idle_run(path, limit, standin, log_dir, idle_count=1100, count=20):
    standin.reset()  # replies at once
    bootstrap = Bootstrap(path, limit, standin.url, log_dir)
    idle = []
    try:
        start = time.time()
        for _ in range(idle_count):
            idle.append(socket.create_connection(("127.0.0.1", bootstrap.port)))
        with ThreadPoolExecutor(count) as pool:
            answered = sum(pool.map(lambda _: bootstrap.invoke(), range(count)))
        report("idle", bootstrap, answered, count, time.time() - start)
    finally:
        for s in idle:
            s.close()
        bootstrap.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bootstrap", default=os.environ.get(
        "BOOTSTRAP", str(ROOT / "build" / "Release" / "bootstrap")))
    parser.add_argument("--limit", type=int, default=1024)
    args = parser.parse_args()
    # This process holds both ends' worth of client sockets.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    standin = Standin()
    with tempfile.TemporaryDirectory() as log_dir:
        concurrent_run(args.bootstrap, args.limit, standin, log_dir)
        idle_run(args.bootstrap, args.limit, standin, log_dir)


if __name__ == "__main__":
    main()
