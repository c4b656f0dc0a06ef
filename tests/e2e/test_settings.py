"""AWS settings through the real bootstrap: every credential source delivering
credentials that the Step Functions stand-in accepts (botocore checks each
signature), start-up faults, the start-up lines on standard output, the
certificate bundle and client-side monitoring. Everything runs on loopback."""

import json
import os
import re
import socket
import subprocess
import sys
import urllib.request
from pathlib import Path

import pytest

from conftest import ROOT, SECRET_KEY, SfnStandin

EVENT = '{"Records":[]}'
LOG = r"\d{4,}/\d\d/\d\d \d\d:\d\d:\d\d "

# The credentials the stand-ins issue (tools/sts_standin.py, tools/creds_standin.py).
ISSUED = ("ASIAISSUED", "issuedSecretKeyEXAMPLE", "issuedSessionTokenEXAMPLE")
REMOTE = ("ASIAREMOTE", "remoteSecretKeyEXAMPLE", "remoteSessionTokenEXAMPLE")
SOURCE = ("AKIDSOURCE", "sourceSecretKeyEXAMPLE")


class Standin:
    """A stand-in from tools/ that prints "PORT <n>" and has /_standin/ controls."""

    def __init__(self, script, *args):
        self.proc = subprocess.Popen(["/usr/bin/python3", str(ROOT / "tools" / script), *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        assert line.startswith("PORT "), line
        self.port = int(line.split()[1])
        self.url = "http://127.0.0.1:%d" % self.port

    def requests(self):
        with urllib.request.urlopen(self.url + "/_standin/requests", timeout=10) as r:
            return json.loads(r.read())

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


@pytest.fixture
def standins():
    """standins(script, *args) -> Standin; all stopped at the end of the test."""
    started = []

    def start(script, *args):
        s = Standin(script, *args)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()


@pytest.fixture
def sfn_accepting(standins):
    """sfn_accepting(key, secret, token=None) -> a Step Functions stand-in that
    accepts only requests signed with those credentials."""
    started = []

    def start(key, secret, token=None):
        args = ["--access-key", key, "--secret-key", secret]
        if token is not None:
            args += ["--session-token", token]
        s = SfnStandin(*args)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()


def base_env(tmp_path, sfn):
    """A function environment with a region and no credentials of any kind."""
    return {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": str(tmp_path),
        "AWS_REGION": "us-east-1",
        "AWS_EC2_METADATA_DISABLED": "true",
        "AWS_ENDPOINT_URL_SFN": sfn.url,
        "STATE_MACHINE_ARN": "arn:aws:states:us-east-1:123456789012:stateMachine:demo",
        "AWS_LAMBDA_FUNCTION_NAME": "s3-trigger",
        "TZ": "UTC",
    }


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return str(path)


def stdout_of(f):
    f.stop()
    return f.proc.stdout.read().decode()


def assert_started(f, sfn, count=1):
    reply = f.invoke(EVENT)
    assert reply.status == 200 and reply.function_error is None, (reply.body, f.stderr())
    assert json.loads(reply.body)["statusCode"] == 200, reply.body
    assert len(sfn.executions()) == count
    assert sfn.stats()["signature_failures"] == 0


def assert_no_secrets(f, *secrets):
    text = f.stderr() + stdout_of(f).encode()
    for s in secrets:
        assert s.encode() not in text, s


# ---- Each source of the chain ----

@pytest.mark.parametrize("names", [("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"),
                                   ("AWS_ACCESS_KEY", "AWS_SECRET_KEY")])
def test_environment_keys_with_session_token(names, tmp_path, sfn_accepting, start_function,
                                             bootstrap):
    sfn = sfn_accepting("AKIDENV", "envSecretKeyEXAMPLE", "envSessionTokenEXAMPLE")
    env = dict(base_env(tmp_path, sfn), AWS_SESSION_TOKEN="envSessionTokenEXAMPLE")
    env[names[0]] = "AKIDENV"
    env[names[1]] = "envSecretKeyEXAMPLE"
    f = start_function(bootstrap, env)
    assert_started(f, sfn)
    assert dict(sfn.executions()[0]["headers"]).get("X-Amz-Security-Token") == \
        "envSessionTokenEXAMPLE"
    assert_no_secrets(f, "envSecretKeyEXAMPLE", "envSessionTokenEXAMPLE")


def test_profile_keys_from_credentials_file(tmp_path, sfn_accepting, start_function, bootstrap):
    sfn = sfn_accepting("AKIDPROFILE", "profileSecretEXAMPLE", "profileTokenEXAMPLE")
    write(tmp_path / ".aws" / "credentials",
          "[default]\naws_access_key_id = WRONG\naws_secret_access_key = WRONG\n"
          "[dev]\naws_access_key_id = AKIDPROFILE\naws_secret_access_key = profileSecretEXAMPLE\n"
          "aws_session_token = profileTokenEXAMPLE\n")
    env = dict(base_env(tmp_path, sfn), AWS_PROFILE="dev")
    f = start_function(bootstrap, env)
    assert_started(f, sfn)
    assert_no_secrets(f, "profileSecretEXAMPLE", "profileTokenEXAMPLE")


def test_credential_process_runs_at_the_first_call(tmp_path, sfn_accepting, start_function,
                                                   bootstrap):
    sfn = sfn_accepting("AKIDPROCESS", "processSecretEXAMPLE", "processTokenEXAMPLE")
    marker = tmp_path / "runs"
    script = write(tmp_path / "creds.sh",
                   "#!/bin/sh\necho run >> %s\n"
                   "printf '%%s' '{\"Version\": 1, \"AccessKeyId\": \"AKIDPROCESS\", "
                   "\"SecretAccessKey\": \"processSecretEXAMPLE\", \"SessionToken\": "
                   "\"processTokenEXAMPLE\", \"Expiration\": \"2099-01-01T00:00:00Z\"}'\n" % marker)
    os.chmod(script, 0o755)
    write(tmp_path / ".aws" / "credentials", "[default]\ncredential_process = %s\n" % script)
    f = start_function(bootstrap, base_env(tmp_path, sfn))
    assert not marker.exists()  # not at start-up
    assert_started(f, sfn)
    assert_started(f, sfn, count=2)
    assert marker.read_text() == "run\n"  # held until they expire
    assert_no_secrets(f, "processSecretEXAMPLE", "processTokenEXAMPLE")


def test_failing_source_gives_its_own_error_and_is_tried_again(tmp_path, sfn, start_function,
                                                                bootstrap):
    marker = tmp_path / "runs"
    script = write(tmp_path / "fail.sh", "#!/bin/sh\necho run >> %s\nexit 1\n" % marker)
    os.chmod(script, 0o755)
    write(tmp_path / ".aws" / "credentials", "[default]\ncredential_process = %s\n" % script)
    f = start_function(bootstrap, base_env(tmp_path, sfn))
    for _ in range(2):
        reply = f.invoke(EVENT)
        assert json.loads(reply.body)["errorMessage"] == (
            "ProcessProviderExecutionError: error in credential_process\n"
            "caused by: exit status 1")
    assert marker.read_text() == "run\nrun\n"  # a failed fetch is not kept, nor retried at once
    assert sfn.stats()["requests"] == 0


def test_web_identity_through_sts(tmp_path, standins, sfn_accepting, start_function, bootstrap):
    sts = standins("sts_standin.py", "--web-identity-token", "web.identity.token")
    sfn = sfn_accepting(*ISSUED)
    token = write(tmp_path / "token", "web.identity.token")
    env = dict(base_env(tmp_path, sfn), AWS_WEB_IDENTITY_TOKEN_FILE=token,
               AWS_ROLE_ARN="arn:aws:iam::123456789012:role/web", AWS_ENDPOINT_URL_STS=sts.url)
    f = start_function(bootstrap, env)
    assert sts.requests() == []
    assert_started(f, sfn)
    assert_started(f, sfn, count=2)
    calls = sts.requests()
    assert len(calls) == 1
    params = calls[0]["params"]
    assert params["Action"] == "AssumeRoleWithWebIdentity"
    assert params["RoleArn"] == "arn:aws:iam::123456789012:role/web"
    assert re.fullmatch(r"\d{19}", params["RoleSessionName"])
    assert "Authorization" not in calls[0]["headers"]
    assert_no_secrets(f, ISSUED[1], ISSUED[2], "web.identity.token")


def test_role_assumed_from_a_source_profile_chain(tmp_path, standins, sfn_accepting,
                                                  start_function, bootstrap):
    sts = standins("sts_standin.py")
    sfn = sfn_accepting(*ISSUED)
    write(tmp_path / ".aws" / "config",
          "[profile app]\nrole_arn = arn:aws:iam::123456789012:role/app\nsource_profile = mid\n"
          "role_session_name = e2e-session\nexternal_id = ext-42\nduration_seconds = 1200\n"
          "[profile mid]\nrole_arn = arn:aws:iam::123456789012:role/mid\nsource_profile = base\n")
    write(tmp_path / ".aws" / "credentials",
          "[base]\naws_access_key_id = %s\naws_secret_access_key = %s\n" % SOURCE)
    env = dict(base_env(tmp_path, sfn), AWS_SDK_LOAD_CONFIG="true", AWS_PROFILE="app",
               AWS_ENDPOINT_URL_STS=sts.url)
    f = start_function(bootstrap, env)
    assert_started(f, sfn)
    calls = sts.requests()
    assert [c["params"]["RoleArn"] for c in calls] == ["arn:aws:iam::123456789012:role/mid",
                                                       "arn:aws:iam::123456789012:role/app"]
    assert [c["access_key"] for c in calls] == [SOURCE[0], ISSUED[0]]
    mid, app = calls[0]["params"], calls[1]["params"]
    assert mid["DurationSeconds"] == "900" and "ExternalId" not in mid
    assert app["DurationSeconds"] == "1200"
    assert app["RoleSessionName"] == "e2e-session" and app["ExternalId"] == "ext-42"
    assert_no_secrets(f, SOURCE[1], ISSUED[1], ISSUED[2])


def test_container_endpoint_with_authorization(tmp_path, standins, sfn_accepting,
                                               start_function, bootstrap):
    creds = standins("creds_standin.py", "--auth-token", "Bearer container-auth")
    sfn = sfn_accepting(*REMOTE)
    env = dict(base_env(tmp_path, sfn),
               AWS_CONTAINER_CREDENTIALS_FULL_URI="http://localhost:%d/container/v1" % creds.port,
               AWS_CONTAINER_AUTHORIZATION_TOKEN="Bearer container-auth")
    f = start_function(bootstrap, env)
    assert_started(f, sfn)
    calls = creds.requests()
    assert [(c["method"], c["path"]) for c in calls] == [("GET", "/container/v1")]
    assert calls[0]["headers"]["Authorization"] == "Bearer container-auth"
    assert_no_secrets(f, REMOTE[1], REMOTE[2], "container-auth")


def test_instance_metadata_with_a_session_token(tmp_path, standins, sfn_accepting,
                                                start_function, bootstrap):
    imds = standins("creds_standin.py", "--require-imds-token", "--role", "web-role")
    sfn = sfn_accepting(*REMOTE)
    env = dict(base_env(tmp_path, sfn), AWS_EC2_METADATA_DISABLED="false",
               AWS_EC2_METADATA_SERVICE_ENDPOINT=imds.url)
    f = start_function(bootstrap, env)
    assert_started(f, sfn)
    assert [(c["method"], c["path"]) for c in imds.requests()] == [
        ("PUT", "/latest/api/token"),
        ("GET", "/latest/meta-data/iam/security-credentials/"),
        ("GET", "/latest/meta-data/iam/security-credentials/web-role")]
    assert_no_secrets(f, REMOTE[1], REMOTE[2])


def test_metadata_disabled_means_no_credentials(tmp_path, standins, sfn_accepting,
                                                start_function, bootstrap):
    imds = standins("creds_standin.py")
    sfn = sfn_accepting(*REMOTE)
    env = dict(base_env(tmp_path, sfn), AWS_EC2_METADATA_DISABLED="TRUE",
               AWS_EC2_METADATA_SERVICE_ENDPOINT=imds.url)
    f = start_function(bootstrap, env)
    reply = f.invoke(EVENT)
    assert json.loads(reply.body)["errorMessage"] == (
        "NoCredentialProviders: no valid providers in chain. Deprecated.\n"
        "\tFor verbose messaging see aws.Config.CredentialsChainVerboseErrors")
    assert imds.requests() == [] and sfn.executions() == []


# ---- Start-up faults and lines ----

ROLE = "role_arn = arn:aws:iam::1:role/r\n"
BASE_KEYS = "[base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = baseSecretEXAMPLE\n"
ON = {"AWS_SDK_LOAD_CONFIG": "true"}

# Start-up faults, each named after its cause: (environment, shared files, the
# error's text); "{HOME}" stands for the function's home folder.
FAULTS = [
    pytest.param(
        {"AWS_STS_REGIONAL_ENDPOINTS": "global", "AWS_S3_USE_ARN_REGION": "1"}, {},
        "failed to load environment config, failed to load, AWS_STS_REGIONAL_ENDPOINTS from env "
        "config, unable to resolve the value of STSRegionalEndpoint for global",
        id="sts_regional_endpoints_value"),
    pytest.param(
        {"AWS_S3_US_EAST_1_REGIONAL_ENDPOINT": "sometimes"}, {},
        "failed to load environment config, failed to load, AWS_S3_US_EAST_1_REGIONAL_ENDPOINT "
        "from env config, unable to resolve the value of S3UsEast1RegionalEndpoint for sometimes",
        id="s3_us_east_1_regional_endpoint_value"),
    pytest.param(
        {"AWS_S3_USE_ARN_REGION": "1", "AWS_CA_BUNDLE": "/nonexistent/bundle.pem"}, {},
        "failed to load environment config, invalid value for environment variable, "
        "AWS_S3_USE_ARN_REGION=1, need true or false",
        id="s3_use_arn_region_not_true_or_false"),
    pytest.param(
        {"AWS_CA_BUNDLE": "/nonexistent/bundle.pem"}, {"credentials": "broken\n"},
        "LoadCustomCABundleError: failed to open custom CA bundle PEM file\n"
        "caused by: open /nonexistent/bundle.pem: No such file or directory",
        id="ca_bundle_cannot_be_opened"),
    pytest.param(
        {"AWS_CA_BUNDLE": "/dev/zero"}, {},
        "LoadCustomCABundleError: failed to open custom CA bundle PEM file\n"
        "caused by: open /dev/zero: not a regular file",
        id="ca_bundle_not_a_regular_file"),
    pytest.param(
        ON, {"config": "[default\n", "credentials": "broken\n"},
        "SharedConfigLoadError: failed to load config file, {HOME}/.aws/config\n"
        "caused by: line 1: unclosed section header",
        id="config_file_unparsable"),
    pytest.param(
        ON, {"config": "[default]\nsts_regional_endpoints = global\n"},
        "failed to load sts_regional_endpoints from shared config, {HOME}/.aws/config, unable to "
        "resolve the value of STSRegionalEndpoint for global",
        id="profile_sts_regional_endpoints_value"),
    pytest.param(
        ON, {"config": "[default]\nsource_profile = base\n", "credentials": BASE_KEYS},
        "CredentialRequiresARNError: credential type source_profile requires role_arn, "
        "profile default",
        id="source_profile_without_role_arn"),
    pytest.param(
        ON, {"config": "[default]\n" + ROLE + "credential_source = Environment\n"
                       "credential_process = /bin/true\n"},
        "SharedConfigErr: only source profile or credential source can be specified, not both",
        id="conflicting_credential_keys"),
    pytest.param(
        dict(ON, AWS_PROFILE="p"), {"config": "[profile p]\n" + ROLE + "source_profile = gone\n"},
        "SharedConfigAssumeRoleError: failed to load assume role for arn:aws:iam::1:role/r, "
        "source profile gone has no shared credentials",
        id="source_profile_in_no_file"),
    pytest.param(
        {"AWS_WEB_IDENTITY_TOKEN_FILE": "/tmp/token", "AWS_CSM_ENABLED": "true",
         "AWS_CSM_PORT": "70000"}, {},
        "WebIdentityErr: role ARN is not set",
        id="web_identity_token_without_role_arn"),
    pytest.param(
        ON, {"config": "[default]\n" + ROLE + "credential_source = Ec2Metadata\n"},
        "SharedConfigErr: credential source values must be EcsContainer, Ec2InstanceMetadata, or "
        "Environment",
        id="credential_source_unknown_value"),
    pytest.param(
        ON, {"config": "[default]\n" + ROLE + "credential_source = EcsContainer\n"},
        "SharedConfigErr: EcsContainer was specified as the credential_source, but "
        "'AWS_CONTAINER_CREDENTIALS_RELATIVE_URI' was not set",
        id="ecs_container_without_relative_uri"),
    pytest.param(
        ON, {"config": "[default]\n" + ROLE + "source_profile = base\nmfa_serial = arn:mfa\n",
             "credentials": BASE_KEYS},
        "AssumeRoleTokenProviderNotSetError: assume role with MFA enabled, but no MFA token "
        "provider is set",
        id="role_with_mfa_serial"),
    pytest.param(
        {"AWS_CSM_ENABLED": "true", "AWS_CSM_PORT": "70000", "AWS_CA_BUNDLE": "{HOME}"}, {},
        "UDPError: Could not connect\ncaused by: dial udp 127.0.0.1:70000: invalid port",
        id="monitoring_port_invalid"),
    pytest.param(
        {"AWS_CA_BUNDLE": "{HOME}"}, {},
        "LoadCustomCABundleError: failed to read custom CA bundle PEM file\n"
        "caused by: read {HOME}: Is a directory",
        id="ca_bundle_cannot_be_read"),
    pytest.param(
        {"AWS_CA_BUNDLE": "{HOME}/.aws/credentials"}, {"credentials": BASE_KEYS},
        "LoadCustomCABundleError: failed to load custom CA bundle PEM file",
        id="ca_bundle_without_certificate"),
]


@pytest.mark.parametrize("env_extra,files,text", FAULTS)
def test_start_up_faults_panic_with_status_2(env_extra, files, text, tmp_path, sfn,
                                             start_function, bootstrap):
    home = str(tmp_path)
    for name, content in files.items():
        write(tmp_path / ".aws" / name, content)
    env = base_env(tmp_path, sfn)
    env.update({k: v.replace("{HOME}", home) for k, v in env_extra.items()})
    f = start_function(bootstrap, env, wait=False)
    assert f.wait() == 2
    err = f.stderr().decode()
    assert err.startswith("panic: " + text.replace("{HOME}", home) + "\n\n"), err
    assert "baseSecretEXAMPLE" not in err + stdout_of(f)


def test_unparsable_shared_file_passed_over_with_a_line(tmp_path, sfn, start_function,
                                                         bootstrap, function_env):
    path = write(tmp_path / "creds", "[default]\naws_secret_access_key sEcReTvAlUe\n")
    env = dict(function_env, AWS_SHARED_CREDENTIALS_FILE=path)
    f = start_function(bootstrap, env)
    assert_started(f, sfn)
    err = f.stderr().decode()
    out = stdout_of(f)
    assert re.fullmatch(LOG + re.escape(
        "ERROR: failed to load CSM configuration, SharedConfigLoadError: failed to load config "
        "file, %s\ncaused by: line 2: expected a section header or \"key = value\"\n" % path),
        out), out
    assert "sEcReTvAlUe" not in out + err


def test_files_that_are_not_regular_files_neither_hang_nor_abort(tmp_path, sfn, start_function,
                                                                 bootstrap):
    fifo = str(tmp_path / "token.fifo")
    os.mkfifo(fifo)  # no writer ever opens it
    env = dict(base_env(tmp_path, sfn), AWS_SHARED_CREDENTIALS_FILE="/dev/zero",
               AWS_WEB_IDENTITY_TOKEN_FILE=fifo, AWS_ROLE_ARN="arn:aws:iam::1:role/web",
               AWS_ENDPOINT_URL_STS="http://127.0.0.1:9")
    f = start_function(bootstrap, env)  # the shared file is passed over
    reply = f.invoke(EVENT)
    assert json.loads(reply.body)["errorMessage"] == (
        "WebIdentityErr: unable to read file at %s\ncaused by: open %s: not a regular file"
        % (fifo, fifo))
    assert sfn.executions() == []


def test_full_uri_outside_loopback_is_ignored_with_a_line(tmp_path, sfn, start_function,
                                                          bootstrap):
    env = dict(base_env(tmp_path, sfn),
               AWS_CONTAINER_CREDENTIALS_FULL_URI="http://192.0.2.10/creds")
    f = start_function(bootstrap, env)
    reply = f.invoke(EVENT)
    assert json.loads(reply.body)["errorMessage"].startswith("NoCredentialProviders: ")
    out = stdout_of(f)
    assert re.fullmatch(LOG + re.escape(
        'Ignoring, HTTP credential provider invalid endpoint host, "192.0.2.10", only loopback '
        'hosts are allowed.') + "\n", out), out


# ---- Certificate bundle ----

def make_certificate(tmp_path, name):
    cert, key = tmp_path / (name + ".pem"), tmp_path / (name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True)
    return str(cert), str(key)


def tls_executions(port, cert):
    """The Step Functions stand-in's executions, asked over TLS."""
    import ssl
    context = ssl.create_default_context(cafile=cert)
    url = "https://127.0.0.1:%d/_standin/executions" % port
    with urllib.request.urlopen(url, context=context, timeout=10) as r:
        return json.loads(r.read())


def test_ca_bundle_is_the_only_trust(tmp_path, standins, start_function, bootstrap):
    cert, key = make_certificate(tmp_path, "standin")
    other, _ = make_certificate(tmp_path, "other")
    sfn = SfnStandin("--tls-cert", cert, "--tls-key", key, "--access-key", ISSUED[0],
                     "--secret-key", ISSUED[1], "--session-token", ISSUED[2])
    sts = standins("sts_standin.py", "--tls-cert", cert, "--tls-key", key,
                   "--web-identity-token", "tls.token")
    try:
        token = write(tmp_path / "token", "tls.token")
        env = dict(base_env(tmp_path, sfn), AWS_ENDPOINT_URL_SFN="https://127.0.0.1:%d" % sfn.port,
                   AWS_ENDPOINT_URL_STS="https://127.0.0.1:%d" % sts.port,
                   AWS_WEB_IDENTITY_TOKEN_FILE=token,
                   AWS_ROLE_ARN="arn:aws:iam::123456789012:role/web")
        trusted = start_function(bootstrap, dict(env, AWS_CA_BUNDLE=cert))
        reply = trusted.invoke(EVENT)  # STS and Step Functions both over TLS
        assert reply.status == 200 and reply.function_error is None, reply.body
        assert len(tls_executions(sfn.port, cert)) == 1

        untrusted = start_function(bootstrap, dict(env, AWS_CA_BUNDLE=other))
        reply = untrusted.invoke(EVENT)
        message = json.loads(reply.body)["errorMessage"]
        assert message.startswith("WebIdentityErr: failed to retrieve credentials\ncaused by: "
                                  "RequestError: send request failed\ncaused by: "), message
        assert "certificate" in message, message
        assert len(tls_executions(sfn.port, cert)) == 1
    finally:
        sfn.stop()


def test_ca_bundle_without_certificates_panics(tmp_path, sfn, start_function, bootstrap,
                                               function_env):
    bundle = write(tmp_path / "bundle.pem", "no certificates here\n")
    f = start_function(bootstrap, dict(function_env, AWS_CA_BUNDLE=bundle), wait=False)
    assert f.wait() == 2
    assert f.stderr().startswith(
        b"panic: LoadCustomCABundleError: failed to load custom CA bundle PEM file\n\n")


# ---- Client-side monitoring ----

def test_monitoring_sends_a_datagram_per_call_and_attempt(tmp_path, sfn, start_function,
                                                          bootstrap, function_env):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as agent:
        agent.bind(("127.0.0.1", 0))
        agent.settimeout(10)
        env = dict(function_env, AWS_CSM_ENABLED="true", AWS_CSM_HOST="localhost",
                   AWS_CSM_PORT=str(agent.getsockname()[1]), AWS_CSM_CLIENT_ID="e2e")
        f = start_function(bootstrap, env)
        assert_started(f, sfn)
        kinds = sorted(json.loads(agent.recv(65536))["Type"] for _ in range(2))
        assert kinds == ["ApiCall", "ApiCallAttempt"]
        out = stdout_of(f)
        assert re.fullmatch(LOG + "Enabling CSM\n", out), out
