"""`qbm share` and `qbm download` end to end through qbm-relay over real TLS, with curl and unzip
as independent peers."""
import http.server
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import types
import zipfile

import pytest

from sharekit import Env, Share, curl, random_file, run_download
from qbmtest import BIN, LIMIT_S, free_port, stop, wait_for_port

STANDARD_CLOSING = "Oops, something went wrong: "


def read(path):
    return pathlib.Path(path).read_bytes()


def test_file_shared_through_relay_reaches_qbm_download_and_curl(tmp_path, env, relay, shares):
    src = random_file(tmp_path / "report data.bin", 3 * 1024 * 1024 + 17)
    out_json = tmp_path / "result.json"
    share = shares(env, src, "--json", str(out_json), "--max-downloads", "2")
    link = share.wait_link()
    assert link.startswith("https://") and f".tunnel.localhost:{relay.port}/" in link
    share.wait_for(lambda l: l.startswith("Sharing information saved to"), "result file")

    # The result file is written before serving starts, members in their fixed order.
    record = json.loads(out_json.read_text(), object_pairs_hook=list)
    assert [k for k, _ in record] == ["file", "file_size", "upload_mode", "tunnel_type", "link",
                                      "e2ee", "user"]
    values = dict(record)
    assert values["file"] == str(src)
    assert values["file_size"] == src.stat().st_size
    assert values["link"] == link and values["tunnel_type"] == "default"
    assert values["e2ee"] is False

    out_dir = tmp_path / "got"
    out_dir.mkdir()
    result = run_download(env, link, "--output", str(out_dir))
    assert result.returncode == 0, result.stdout + result.stderr
    assert f"Downloaded: {out_dir / 'report data.bin'}" in result.stdout
    assert read(out_dir / "report data.bin") == read(src)

    fetched = curl(env, relay, "-o", str(tmp_path / "curl.bin"), "-D", "-", link + "/download")
    assert fetched.returncode == 0, fetched.stderr
    assert read(tmp_path / "curl.bin") == read(src)

    # Two downloads reached the limit: the share ends by itself with status 0.
    assert share.finish() == 0, share.lines
    text = "\n".join(share.lines)
    assert text.index("Establishing tunnel connection...") < text.index(
        "Please share the link below") < text.index(link) < text.index(
        "Please keep the application running") < text.index("Sharing information saved to")
    assert "Exiting on user request" not in text


def test_folder_shared_as_zip_reaches_qbm_download_and_curl(tmp_path, env, relay, shares):
    folder = tmp_path / "album"
    (folder / "sub").mkdir(parents=True)
    random_file(folder / "a.bin", 700_000)
    (folder / "sub" / "notes.txt").write_text("héllo\n" * 1000, encoding="utf-8")
    (folder / "empty").mkdir()
    share = shares(env, folder, "--max-downloads", "2")
    link = share.wait_link()
    assert "📁 Sharing folder as ZIP - please keep folder contents unchanged during transfer" in \
        share.lines

    out_dir = tmp_path / "got"
    out_dir.mkdir()
    result = run_download(env, link, "--output", str(out_dir))
    assert result.returncode == 0, result.stdout + result.stderr
    fetched = curl(env, relay, "-o", str(tmp_path / "curl.zip"), link + "/download")
    assert fetched.returncode == 0, fetched.stderr
    assert read(out_dir / "album.zip") == read(tmp_path / "curl.zip")

    unpacked = tmp_path / "unpacked"
    check = subprocess.run(["unzip", "-q", str(out_dir / "album.zip"), "-d", str(unpacked)],
                           capture_output=True)
    assert check.returncode == 0, check.stderr
    root = unpacked / "album" if (unpacked / "album").is_dir() else unpacked
    assert read(root / "a.bin") == read(folder / "a.bin")
    assert read(root / "sub" / "notes.txt") == read(folder / "sub" / "notes.txt")
    assert share.finish() == 0, share.lines


