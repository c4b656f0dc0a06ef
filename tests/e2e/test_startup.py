"""Start-up and the ways the process ends: the panic of a faulty AWS
configuration, and the runtime's failures to listen and to accept."""

import json
import os
import re
import socket

import pytest

LOG = rb"\d{4,}/\d\d/\d\d \d\d:\d\d:\d\d "


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return False
    except ConnectionRefusedError:
        return True


def test_faulty_configuration_panics_with_status_2(bootstrap, function_env, start_function):
    env = dict(function_env, AWS_S3_USE_ARN_REGION="1")
    f = start_function(bootstrap, env, wait=False)
    assert f.wait() == 2
    err = f.stderr()
    assert err.startswith(
        b"panic: failed to load environment config, invalid value for environment variable, "
        b"AWS_S3_USE_ARN_REGION=1, need true or false\n\n"), err
    assert b"init" in err  # the stack trace of the start-up task follows
    assert refused(f.port)  # nothing was served


def test_missing_region_and_credentials_do_not_stop_start_up(bootstrap, function_env,
                                                             start_function, sfn):
    env = {k: v for k, v in function_env.items()
           if k not in ("AWS_REGION", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
                        "AWS_LAMBDA_FUNCTION_NAME", "STATE_MACHINE_ARN")}
    f = start_function(bootstrap, env)
    reply = f.invoke("null")
    assert reply.function_error == "Unhandled"
    body = json.loads(reply.body)
    assert body["errorMessage"] == "MissingRegion: could not find region configuration"
    assert body["stackTrace"] == [] and "shouldExit" not in body
    assert f.log_messages() == ["Processing "]
    assert sfn.stats()["requests"] == 0


def test_port_in_use_logs_the_reason_and_exits_1(bootstrap, function_env, start_function):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        env = dict(function_env, _LAMBDA_SERVER_PORT=str(port))
        f = start_function(bootstrap, env, wait=False)
        assert f.wait() == 1
    err = f.stderr()
    assert re.fullmatch(LOG + rb"listen tcp 127\.0\.0\.1:%d: Address already in use\n" % port,
                        err), err


def test_invalid_port_logs_the_reason_and_exits_1(bootstrap, function_env, start_function):
    f = start_function(bootstrap, dict(function_env, _LAMBDA_SERVER_PORT="99999"), wait=False)
    assert f.wait() == 1
    assert re.fullmatch(LOG + rb"listen tcp: address 127\.0\.0\.1:99999: invalid port\n",
                        f.stderr())


def test_no_lambda_environment_logs_and_exits_1(bootstrap, function_env, start_function):
    f = start_function(bootstrap, function_env, transport=None, wait=False)
    assert f.wait() == 1
    assert re.fullmatch(LOG + rb"expected AWS Lambda environment variables "
                        rb"\[_LAMBDA_SERVER_PORT AWS_LAMBDA_RUNTIME_API\] are not defined\n",
                        f.stderr())


def listening_socket_of(pid, port):
    """The process's listening socket on `port`, shared into this process
    (pidfd_getfd); None where the kernel does not allow it."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd_getfd = 438
    try:
        pidfd = os.pidfd_open(pid)
    except (AttributeError, OSError):
        return None
    try:
        for target in sorted(int(n) for n in os.listdir("/proc/%d/fd" % pid)):
            fd = libc.syscall(pidfd_getfd, pidfd, target, 0)
            if fd < 0:
                continue
            try:
                s = socket.socket(fileno=fd)
            except OSError:
                os.close(fd)
                continue
            if (s.type == socket.SOCK_STREAM and s.getsockname()[1:2] == (port,)
                    and s.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN)):
                return s
            s.close()
    finally:
        os.close(pidfd)
    return None


def test_failed_accept_logs_twice_and_exits_1(bootstrap, function_env, start_function):
    # Shutting the listening socket down makes accept fail with EINVAL, which
    # no wait can mend (unlike a shortage of descriptors: test_descriptors.py).
    f = start_function(bootstrap, function_env)
    listening = listening_socket_of(f.proc.pid, f.port)
    if listening is None:
        pytest.skip("cannot reach the function's socket (pidfd_getfd)")
    listening.shutdown(socket.SHUT_RD)
    listening.close()
    assert f.wait() == 1
    lines = f.stderr().splitlines(keepends=True)
    assert re.fullmatch(LOG + rb"accept tcp 127\.0\.0\.1:%d: Invalid argument\n" % f.port,
                        lines[-2]), lines
    assert re.fullmatch(LOG + rb"accept should not have returned\n", lines[-1]), lines
