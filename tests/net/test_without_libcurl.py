"""qbm with libcurl missing at run time: libcurl is opened on the first HTTP request, so the
command-line path still works, and a command that needs HTTP ends with a clear error.

Each run gets its own mount namespace in which the libcurl file reads as empty (a bind mount of
/dev/null), and its own network namespace (loopback only)."""
import os
import re
import subprocess

import pytest

from qbmtest import BIN, VERSION

HIDE_AND_RUN = 'ip link set lo up && mount --bind /dev/null "$QBM_HIDDEN" && exec "$0" "$@"'


def libcurl_file():
    listing = subprocess.run(["/sbin/ldconfig", "-p"], capture_output=True, text=True).stdout
    match = re.search(r"^\s*libcurl\.so\.4 \(.*x86-64.*\) => (\S+)$", listing, re.M)
    return os.path.realpath(match.group(1)) if match else None


def run_without_libcurl(tmp_path, *args):
    hidden = libcurl_file()
    if hidden is None:
        pytest.skip("libcurl.so.4 is not installed here")
    env = dict(os.environ, HOME=str(tmp_path), QBM_STORAGE_LOCATION=str(tmp_path),
               WEBRTC_ICE_SERVERS="", DISABLE_WEBRTC="True", QBM_HIDDEN=hidden,
               # The account add-on's version check goes to loopback, where nothing listens.
               FILESHARE_TEST="http://127.0.0.1:9")
    probe = subprocess.run(["unshare", "-m", "-n", "--propagation", "private", "true"],
                           capture_output=True)
    if probe.returncode != 0:
        pytest.skip("no permission to make mount and network namespaces")
    return subprocess.run(["unshare", "-m", "-n", "--propagation", "private", "sh", "-c",
                           HIDE_AND_RUN, str(BIN / "qbm"), "--cli", *args],
                          capture_output=True, text=True, env=env, timeout=120, cwd=tmp_path)


def test_version_needs_no_libcurl(tmp_path):
    result = run_without_libcurl(tmp_path, "--version")
    assert result.returncode == 0, result.stdout + result.stderr
    assert f"Quillbeam v{VERSION}" in result.stdout


def test_http_command_without_libcurl_is_a_clear_error(tmp_path):
    result = run_without_libcurl(tmp_path, "download", "http://127.0.0.1:9/file.bin")
    output = result.stdout + result.stderr
    assert result.returncode > 0, output  # an error exit, not a signal
    assert "HTTP transfers need libcurl, which could not be loaded" in output
    assert "Invalid download URL" not in output  # the link is not what is wrong
    assert "AddressSanitizer" not in output and "terminate called" not in output
