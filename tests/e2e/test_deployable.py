"""bootstrap is the whole deployable: it needs nothing from the host but glibc,
and no glibc symbol newer than 2.34 (Amazon Linux 2023). bootstrap.zip holds it
as a provided.al2023 custom runtime takes it."""

import json
import os
import re
import stat
import subprocess
import zipfile

import pytest

from conftest import ROOT, build_file
from test_faults import \
    test_fault_is_answered_with_its_stack_and_the_runtime_serves_on as check_fault_frames

GLIBC_LIBRARIES = re.compile(
    r"^(libc|libm|libpthread|libdl|librt|libresolv|libutil|ld-linux-x86-64)\.so\.\d+$")


@pytest.fixture
def release_bootstrap(bootstrap):
    if os.environ.get("BUILD_TYPE", "release").lower() != "release":
        pytest.skip("sanitized builds link their runtimes dynamically")
    return bootstrap


def test_needs_only_glibc_libraries(release_bootstrap):
    out = subprocess.run(["readelf", "-d", release_bootstrap], capture_output=True, text=True,
                         check=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", out)
    assert needed, out
    assert [n for n in needed if not GLIBC_LIBRARIES.match(n)] == []


def test_needs_no_glibc_symbol_newer_than_2_34(release_bootstrap):
    out = subprocess.run(["objdump", "-T", release_bootstrap], capture_output=True, text=True,
                         check=True).stdout
    versions = set(re.findall(r"GLIBC_(\d+)\.(\d+)(?:\.\d+)?", out))
    assert versions
    newer = sorted(v for v in versions if (int(v[0]), int(v[1])) > (2, 34))
    assert newer == []


def extracted(zip_path, tmp_path):
    """Checks that the zip holds one entry, an executable named bootstrap at its
    root, as Lambda needs it; extracts it with its mode and returns its path."""
    with zipfile.ZipFile(zip_path) as z:
        infos = z.infolist()
        assert [i.filename for i in infos] == ["bootstrap"]
        mode = infos[0].external_attr >> 16
        assert stat.S_ISREG(mode)
        assert mode & 0o555 == 0o555, oct(mode)
        path = z.extract(infos[0], tmp_path)
    os.chmod(path, stat.S_IMODE(mode))
    return path


@pytest.fixture
def release_zip(release_bootstrap):
    return build_file("BOOTSTRAP_ZIP", "bootstrap.zip")


def test_zip_holds_the_built_bootstrap_and_it_serves(release_zip, release_bootstrap, function_env,
                                                     start_function, sfn, tmp_path):
    path = extracted(release_zip, tmp_path)
    with open(path, "rb") as packaged, open(release_bootstrap, "rb") as built:
        assert packaged.read() == built.read()
    f = start_function(path, function_env)
    event = (ROOT / "events" / "s3-put.json").read_bytes()
    reply = f.invoke(event)
    assert reply.function_error is None, reply.body
    assert json.loads(reply.body)["statusCode"] == 200
    assert len(sfn.executions()) == 1


def test_debug_information_travels_compressed(release_bootstrap):
    # Line tables, function names and the symbol table are in .gnu_debugdata
    # (xz), which the stack symboliser reads; none is left uncompressed.
    out = subprocess.run(["readelf", "-SW", release_bootstrap], capture_output=True, text=True,
                         check=True).stdout
    sections = re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", out, re.M)
    assert ".gnu_debugdata" in sections
    assert [s for s in sections if s.startswith(".debug_") or s in (".symtab", ".strtab")] == []


def test_packaged_function_answers_a_fault_with_its_stack(release_bootstrap, function_env,
                                                         start_function, tmp_path):
    # test_function is linked and packaged as bootstrap is; bootstrap's own
    # handler has no fault to show.
    path = extracted(build_file("TEST_FUNCTION_ZIP", "test_function.zip"), tmp_path)
    check_fault_frames(path, function_env, start_function)
