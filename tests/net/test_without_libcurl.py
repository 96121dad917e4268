"""qbm with libcurl missing at run time: libcurl is opened on the first HTTP request, so the
command-line path still works, and a command that needs HTTP ends with a clear error.

Each run gets its own mount namespace in which the libcurl file reads as empty (a bind mount of
/dev/null), and its own network namespace (loopback only)."""
import pytest

from qbmtest import VERSION, installed_library, run_qbm_with_files_hidden


def run_without_libcurl(tmp_path, *args):
    hidden = installed_library("libcurl.so.4")
    if hidden is None:
        pytest.skip("libcurl.so.4 is not installed here")
    # The account add-on's version check goes to loopback, where nothing listens.
    return run_qbm_with_files_hidden(tmp_path, [hidden], *args,
                                     env={"FILESHARE_TEST": "http://127.0.0.1:9"})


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
