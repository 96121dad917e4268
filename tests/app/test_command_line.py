"""End-to-end tests of the real `qbm` binary: help, version, parse errors, validation, .env
handling, start-up constants and Ctrl+C."""

import os
import signal
import subprocess
import tempfile

import pytest

from qbmtest import VERSION
from sharekit import OutputLines

BIN = os.path.join(os.environ.get("QBM_BIN_DIR", ""), "qbm")
# Generous bound so a hung process fails the test instead of hanging the suite.
PROCESS_LIMIT_S = 60

USAGE_START = "usage: qbm [-h] [--version] [--cli] [--log-level LEVEL_OR_FILE] [--proxy PROXY]"


@pytest.fixture
def home():
    with tempfile.TemporaryDirectory(prefix="qbm-e2e-") as directory:
        yield directory


def clean_env(home, **extra):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("QBM_", "TRANSFER_CHUNK_SIZE", "STATIC_SERVER", "DISABLE_ADDONS",
                                "RAISE_EXCEPTION", "HTTP_PROXY", "HTTPS_PROXY", "SENTRY_DSN"))}
    env.update(HOME=home, QBM_STORAGE_LOCATION=home)
    # No add-on: nothing may contact the service, and --upload is refused for want of its add-on.
    env["DISABLE_ADDONS"] = "API,Features,Upload,Tunnels,GUI"
    # Leak reports would only mix into the output checked below; ASan still checks memory errors.
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    env.update(extra)
    return env


def run(home, *args, **extra):
    return subprocess.run([BIN, *args], cwd=home, env=clean_env(home, **extra), capture_output=True,
                          text=True, timeout=PROCESS_LIMIT_S)


def write_env_file(home, text):
    with open(os.path.join(home, ".env"), "w", encoding="utf-8") as f:
        f.write(text)


@pytest.mark.parametrize("args", [[], ["--cli"], ["--log-level", "ERROR"], ["share"],
                                  ["--cli", "share"], ["share", "--e2ee"]])
def test_help_without_work_to_do(home, args):
    result = run(home, *args)
    assert result.returncode == 0, result
    assert "Quillbeam makes file sharing fast, simple, and secure." in result.stdout
    assert "Available commands" in result.stdout
    assert "share" in result.stdout and "download" in result.stdout
    assert result.stderr == ""


def test_only_global_options_configure_logging_then_help(home):
    result = run(home, "--log-level", "debug")
    assert result.returncode == 0, result
    assert "Available commands" in result.stdout
    # The option's validator answers the level upper-cased.
    assert "[INFO] CLI: Logging level set to DEBUG" in result.stderr


@pytest.mark.skipif(not os.path.exists(os.path.join(os.path.dirname(BIN), "qbm-gui.so")),
                    reason="the desktop module is not built")
def test_a_run_without_a_display_says_why_at_debug_level(home):
    # The desktop add-on is enabled and a display is named, but nothing listens there.
    missing = os.path.join(home, "none") + ":0"
    result = run(home, "--log-level", "DEBUG", "share", "--help", DISABLE_ADDONS="Tunnels",
                 DISPLAY=missing, WAYLAND_DISPLAY="", FILESHARE_TEST="https://127.0.0.1:9",
                 DISABLE_WEBRTC="True", WEBRTC_ICE_SERVERS="")
    assert result.returncode == 0, result
    assert ("[DEBUG] Core: Command-line run: the desktop is not available (no display reachable: "
            f"DISPLAY={missing} ({missing}: No such file or directory))") in result.stderr, result


def test_command_help(home):
    result = run(home, "-h")  # rewritten to "share -h"
    assert result.returncode == 0, result
    for text in ("--max-downloads", "--auth-user", "Choose a file or folder you want to share",
                 "Port number for local server (1024-65535, default: auto-detect available port)"):
        assert text in result.stdout
    result = run(home, "download", "--help")
    assert result.returncode == 0, result
    assert "Quillbeam URL to download from" in result.stdout


