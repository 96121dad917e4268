"""qbm opens OpenSSL, libsodium, zlib and ISA-L on first use (src/app/LazyLibraries.cpp): the
program does not name them as dependencies, starts and prints its version without them, and a
command that needs one that is missing ends with a message naming it."""
import subprocess

import pytest

from qbmtest import BIN, VERSION, installed_library, run_qbm_with_files_hidden

LAZY = ["libssl.so.3", "libcrypto.so.3", "libsodium.so.23", "libz.so.1", "libisal.so.2"]


def installed(soname):
    path = installed_library(soname)
    if path is None:
        pytest.skip(f"{soname} is not installed here")
    return path


def test_the_program_does_not_name_them_as_dependencies():
    dynamic = subprocess.run(["readelf", "-d", str(BIN / "qbm")], capture_output=True, text=True,
                             check=True).stdout
    needed = [soname for soname in LAZY if f"[{soname}]" in dynamic]
    assert not needed, (f"qbm links {needed} again: a function of theirs that qbm now calls is "
                        "missing from src/app/LazyLibraries.cpp (`nm -D --undefined-only qbm`)")


def test_version_starts_without_any_of_them(tmp_path):
    # Without the account add-on the run makes no request (no libcurl either).
    result = run_qbm_with_files_hidden(tmp_path, [installed(soname) for soname in LAZY],
                                       "--version", env={"DISABLE_ADDONS": "Features"})
    assert result.returncode == 0, result.stdout + result.stderr
    assert f"Quillbeam v{VERSION}" in result.stdout


def test_a_missing_library_is_a_clear_error(tmp_path):
    # The account add-on signs its version check (to loopback, where nothing listens) with
    # libsodium, so that is the first call into it.
    result = run_qbm_with_files_hidden(tmp_path, [installed("libsodium.so.23")], "--version",
                                       env={"FILESHARE_TEST": "http://127.0.0.1:9"})
    output = result.stdout + result.stderr
    assert result.returncode == 1, output  # an error exit, not a signal
    assert ("qbm: Signing requests to the service needs libsodium.so.23, which could not be "
            "loaded (") in result.stderr
    assert "AddressSanitizer" not in output and "terminate called" not in output