def test_authentication_on_both_sides(tmp_path, env, relay, shares):
    src = random_file(tmp_path / "secret.bin", 100_000)
    share = shares(env, src, "--auth-user", "alice", "--auth-password", "pw-123",
                   "--max-downloads", "1")
    link = share.wait_link()
    share.wait_for(lambda l: l.startswith("Press Ctrl+C"), "announcement end")
    assert "Authentication enabled - Username: alice" in share.lines
    assert not any("pw-123" in line for line in share.lines)

    denied = curl(env, relay, "-o", "/dev/null", "-w", "%{http_code}", link + "/download")
    assert denied.stdout == b"401"
    out_dir = tmp_path / "got"
    out_dir.mkdir()
    refused = run_download(env, link, "--output", str(out_dir))
    assert refused.returncode == 1
    assert STANDARD_CLOSING + "Download failed:" in refused.stdout
    assert not (out_dir / "secret.bin").exists()

    wrong = run_download(env, link, "--output", str(out_dir), "--auth-user", "alice",
                         "--auth-password", "nope")
    assert wrong.returncode == 1

    ok = run_download(env, link, "--output", str(out_dir), "--auth-user", "alice",
                      "--auth-password", "pw-123")
    assert ok.returncode == 0, ok.stdout + ok.stderr
    assert read(out_dir / "secret.bin") == read(src)
    assert share.finish() == 0, share.lines


def test_timeout_ends_the_share_with_status_0(tmp_path, env, shares):
    src = random_file(tmp_path / "f.bin", 1000)
    share = shares(env, src, "--timeout", "2")
    share.wait_link()
    assert share.finish() == 0, share.lines
    assert not any("Exiting on user request" in line for line in share.lines)


