"""What `qbm` tells its user: the cause line in front of the standard error report of a failed
download (table), the password asked for on a terminal or read from QBM_AUTH_PASSWORD, the
receiver's progress bar, the real file name for `curl -OJ`, and help and version in a build
without every add-on. Real shares through our relay, loopback only."""
import os
import pty
import re
import select
import subprocess
import time

import pytest

from qbmtest import BIN, LIMIT_S, free_port
from sharekit import DOMAIN, curl, random_file, run_download

OOPS = "Oops, something went wrong: Download failed: "
REPORT_TAIL = ["Please try again or try later.", ""]


def read(path):
    return path.read_bytes()


def cause_before_report(stdout):
    """The line printed right before the standard report (whose lines are all checked)."""
    lines = stdout.splitlines()
    starts = [i for i, line in enumerate(lines) if line.startswith(OOPS)]
    assert len(starts) == 1, stdout
    i = starts[0]
    assert i > 0, stdout
    assert lines[i + 1:i + 3] == REPORT_TAIL, stdout
    assert lines[i + 3].startswith("If you still get the same problem, please contact us at")
    assert lines[i + 4] == "We will fix the problem as soon as possible."
    return lines[i - 1]


def ended_share_link(env, shares, tmp_path):
    share = shares(env, random_file(tmp_path / "gone.bin", 1000))
    link = share.wait_link()
    assert share.interrupt() == 0
    return link


def wrong_uid_link(env, shares, tmp_path):
    share = shares(env, random_file(tmp_path / "here.bin", 1000))
    return share.wait_link().rstrip("/").rsplit("/", 1)[0] + "/no-such-share"


def unreachable_relay_link(env, shares, tmp_path):
    return f"https://12345.{DOMAIN}:{free_port()}/abc"


def protected_link(env, shares, tmp_path):
    share = shares(env, random_file(tmp_path / "locked.bin", 1000),
                   "--auth-user", "alice", "--auth-password", "s3cret-pw")
    return share.wait_link()


def open_link(env, shares, tmp_path):
    return shares(env, random_file(tmp_path / "item.bin", 300_000)).wait_link()


# (case, link maker, extra arguments (TMP stands for the test's directory), cause line; a
# trailing "*" means the line goes on with the system's own words).
CASES = [
    ("password needed", protected_link, [],
     "This share needs a password: give it with --auth-password, or set QBM_AUTH_PASSWORD."),
    ("password wrong", protected_link, ["--auth-user", "alice", "--auth-password", "guess"],
     "The password was not accepted for this share."),
    ("share ended", ended_share_link, [],
     "Nothing is shared at this link on {host}: the share has ended, or the link is wrong."),
    ("wrong link", wrong_uid_link, [],
     "Nothing is shared at this link on {host}: the share has ended, or the link is wrong."),
    ("relay unreachable", unreachable_relay_link, [], "Cannot reach {host}: *"),
    ("disk full", open_link, ["--output", "SMALL/item.bin"],
     "Cannot write SMALL/item.bin: No space left on device"),
    ("folder missing", open_link, ["--output", "TMP/missing/dir/item.bin"],
     "Cannot write TMP/missing/dir/item.bin: No such file or directory"),
]


@pytest.mark.parametrize("name,make_link,extra,expected", CASES, ids=[c[0] for c in CASES])
def test_failed_download_names_its_cause_before_the_report(tmp_path, env, shares, name,
                                                          make_link, extra, expected):
    link = make_link(env, shares, tmp_path)
    host = link.split("://", 1)[1].split("/", 1)[0]
    small = tmp_path / "small"  # a 64 KiB file system, mounted for the download only
    places = {"TMP": str(tmp_path), "SMALL": str(small)}
    command = [str(BIN / "qbm"), "--cli", "download", link,
               *(replace_all(arg, places) for arg in extra)]
    if any("SMALL" in arg for arg in extra):
        if os.geteuid() != 0:
            pytest.skip("a small file system of its own needs a private mount namespace (root)")
        small.mkdir()
        command = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                   'mount -t tmpfs -o size=64k none "$0" && exec "$@"', str(small), *command]
    result = subprocess.run(command, cwd=tmp_path, env=env.vars, capture_output=True, text=True,
                            timeout=LIMIT_S)
    assert result.returncode == 1, result.stdout + result.stderr
    cause = cause_before_report(result.stdout)
    expected = replace_all(expected.replace("{host}", host), places)
    if expected.endswith("*"):
        assert cause.startswith(expected[:-1]) and len(cause) > len(expected), cause
    else:
        assert cause == expected, result.stdout
    assert "s3cret-pw" not in result.stdout + result.stderr


def replace_all(text, places):
    for word, path in places.items():
        text = text.replace(word, path)
    return text


