"""bootstrap is the whole deployable: it needs nothing from the host but glibc,
and no glibc symbol newer than 2.34 (Amazon Linux 2023)."""

import os
import re
import subprocess

import pytest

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