def _grow_then_kill(env, link, out_dir, target, full):
    """Starts a download and SIGKILLs it once part of the file is written."""
    proc = subprocess.Popen([str(BIN / "qbm"), "--cli", "download", link, "--output",
                             str(out_dir)], env=env.vars, cwd=env.home,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    end = time.monotonic() + LIMIT_S
    try:
        while time.monotonic() < end and proc.poll() is None:
            if target.exists() and 0 < target.stat().st_size < full // 2:
                proc.send_signal(signal.SIGKILL)
                break
            time.sleep(0.002)
    finally:
        proc.wait()
    return proc.returncode


def test_resume_after_kill_overwrite_and_already_downloaded(tmp_path, env, relay, shares):
    size = 256 * 1024 * 1024
    src = random_file(tmp_path / "big.bin", size)
    share = shares(env, src)
    link = share.wait_link()
    out_dir = tmp_path / "got"
    out_dir.mkdir()
    target = out_dir / "big.bin"

    status = _grow_then_kill(env, link, out_dir, target, size)
    if status != -signal.SIGKILL:
        pytest.fail(f"download was not caught half way (status {status})")
    partial = target.stat().st_size
    assert 0 < partial < size

    resumed = run_download(env, link, "--output", str(out_dir), "--resume")
    assert resumed.returncode == 0, resumed.stdout + resumed.stderr
    # The partial bytes are kept and the rest is asked for with a Range: appending a whole
    # second body, or starting over, would not give identical bytes.
    assert re.search(r"Resuming (WebRTC )?download from ", resumed.stdout), resumed.stdout
    assert read(target) == read(src)

    # One body request for the killed download and one for the resumed one.
    def body_requests():
        return sum("Downloading by user" in line for line in share.lines)
    while body_requests() < 2:
        share.wait_for(lambda l: "Downloading by user" in l, "body request")

    # A complete file with --resume is kept without asking for the body again.
    again = run_download(env, link, "--output", str(out_dir), "--resume")
    assert again.returncode == 0, again.stdout
    assert "File already downloaded" in again.stdout + again.stderr
    assert read(target) == read(src)
    assert share.interrupt() == 0
    assert body_requests() == 2, share.lines


def test_existing_file_is_overwritten_without_resume(tmp_path, env, shares):
    src = random_file(tmp_path / "doc.bin", 2 * 1024 * 1024)
    share = shares(env, src, "--max-downloads", "1")
    link = share.wait_link()
    out_dir = tmp_path / "got"
    out_dir.mkdir()
    (out_dir / "doc.bin").write_bytes(read(src)[:1000] + b"garbage" * 100)
    result = run_download(env, link, "--output", str(out_dir))
    assert result.returncode == 0, result.stdout
    assert read(out_dir / "doc.bin") == read(src)
    assert share.finish() == 0


@pytest.fixture(params=["http", "webrtc"])
def transport_env(request):
    """The test's environment for one way of downloading: over HTTP through the relay, or peer to
    peer inside a private network namespace, entered before the relay starts."""
    if request.param == "webrtc":
        request.getfixturevalue("private_network")
        env = request.getfixturevalue("env")
        env.vars.update(WEBRTC_ICE_SERVERS="", QBM_LOGGING_LEVEL="DEBUG")
    else:
        env = request.getfixturevalue("env")
    env.transport = request.param
    return env


# What `qbm download` says on standard error about the way it took, by transport.
TRANSPORT_TRACE = {"http": "", "webrtc": "WebRTC download failed"}


def test_folder_changed_during_download(tmp_path, transport_env, shares):
    folder = tmp_path / "work"
    folder.mkdir()
    random_file(folder / "a.bin", 4 * 1024 * 1024)
    (folder / "b.txt").write_text("first version\n")
    share = shares(transport_env, folder)
    link = share.wait_link()
    # The share's layout was fixed when it started; b.txt now differs from it. Peer to peer, the
    # sender meets the change at b.txt, after a.bin has gone over the data channel.
    (folder / "b.txt").write_text("second, longer version of the file\n")
    out_dir = tmp_path / "got"
    out_dir.mkdir()
    result = run_download(transport_env, link, "--output", str(out_dir))
    assert result.returncode == 1, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert any(l.startswith(STANDARD_CLOSING) for l in lines), lines
    assert "The shared folder contents changed during the transfer." in lines, result.stdout
    assert "Please contact the person who shared the file and ask them to share it again." in lines
    assert "Both WebRTC and HTTP downloads failed" not in result.stdout
    assert TRANSPORT_TRACE[transport_env.transport] in result.stderr, result.stderr
    share.wait_for(lambda l: "TRANSFER ABORTED" in l, "abort line")
    share.wait_for(lambda l: l == "Please ensure the folder contents remain stable and try "
                   "sharing again.", "abort advice")
    assert not any(l.startswith("Finish transfer ") for l in share.lines), share.lines


class _Plain(http.server.BaseHTTPRequestHandler):
    body = os.urandom(50_000)

    def _head(self):
        self.send_response(200)
        if self.path == "/evil":
            self.send_header("Content-Disposition", 'attachment; filename="../../x.txt"')
        self.send_header("Content-Length", str(len(self.body)))
        self.end_headers()

    def do_GET(self):
        self._head()
        self.wfile.write(self.body)

    def do_HEAD(self):
        self._head()

    def log_message(self, *args):
        pass


@pytest.fixture
def plain_server():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Plain)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    thread.join()


def test_generic_urls_invalid_links_and_unsafe_names(tmp_path, env, plain_server):
    out_dir = tmp_path / "deep" / "got"
    out_dir.mkdir(parents=True)
    for path, saved in [("/files/plain.dat", "plain.dat"), ("/evil", "x.txt")]:
        result = run_download(env, plain_server + path, "--output", str(out_dir))
        assert result.returncode == 0, result.stdout + result.stderr
        assert read(out_dir / saved) == _Plain.body
    assert not (tmp_path / "x.txt").exists() and not (tmp_path / "deep" / "x.txt").exists()

    bad = run_download(env, "tunnel.localhost/abc", "--output", str(out_dir))
    assert bad.returncode == 1
    assert "Invalid download URL: " in bad.stdout


def test_ctrl_c_during_share_stops_the_tunnel(tmp_path, env, relay, shares):
    src = random_file(tmp_path / "f.bin", 1000)
    share = shares(env, src)
    link = share.wait_link()
    assert curl(env, relay, "-o", "/dev/null", "-w", "%{http_code}", link).stdout == b"200"
    assert share.interrupt() == 0, share.lines
    assert share.lines.count("Exiting on user request (Ctrl+C)...") == 1, share.lines
    # The relay no longer forwards this link.
    after = curl(env, relay, "-o", "/dev/null", "-w", "%{http_code}", "-m", "20", link)
    assert after.stdout != b"200"