def run_on_terminal(env, args, answer):
    """Runs `qbm` with a pseudo-terminal as its standard input and output; types `answer` at the
    password prompt. Answers (exit status, everything the terminal showed)."""
    master, slave = pty.openpty()
    proc = subprocess.Popen([str(BIN / "qbm"), "--cli", *args], cwd=env.home, env=env.vars,
                            stdin=slave, stdout=slave, stderr=slave, close_fds=True)
    os.close(slave)
    shown = b""
    answered = False
    end = time.monotonic() + LIMIT_S
    try:
        while time.monotonic() < end:
            ready, _, _ = select.select([master], [], [], 0.5)
            if ready:
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # the program closed the terminal
                    break
                if not chunk:
                    break
                shown += chunk
            if not answered and b"Password: " in shown:
                os.write(master, answer.encode() + b"\n")
                answered = True
            if proc.poll() is not None and not ready:
                break
        return proc.wait(timeout=LIMIT_S), shown.decode("utf-8", "replace")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)


def test_terminal_asks_for_the_password_without_echo(tmp_path, env, shares):
    src = random_file(tmp_path / "locked.bin", 200_000)
    share = shares(env, src, "--auth-password", "typed-secret", "--max-downloads", "1")
    link = share.wait_link()
    out = tmp_path / "got"
    out.mkdir()
    status, shown = run_on_terminal(env, ["download", link, "--output", str(out)], "typed-secret")
    assert status == 0, shown
    assert "This share needs a password." in shown and "Password: " in shown, shown
    assert "typed-secret" not in shown  # not echoed
    assert read(out / "locked.bin") == read(src)
    assert share.finish() == 0, share.lines


def test_password_from_the_environment_stays_out_of_the_process_list(tmp_path, env, relay,
                                                                     shares):
    src = random_file(tmp_path / "env.bin", 150_000)
    env.vars["QBM_AUTH_PASSWORD"] = "from-env-pw"
    share = shares(env, src, "--max-downloads", "1")
    link = share.wait_link()
    with open(f"/proc/{share.proc.pid}/cmdline", "rb") as f:
        assert b"from-env-pw" not in f.read()
    denied = curl(env, relay, "-o", "/dev/null", "-w", "%{http_code}", link + "/download")
    assert denied.stdout == b"401"
    out = tmp_path / "got"
    out.mkdir()
    result = run_download(env, link, "--output", str(out))  # the same variable, read again
    assert result.returncode == 0, result.stdout + result.stderr
    assert read(out / "env.bin") == read(src)
    assert share.finish() == 0, share.lines


BAR = re.compile(r"^(?P<label>[^:]+): +(?P<percent>\d+)%\|")


def moving_bar_lines(stderr):
    """The receiver's bar as drawn once bytes moved (label, line); in place on a terminal, line
    by line elsewhere."""
    drawn = [part for line in stderr.splitlines() for part in line.split("\r")]
    matches = [(BAR.match(part), part) for part in drawn]
    return [(m["label"], part) for m, part in matches if m and int(m["percent"]) > 0]


def test_receiver_bar_shows_speed_and_webrtc_turned_off_is_not_unsupported(tmp_path, env,
                                                                            shares):
    src = random_file(tmp_path / "bar.bin", 3 * 1024 * 1024)
    share = shares(env, src, "--max-downloads", "1")
    link = share.wait_link()
    out = tmp_path / "got"
    out.mkdir()
    result = run_download(env, link, "--output", str(out))
    assert result.returncode == 0, result.stdout + result.stderr
    assert env.vars["DISABLE_WEBRTC"] == "True"
    assert "WebRTC turned off (DISABLE_WEBRTC), using HTTP download..." in result.stdout
    assert "WebRTC not supported" not in result.stdout + result.stderr
    moving = moving_bar_lines(result.stderr)
    assert moving, result.stderr
    assert {label for label, _ in moving} == {"Downloading"}, moving
    final = moving[-1][1]
    assert final.startswith("Downloading: 100%|"), final
    assert re.search(r"\| 3M/3M \[[0-9:]+<[0-9:]+, [0-9.]+[KMG]?(/sec| Bytes/sec)\]", final), final


@pytest.mark.parametrize("args,present,absent", [
    (["share", "--help"],
     ["--upload",
      "Password for HTTP Basic Authentication (enables auth protection). Or set "
      "QBM_AUTH_PASSWORD"], ["[not available: the Upload add-on is not loaded]"]),
    (["download", "--help"], ["QBM_AUTH_PASSWORD"], ["[not available"]),
    (["--version"],
     ["  API          [OK] Loaded", "  Features     [OK] Loaded",
      "  Upload       [OK] Loaded"], ["[FAIL]"]),
], ids=["share help", "download help", "version"])
def test_help_and_version_say_what_works(env, args, present, absent):
    # Every add-on enabled: the display shows the ones this build has and the ones it lacks. A
    # request that tried to leave the machine would meet a dead loopback proxy.
    vars_ = dict(env.vars, DISABLE_ADDONS="", HTTP_PROXY="http://127.0.0.1:9",
                 HTTPS_PROXY="http://127.0.0.1:9")
    result = subprocess.run([str(BIN / "qbm"), "--cli", *args], cwd=env.home, env=vars_,
                            capture_output=True, text=True, timeout=LIMIT_S)
    assert result.returncode == 0, result.stdout + result.stderr
    text = " ".join(result.stdout.split())  # help wraps long texts
    for word in present:
        assert " ".join(word.split()) in text, (word, result.stdout)
    for word in absent:
        assert word not in result.stdout, (word, result.stdout)