def test_version_with_a_file_shows_version_and_shares_nothing(home):
    path = os.path.join(home, "report.pdf")
    open(path, "w").close()
    # With the blocking hook on, reaching the share would wait forever: the run must not get there.
    result = run(home, "--version", path, QBM_TEST_BLOCK_UNTIL_INTERRUPT="True")
    assert result.returncode == 0, result
    lines = result.stdout.splitlines()
    assert lines[0] == f"Quillbeam v{VERSION}"
    assert lines[1] == ""
    assert lines[lines.index("Enabled addons:") + 1] == "No addons available"
    assert any(line.startswith("Architecture: Linux ") for line in lines)
    assert lines[-1].startswith("Support: ")
    assert "Waiting until interrupted" not in result.stdout


@pytest.mark.parametrize("args,message", [
    (["share", "f", "--port", "80"], "Port 80 is out of valid range (1024-65535)"),
    (["f", "--port", "abc"], "Invalid port number: abc"),
    (["f", "--timeout", "-5"], "Timeout -5 cannot be negative"),
    (["f", "--max-downloads", "many"], "Invalid max downloads value: many"),
    (["--log-level", "loud", "f"],
     "Invalid log level 'loud'. Valid levels are: DEBUG, INFO, WARNING, ERROR, CRITICAL"),
    (["f", "--upload", "2 hours"], "2 hours"),
    (["f", "--pause", "half"], "half"),
    (["-o", "out.bin", "https://host/abc"], "-o"),
    (["download"], "URL"),
    (["f", "--no-such-option"], "--no-such-option"),
    (["f", "second", "third", "fourth"],
     "The following arguments were not expected: second third fourth"),
    (["download", "https://host/abc", "then", "more"],
     "The following arguments were not expected: then more"),
])
def test_parse_errors_exit_2_with_usage(home, args, message):
    result = run(home, *args, QBM_TEST_BLOCK_UNTIL_INTERRUPT="True")
    assert result.returncode == 2, result
    lines = result.stderr.splitlines()
    assert lines[0].startswith(USAGE_START), result.stderr
    assert lines[1].startswith("qbm: error: "), result.stderr
    assert message in lines[1]
    assert result.stdout == ""


@pytest.mark.parametrize("args,output", [
    (["f", "--upload"],
     "Error: --upload option requires Upload addon (addons/Upload)\n"
     "Install the Upload addon, or share in P2P mode without --upload\n"),
    (["f", "--pause", "150"],
     "Error: --pause requires --upload\nUse: --upload <duration> --pause <percentage>\n"),
    (["f", "--resume"], "Error: --resume flag can only be used with --upload\n"),
    (["f", "--auth-user", "ann"],
     "Error: --auth-user requires --auth-password\n"
     "Use --auth-password to enable authentication (username defaults to 'qbm' if not "
     "specified)\n"),
    (["--proxy", "ftp://user:secret@h:21", "f"], "Error: Invalid proxy format: ftp://***@h:21\n"),
])
def test_refused_combinations_exit_1(home, args, output):
    result = run(home, *args, QBM_TEST_BLOCK_UNTIL_INTERRUPT="True")
    assert result.returncode == 1, result
    assert result.stdout == output
    assert "secret" not in result.stdout + result.stderr


def test_env_file_rules(home):
    write_env_file(home, "\n".join([
        "# log through .env",
        "QBM_LOGGING_LEVEL=\"debug\"",
        "export QBM_E2E_EXPORTED=1",
        "QBM_E2E_PRESET=from-file",
        "missing equals sign",
        "",
    ]))
    result = run(home, "--cli", "--log-level", "INFO", QBM_E2E_PRESET="from-environment")
    assert result.returncode == 0, result
    out = result.stdout.splitlines()
    assert out[0] == "Loading .env file from: " + os.path.join(home, ".env")
    assert out[1] == "Warning: .env line 5: Invalid format (missing =): missing equals sign"
    # The quoted level and the exported name are set; the preset variable is neither changed
    # nor counted.
    assert out[2] == "Loaded 2 environment variables from .env"
    assert "Available commands" in result.stdout
    # The --log-level option wins over the variable the .env file set.
    assert "Logging level set to INFO" in result.stderr


