"""`qbm download` over HTTP: link recognition, resume, generic URLs, hostile names and failures.

The main path runs against our own sharing server (qbm-serve-test); the odd cases against small
Python servers that answer exactly what each case needs.
"""

import http.server
import os
import subprocess
import sys
import threading

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "server"))
import serverkit  # noqa: E402
from qbmtest import sha256_file  # noqa: E402

BIN_DIR = os.environ.get("QBM_BIN_DIR", "")
QBM = os.path.join(BIN_DIR, "qbm")


def run_download(tmp_path, url, *args, env=None, timeout=120):
    full_env = dict(os.environ)
    full_env["HOME"] = str(tmp_path / "home")
    full_env["QBM_STORAGE_LOCATION"] = str(tmp_path)
    full_env.pop("DISABLE_WEBRTC", None)
    full_env.update(env or {})
    return subprocess.run([QBM, "--cli", "download", url, *args], capture_output=True, text=True,
                          env=full_env, timeout=timeout, cwd=tmp_path)


@pytest.fixture
def payload(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    path = src / "payload.bin"
    path.write_bytes(os.urandom(3 * 1024 * 1024 + 123))
    return path


@pytest.fixture
def share(payload):
    server = serverkit.ServerProcess(payload)
    yield server
    server.stop()


def test_share_link_downloads_identical_bytes_after_failed_peer_attempt(tmp_path, share, payload):
    out = tmp_path / "out"
    out.mkdir()
    result = run_download(tmp_path, share.url(f"/{share.uid}"), "--output", str(out))
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Attempting WebRTC download..." in result.stdout
    assert f"Downloaded: {out / 'payload.bin'}" in result.stdout
    assert sha256_file(out / "payload.bin") == sha256_file(payload)


def test_resume_continues_overwrite_restarts_and_complete_file_is_kept(tmp_path, share, payload):
    target = tmp_path / "partial.bin"
    data = payload.read_bytes()
    env = {"DISABLE_WEBRTC": "True"}

    target.write_bytes(data[: len(data) // 2])
    result = run_download(tmp_path, share.url(f"/{share.uid}"), "-o", str(target), "--resume", env=env)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Resuming download from" in result.stdout
    assert target.read_bytes() == data

    result = run_download(tmp_path, share.url(f"/{share.uid}"), "-o", str(target), "--resume", env=env)
    assert result.returncode == 0
    # the progress bar (standard error) carries the status text
    assert "File already downloaded" in result.stdout + result.stderr

    target.write_bytes(b"stale bytes that must disappear")
    result = run_download(tmp_path, share.url(f"/{share.uid}"), "-o", str(target), env=env)
    assert result.returncode == 0
    assert target.read_bytes() == data


class ScriptedHandler(http.server.BaseHTTPRequestHandler):
    """Answers from the server's `routes`: path -> (status, headers, body)."""

    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _answer(self, with_body):
        self.server.requests.append((self.command, self.path, dict(self.headers)))
        route = self.server.routes.get(self.path.split("?")[0])
        if route is None:
            status, headers, body = 404, {}, b"missing"
        else:
            answer = route(self) if callable(route) else route
            if answer is None:  # the route wrote its own answer
                self.close_connection = True
                return
            status, headers, body = answer
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", headers.get("Content-Length", str(len(body))))
        self.send_header("Connection", "close")
        self.end_headers()
        if with_body:
            self.wfile.write(body)
        self.close_connection = True

    def do_HEAD(self):
        self._answer(False)

    def do_GET(self):
        self._answer(True)


@pytest.fixture
def scripted():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ScriptedHandler)
    server.routes = {}
    server.requests = []
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()


def base_of(server):
    return f"http://127.0.0.1:{server.server_address[1]}"


def test_generic_url_is_fetched_like_a_plain_fetcher(tmp_path, scripted):
    body = os.urandom(100_000)
    scripted.routes["/files/report%20v2.pdf"] = (200, {}, body)
    result = run_download(tmp_path, base_of(scripted) + "/files/report%20v2.pdf?sig=1")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "This is not a Quillbeam URL" in result.stdout
    assert (tmp_path / "report v2.pdf").read_bytes() == body
    # no peer-to-peer signalling against a server that is not ours
    assert not any("/offer" in path for _, path, _ in scripted.requests)


@pytest.mark.parametrize("disposition, saved", [
    ('attachment; filename="../../x.txt"', "x.txt"),
    ("attachment; filename*=UTF-8''..%2F..%2Fetc%2Fpasswd", "passwd"),
    ('attachment; filename=".."', "download.bin"),
])
def test_server_supplied_names_stay_inside_the_output_directory(tmp_path, scripted, disposition, saved):
    body = b"hostile name\n"
    headers = {"QBM-Mode": "HTTP", "Content-Disposition": disposition}
    scripted.routes["/uid1"] = (200, headers, b"")
    scripted.routes["/uid1/download"] = (200, headers, body)
    scripted.routes["/uid1/status"] = (200, {"Content-Type": "application/json"}, b"{}")
    out = tmp_path / "out"
    out.mkdir()
    result = run_download(tmp_path, base_of(scripted) + "/uid1", "-o", str(out))
    assert result.returncode == 0, result.stdout + result.stderr
    assert "WebRTC not supported, using HTTP download..." in result.stdout
    assert (out / saved).read_bytes() == body
    assert sorted(os.listdir(out)) == [saved]


def test_share_recognised_only_by_its_download_route(tmp_path, scripted):
    body = os.urandom(5000)
    scripted.routes["/uid2"] = (200, {}, b"<html>")
    scripted.routes["/uid2/download"] = (200, {"QBM-Mode": "HTTP",
                                               "Content-Disposition": "attachment; filename=a.bin"}, body)
    result = run_download(tmp_path, base_of(scripted) + "/uid2")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "This is not a Quillbeam URL" not in result.stdout
    assert (tmp_path / "a.bin").read_bytes() == body


def test_resume_refused_by_a_server_without_ranges_keeps_the_partial_file(tmp_path, scripted):
    body = os.urandom(10_000)
    headers = {"QBM-Mode": "HTTP", "Content-Disposition": "attachment; filename=r.bin"}
    scripted.routes["/uid3"] = (200, headers, b"")
    scripted.routes["/uid3/download"] = (200, headers, body)  # ignores Range: answers 200
    partial = tmp_path / "r.bin"
    partial.write_bytes(body[:4000])
    result = run_download(tmp_path, base_of(scripted) + "/uid3", "--resume")
    assert result.returncode == 1
    assert "HTTP download failed: Server does not support resume" in result.stdout
    assert partial.read_bytes() == body[:4000]


def test_short_body_is_reported_incomplete(tmp_path, scripted):
    headers = {"QBM-Mode": "HTTP", "Content-Disposition": "attachment; filename=s.bin",
               "QBM-FileSize": "999"}
    scripted.routes["/uid4"] = (200, headers, b"")
    scripted.routes["/uid4/download"] = lambda h: (
        200, headers if h.command == "GET" else {**headers, "Content-Length": "999"}, b"x" * 10)
    result = run_download(tmp_path, base_of(scripted) + "/uid4")
    assert result.returncode == 1
    assert "Download incomplete: 10 != 999 bytes" in result.stdout


def test_failed_peer_attempt_and_failed_http_are_both_reported(tmp_path, scripted):
    # The offer is refused before any peer connection exists, so nothing leaves loopback.
    headers = {"QBM-Mode": "P2P", "Content-Disposition": "attachment; filename=b.bin"}
    scripted.routes["/uidB"] = (200, headers, b"")
    scripted.routes["/uidB/offer"] = (500, {}, b"no offer today")
    scripted.routes["/uidB/download"] = lambda h: (
        (200, {**headers, "Content-Length": "5000"}, b"") if h.command == "HEAD"
        else (503, {}, b"busy"))
    result = run_download(tmp_path, base_of(scripted) + "/uidB")
    assert result.returncode == 1
    output = result.stdout + result.stderr
    assert "Attempting WebRTC download..." in output
    assert "Both WebRTC and HTTP downloads failed. WebRTC: " in output, output
    assert ". HTTP: " in output and "503" in output, output
    assert not (tmp_path / "b.bin").exists()


def test_folder_change_reported_by_the_sender_ends_the_download(tmp_path, scripted):
    import json
    import time
    headers = {"QBM-Mode": "HTTP", "Content-Disposition": "attachment; filename=f.zip"}
    size = 50 * 1024 * 1024

    def slow_body(handler):
        if handler.command == "HEAD":
            return 200, {**headers, "Content-Length": str(size)}, b""
        handler.send_response(200)
        for name, value in headers.items():
            handler.send_header(name, value)
        handler.send_header("Content-Length", str(size))
        handler.end_headers()
        try:
            for _ in range(200):
                handler.wfile.write(b"\0" * 65536)
                time.sleep(0.05)
        except (BrokenPipeError, ConnectionResetError):
            pass
        return None

    error = {"error": {"type": "FolderChangedException", "detail": "File a.txt was modified",
                       "exceptionClass": "FolderChangedException"}}
    scripted.routes["/uid5"] = (200, headers, b"")
    scripted.routes["/uid5/download"] = slow_body
    scripted.routes["/uid5/status"] = (200, {"Content-Type": "application/json"},
                                       json.dumps(error).encode())
    result = run_download(tmp_path, base_of(scripted) + "/uid5")
    assert result.returncode == 1, result.stdout
    lines = result.stdout.splitlines()
    assert "Oops, something went wrong: File a.txt was modified" in lines
    assert "The shared folder contents changed during the transfer." in lines
    assert "Please contact the person who shared the file and ask them to share it again." in lines


@pytest.mark.parametrize("url, text", [
    ("example.invalid/abc", "Invalid download URL: "),
    ("http://127.0.0.1:9/abc", "Invalid download URL: "),
])
def test_unusable_links_fail_with_invalid_download_url(tmp_path, url, text):
    result = run_download(tmp_path, url)
    assert result.returncode == 1
    assert f"Oops, something went wrong: Download failed: {text}" in result.stdout


def test_credentials_reach_every_request_and_are_required(tmp_path, payload):
    server = serverkit.ServerProcess(payload, "--auth-user", "alice", "--auth-password", "p:w")
    try:
        url = server.url(f"/{server.uid}")
        denied = run_download(tmp_path, url, "-o", str(tmp_path / "d.bin"))
        assert denied.returncode == 1
        allowed = run_download(tmp_path, url, "-o", str(tmp_path / "a.bin"), "--auth-user", "alice",
                               "--auth-password", "p:w")
        assert allowed.returncode == 0, allowed.stdout + allowed.stderr
        assert sha256_file(tmp_path / "a.bin") == sha256_file(payload)
    finally:
        server.stop()