def test_ctrl_c_during_download_keeps_partial_file(tmp_path, env, shares):
    size = 256 * 1024 * 1024
    src = random_file(tmp_path / "big.bin", size)
    share = shares(env, src)
    link = share.wait_link()
    out_dir = tmp_path / "got"
    out_dir.mkdir()
    target = out_dir / "big.bin"
    proc = subprocess.Popen([str(BIN / "qbm"), "--cli", "download", link, "--output",
                             str(out_dir)], env=env.vars, cwd=env.home,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    end = time.monotonic() + LIMIT_S
    while time.monotonic() < end and proc.poll() is None:
        if target.exists() and 0 < target.stat().st_size < size // 2:
            proc.send_signal(signal.SIGINT)
            break
        time.sleep(0.002)
    out, _ = proc.communicate(timeout=LIMIT_S)
    assert proc.returncode == 0, out
    assert "Exiting on user request (Ctrl+C)..." in out
    partial = target.stat().st_size
    assert 0 < partial < size
    resumed = run_download(env, link, "--output", str(out_dir), "--resume")
    assert resumed.returncode == 0, resumed.stdout
    assert read(target) == read(src)


def test_relay_down_fails_to_connect(tmp_path):
    port = free_port()  # nothing listens here
    env = Env(tmp_path, port, tmp_path / "no-ca.pem")
    src = random_file(tmp_path / "f.bin", 10)
    result = subprocess.run([str(BIN / "qbm"), "--cli", "share", str(src)], env=env.vars,
                            cwd=env.home, capture_output=True, text=True, timeout=LIMIT_S)
    assert result.returncode == 1, result.stdout
    lines = result.stdout.splitlines()
    assert "Oops, something went wrong: Failed to connect server" in lines, lines
    assert "Please try again or try later." in lines
    assert not any(l.startswith("https://") for l in lines)


class _SilentTunnelServer:
    """A tunnel server that accepts connections and never answers, so the share's tunnel set-up
    stays blocked on it until the share is interrupted."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.accepted = threading.Event()
        self._held = []
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self._held.append(conn)
            self.accepted.set()

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)  # wakes the blocked accept
        self.sock.close()
        self._thread.join(timeout=10)
        for conn in self._held:
            conn.close()


# Ctrl+C before the link is out: while the tunnel is being set up (the tunnel server holds the
# first request), and while a large folder is scanned (a test hook stands in for the long scan,
# which runs while the tunnel comes up).
@pytest.mark.parametrize("stage", ["tunnel set-up", "folder scan"])
def test_ctrl_c_before_the_link_ends_the_share_with_status_0(stage, tmp_path):
    silent = _SilentTunnelServer()
    try:
        env = Env(tmp_path, silent.port, pathlib.Path("/etc/ssl/certs/ca-certificates.crt"))
        folder = tmp_path / "folder"
        folder.mkdir()
        random_file(folder / "a.bin", 1000)
        if stage == "folder scan":
            env.vars["QBM_TEST_SLOW_SCAN_UNTIL_INTERRUPT"] = "True"
        share = Share(env, folder)
        try:
            if stage == "tunnel set-up":
                share.wait_for(lambda l: l.startswith("Establishing tunnel connection"), stage)
                assert silent.accepted.wait(LIMIT_S), share.lines
            else:
                share.wait_for(lambda l: l == "Scanning folder", stage)
                assert silent.accepted.wait(LIMIT_S), share.lines  # set up during the scan
            status = share.interrupt()
        finally:
            share.close()
        assert status == 0, share.lines + [share.stderr]
        assert share.lines.count("Exiting on user request (Ctrl+C)...") == 1, share.lines
        assert not any(STANDARD_CLOSING in l for l in share.lines), share.lines
        assert not any(l.startswith("https://") for l in share.lines), share.lines
    finally:
        silent.close()


def _unreadable_file(top):
    random_file(top / "private.bin", 1000).chmod(0o600)
    return top / "private.bin"


def _unreadable_folder(top):
    (top / "private").mkdir(mode=0o700)
    random_file(top / "private" / "a.bin", 1000)
    return top / "private"


def _folder_with_unreadable_file(top):
    (top / "album" / "sub").mkdir(parents=True, mode=0o755)
    random_file(top / "album" / "open.bin", 1000).chmod(0o644)
    random_file(top / "album" / "sub" / "private.bin", 1000).chmod(0o600)
    return top / "album"


def _folder_with_unreadable_subfolder(top):
    (top / "album" / "locked").mkdir(parents=True)
    (top / "album").chmod(0o755)
    (top / "album" / "locked").chmod(0o700)
    random_file(top / "album" / "locked" / "a.bin", 1000)
    return top / "album"


@pytest.mark.parametrize("make_item", [_unreadable_file, _unreadable_folder,
                                       _folder_with_unreadable_file,
                                       _folder_with_unreadable_subfolder])
def test_item_the_user_cannot_read_fails_silently_before_the_tunnel(make_item, tmp_path, env,
                                                                    relay):
    # Permission bits do not stop root: the share runs as "nobody" on items owned by root.
    world = pathlib.Path(tempfile.mkdtemp(prefix="qbm-perm-", dir="/tmp"))
    try:
        world.chmod(0o755)
        home = world / "home"
        home.mkdir(mode=0o777)
        home.chmod(0o777)
        ca = world / "ca.pem"
        ca.write_bytes(relay.ca.read_bytes())
        ca.chmod(0o644)
        items = world / "items"
        items.mkdir()
        items.chmod(0o755)
        vars = dict(env.vars, HOME=str(home), QBM_STORAGE_LOCATION=str(home), SSL_CERT_FILE=str(ca))
        as_nobody = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]

        # The same user and set-up can share a readable item (the tunnel is reachable).
        readable = random_file(items / "open.bin", 1000)
        readable.chmod(0o644)
        control = subprocess.Popen([*as_nobody, str(BIN / "qbm"), "--cli", "share", str(readable)],
                                   cwd=home, env=vars, stdout=subprocess.PIPE, text=True)
        try:
            assert any(line.startswith("https://") for line in control.stdout)
        finally:
            control.send_signal(signal.SIGINT)
            control.wait(timeout=LIMIT_S)
            control.stdout.close()

        item = make_item(items)
        proc = subprocess.run([*as_nobody, str(BIN / "qbm"), "--cli", "share", str(item)],
                              cwd=home, env=vars, capture_output=True, text=True, timeout=LIMIT_S)
        assert proc.returncode == 1, proc.stdout + proc.stderr
        assert "https://" not in proc.stdout
        if make_item is _unreadable_file:  # a folder's walk runs while the tunnel comes up
            assert "Establishing tunnel" not in proc.stdout
        assert "Oops" not in proc.stdout and "Downloading" not in proc.stdout
    finally:
        shutil.rmtree(world)


def test_limit_waits_for_a_slow_recipient_and_ignores_an_aborted_one(tmp_path, env, relay, shares):
    src = random_file(tmp_path / "big.bin", 12 * 1024 * 1024)
    share = shares(env, src, "--max-downloads", "1")
    link = share.wait_link()

    # A recipient that gives up after the headers has not downloaded the item.
    aborted = curl(env, relay, "-o", str(tmp_path / "aborted.bin"), "--max-filesize", "1000",
                   link + "/download")
    assert aborted.returncode == 63, aborted.stderr
    share.wait_for(lambda l: "Connection disconnected" in l or "User closes" in l, "abort noticed")
    assert share.proc.poll() is None

    # A slow line: most of the item is still on its way through the tunnel when the share has
    # handed over its last byte; the tunnel stays until the recipient has all of it.
    slow = curl(env, relay, "--limit-rate", "512K", "-o", str(tmp_path / "slow.bin"),
                link + "/download")
    assert slow.returncode == 0, slow.stderr
    assert read(tmp_path / "slow.bin") == read(src)
    assert share.finish() == 0, share.lines
    assert share.lines.count("Maximum downloads (1) reached. Shutting down server.") == 1


@pytest.mark.parametrize("replaced", [False, True], ids=["unchanged", "replaced"])
def test_resume_after_the_share_restarts_continues_only_the_same_item(tmp_path, env, relay, shares,
                                                                      replaced):
    size = 192 * 1024 * 1024
    src = random_file(tmp_path / "big.bin", size)
    share = shares(env, src)
    link = share.wait_link()
    out_dir = tmp_path / "got"
    out_dir.mkdir()
    target = out_dir / "big.bin"
    status = _grow_then_kill(env, link, out_dir, target, size)
    if status != -signal.SIGKILL:
        pytest.fail(f"download was not caught half way (status {status})")
    assert share.interrupt() == 0

    if replaced:
        # Another item of the same name and size, even with the old time stamp.
        stamp = src.stat()
        random_file(tmp_path / "other.bin", size)
        os.replace(tmp_path / "other.bin", src)
        os.utime(src, ns=(stamp.st_atime_ns, stamp.st_mtime_ns))
    again = shares(env, src)
    new_link = again.wait_link()

    resumed = run_download(env, new_link, "--output", str(out_dir), "--resume")
    assert resumed.returncode == 0, resumed.stdout + resumed.stderr
    assert read(target) == read(src)
    changed = "The remote item changed since the partial download: starting over"
    if replaced:
        assert changed in resumed.stdout, resumed.stdout
    else:
        assert changed not in resumed.stdout, resumed.stdout
        assert "Resuming download from" in resumed.stdout, resumed.stdout
    assert not list(out_dir.glob(".*qbm-resume*")), "the resume record outlives the download"
    assert again.interrupt() == 0


def with_vars(env, **extra):
    """The test's environment with a few variables added for one process."""
    return types.SimpleNamespace(home=env.home, vars={**env.vars, **extra})


def _deflated_folder(tmp_path):
    folder = tmp_path / "album"
    (folder / "sub").mkdir(parents=True)
    random_file(folder / "a.bin", 900_000)
    (folder / "sub" / "notes.txt").write_text("héllo\n" * 20000, encoding="utf-8")
    return folder


def _check_archive(path, folder):
    with zipfile.ZipFile(path) as z:
        assert z.testzip() is None
        members = {n.split("/", 1)[1]: n for n in z.namelist() if "/" in n}
        assert z.read(members["a.bin"]) == read(folder / "a.bin")
        assert z.read(members["sub/notes.txt"]) == read(folder / "sub" / "notes.txt")


def test_folder_of_unknown_size_downloads_and_a_partial_archive_starts_over(tmp_path, env, shares):
    folder = _deflated_folder(tmp_path)
    share = shares(with_vars(env, READER_FOLDER_COMPRESSION="deflate"), folder)
    link = share.wait_link()
    out_dir = tmp_path / "got"
    out_dir.mkdir()

    fresh = run_download(env, link, "--output", str(out_dir))
    assert fresh.returncode == 0, fresh.stdout + fresh.stderr
    _check_archive(out_dir / "album.zip", folder)

    # A cut archive cannot be continued where nothing can be asked for from a byte on.
    whole = read(out_dir / "album.zip")
    (out_dir / "album.zip").write_bytes(whole[: len(whole) // 2])
    resumed = run_download(env, link, "--output", str(out_dir), "--resume")
    assert resumed.returncode == 0, resumed.stdout + resumed.stderr
    assert "File already downloaded" not in resumed.stdout + resumed.stderr
    assert "starting over" in resumed.stdout, resumed.stdout
    _check_archive(out_dir / "album.zip", folder)
    assert share.interrupt() == 0


def test_resume_of_a_file_larger_than_the_item_is_a_mismatch(tmp_path, env, shares):
    src = random_file(tmp_path / "doc.bin", 100_000)
    share = shares(env, src)
    link = share.wait_link()
    out_dir = tmp_path / "got"
    out_dir.mkdir()
    bigger = read(src) + b"tail of something else"
    (out_dir / "doc.bin").write_bytes(bigger)
    result = run_download(env, link, "--output", str(out_dir), "--resume")
    assert result.returncode == 1, result.stdout + result.stderr
    assert "is larger than the remote item (100022 > 100000 bytes)" in result.stdout, result.stdout
    assert "File already downloaded" not in result.stdout + result.stderr
    assert read(out_dir / "doc.bin") == bigger
    assert share.interrupt() == 0


def test_links_as_a_browser_shows_them_and_protected_links(tmp_path, env, shares):
    src = random_file(tmp_path / "doc.bin", 300_000)
    share = shares(env, src, "--auth-user", "alice", "--auth-password", "s3cret")
    link = share.wait_link()
    out_dir = tmp_path / "got"
    out_dir.mkdir()
    bare = run_download(env, link, "--output", str(out_dir))
    assert bare.returncode == 1
    assert "This link needs a password: give it with --auth-user and --auth-password" in \
        bare.stdout, bare.stdout
    assert "Invalid download URL" not in bare.stdout
    wrong = run_download(env, link, "--output", str(out_dir), "--auth-user", "alice",
                         "--auth-password", "guess")
    assert wrong.returncode == 1
    assert "The link's user name or password was not accepted" in wrong.stdout, wrong.stdout

    for suffix in ("/download", "/download/"):
        result = run_download(env, link.rstrip("/") + suffix, "--output", str(out_dir),
                              "--auth-user", "alice", "--auth-password", "s3cret")
        assert result.returncode == 0, (suffix, result.stdout + result.stderr)
        assert read(out_dir / "doc.bin") == read(src)
    assert share.interrupt() == 0


class RestartableRelay:
    """qbm-relay on a fixed port that can be stopped and started again with the same CA and
    options, as an operator restarting it would."""

    def __init__(self, tmp, extra=()):
        self.port = free_port()
        self.ca_dir = tmp / "relay-ca"
        self.ca = self.ca_dir / "ca.pem"
        self.tmp = tmp
        self.extra = list(extra)
        self.runs = 0
        self.proc = None
        self.start()

    def start(self):
        self.runs += 1
        self.log = open(self.tmp / f"relay-{self.runs}.log", "w")
        self.proc = subprocess.Popen(
            [str(BIN / "qbm-relay"), "--domain", f"tunnel.localhost:{self.port}", "--dev-ca",
             str(self.ca_dir), *self.extra], stdout=subprocess.DEVNULL, stderr=self.log)
        wait_for_port(self.port, self.proc)

    def stop(self):
        stop(self.proc)
        self.log.close()


@pytest.mark.parametrize("state_file", [True, False], ids=["state-file", "no-state"])
def test_relay_restart_under_a_running_share(tmp_path, shares, state_file):
    # With its ledger kept in a state file, the restarted relay gives the share its old port
    # back and the link announced keeps working. Without one, it cannot know that port was this
    # share's: the share gets a new one and announces the new link, in its output and in the
    # result file.
    extra = ["--state-file", str(tmp_path / "ports.json")] if state_file else []
    relay = RestartableRelay(tmp_path, extra)
    try:
        env = Env(tmp_path, relay.port, relay.ca)
        src = random_file(tmp_path / "f.bin", 100_000)
        out_json = tmp_path / "result.json"
        share = shares(env, src, "--json", str(out_json))
        link = share.wait_link()
        share.wait_for(lambda l: l.startswith("Sharing information saved to"), "result file")

        relay.stop()
        lost = share.wait_for(lambda l: l.startswith("Tunnel connection lost"), "lost line")
        assert lost.endswith("reconnecting..."), lost
        relay.start()

        restored = share.wait_for(lambda l: l.startswith("Tunnel connection restored"),
                                  "restored line")
        if state_file:
            assert restored == "Tunnel connection restored; the link above still works."
            current = link
        else:
            assert "the previous link no longer works" in restored, restored
            current = share.wait_for(lambda l: l.startswith("https://"), "new link")
            assert current != link and current.endswith(link.rsplit("/", 1)[1])
            share.wait_for(lambda l: l == f"Sharing information saved to {out_json}",
                           "rewritten result file")
            old = curl(env, relay, "-o", "/dev/null", "-w", "%{http_code}", link)
            assert old.stdout == b"404"
        assert json.loads(out_json.read_text())["link"] == current
        got = curl(env, relay, "-o", str(tmp_path / "got.bin"), current + "/download")
        assert got.returncode == 0, got.stderr
        assert read(tmp_path / "got.bin") == read(src)
        assert share.proc.poll() is None
    finally:
        relay.stop()