def test_env_file_quotes_reach_the_program(home):
    write_env_file(home, "QBM_LOGGING_LEVEL='debug\n")
    result = run(home, "--cli", "share")
    assert result.returncode == 0, result
    assert "Loaded 1 environment variables from .env" in result.stdout
    # An unclosed quote stays part of the value.
    assert "Invalid logging level ''debug', using WARNING as default" in result.stderr

    write_env_file(home, "QBM_LOGGING_LEVEL=\"debug\"\n")
    result = run(home, "--cli", "share")
    assert "[INFO] CLI: Logging level set to debug" in result.stderr

    write_env_file(home, "export QBM_LOGGING_LEVEL=debug\n")
    result = run(home, "--cli", "share")
    assert "Loaded 1 environment variables from .env" in result.stdout
    assert "Logging level" not in result.stderr


def test_env_file_never_overrides_the_environment(home):
    write_env_file(home, "QBM_LOGGING_LEVEL=debug\nQBM_E2E_A=1\nQBM_E2E_B=2\n")
    result = run(home, "--cli", QBM_LOGGING_LEVEL="ERROR")
    assert "Loaded 2 environment variables from .env" in result.stdout
    assert "Logging level set to" not in result.stderr  # an info line, hidden at ERROR


def test_transfer_chunk_size_comes_from_the_environment_only(home):
    write_env_file(home, "TRANSFER_CHUNK_SIZE=not-a-number\n")
    result = run(home, "--cli")
    assert result.returncode == 0, result
    assert "Loaded 1 environment variables from .env" in result.stdout

    os.remove(os.path.join(home, ".env"))
    result = run(home, "--cli", TRANSFER_CHUNK_SIZE="not-a-number")
    assert result.returncode == 1, result
    # The whole standard report, its support and closing lines included.
    assert result.stdout.splitlines() == [
        "Oops, something went wrong: Invalid TRANSFER_CHUNK_SIZE 'not-a-number': must be a "
        "positive whole number of bytes",
        "Please try again or try later.",
        "",
        "If you still get the same problem, please contact us at https://quillbeam.org/forum.",
        "We will fix the problem as soon as possible.",
        "",
    ], result.stdout


class Running:
    """A qbm process whose standard output is read line by line on a thread."""

    def __init__(self, home, *args, **extra):
        self.process = subprocess.Popen([BIN, *args], cwd=home, env=clean_env(home, **extra),
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.output = OutputLines(self.process.stdout)
        self.seen = self.output.lines

    def wait_for_line(self, text):
        self.output.wait_for(lambda line: line == text, repr(text))

    def finish(self):
        code = self.process.wait(timeout=PROCESS_LIMIT_S)
        self.output.drain()
        self.process.stderr.close()
        return code

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def test_ctrl_c_unwinds_then_prints_the_exit_line_once(home):
    qbm = Running(home, "--cli", "report.pdf", QBM_TEST_BLOCK_UNTIL_INTERRUPT="True")
    try:
        qbm.wait_for_line("Waiting until interrupted")
        qbm.process.send_signal(signal.SIGINT)
        assert qbm.finish() == 0
    finally:
        qbm.kill()
    after = qbm.seen[qbm.seen.index("Waiting until interrupted") + 1:]
    assert after == ["Cleaning up...", "Clean-up finished", "", "Exiting on user request (Ctrl+C)..."]


def test_second_ctrl_c_during_slow_cleanup_exits_at_once(home):
    qbm = Running(home, "--cli", "report.pdf", QBM_TEST_BLOCK_UNTIL_INTERRUPT="True",
                  QBM_TEST_CLEANUP_DELAY_MS="600000")
    try:
        qbm.wait_for_line("Waiting until interrupted")
        qbm.process.send_signal(signal.SIGINT)
        qbm.wait_for_line("Cleaning up...")
        qbm.process.send_signal(signal.SIGINT)
        # The clean-up would take ten minutes; finishing within the process limit means the
        # second interrupt ended it.
        assert qbm.finish() == 0
    finally:
        qbm.kill()
    assert "Clean-up finished" not in qbm.seen
    assert "Exiting on user request (Ctrl+C)..." not in qbm.seen
