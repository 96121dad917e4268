"""`qbm share --e2ee` through our relay, downloaded by headless Chromium through the download page:
the page exchanges keys, checks the commitment, decrypts in its service worker and saves the
plaintext. A proxy between the page and the relay flips one byte, cuts a body short or renames the
item in the manifest, so tampering and resume are shown against the real sender."""
import json
import pathlib
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import urllib.parse
import zipfile

import pytest

from qbmtest import SOURCE, sha256_file, wait_until
from sharekit import RelayProxy, pump, random_file

MODULES = SOURCE / "tests" / "browser" / "node_modules"
RUNNER = SOURCE / "tests" / "browser" / "e2ee_download.mjs"
# Small chunks make a few-megabyte item span more than one batch of tags.
CHUNK = 16384

pytestmark = pytest.mark.skipif(not (MODULES / "playwright-core").is_dir(),
                                reason="run `npm ci` in tests/browser first")


class UnixBridge:
    """A Unix socket whose connections are carried to 127.0.0.1:port of this namespace; the
    browser's namespace reaches it through the runner's `--bridge`."""

    def __init__(self, path, port):
        self.path, self.port = str(path), port
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.bind(self.path)
        self.sock.listen(64)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                inside, _ = self.sock.accept()
            except OSError:
                return
            outside = socket.create_connection(("127.0.0.1", self.port))
            threading.Thread(target=pump, args=(inside, outside), daemon=True).start()
            threading.Thread(target=pump, args=(outside, inside), daemon=True).start()

    def arg(self):
        return f"{self.port}={self.path}"

    def close(self):
        self.sock.close()


class Proxy(RelayProxy):
    """Plain HTTP on loopback in front of the share's link; `mode` alters what passes:
    "flip" XORs one byte at item offset `at` of the body, "cut" ends the first body after `at`
    bytes (once `before_cut` answers true, when given), "rename" changes the item's name in the
    manifest."""

    def __init__(self, link, ca, mode, at=0, before_cut=None):
        self.mode, self.at, self.before_cut = mode, at, before_cut
        self.ranges = []  # the Range header of each body request, None when absent
        self.cut_done = False
        super().__init__(link, ca)

    def forward(self, request):
        body = None
        if request.command == "POST":
            body = request.rfile.read(int(request.headers.get("Content-Length", 0)))
        conn = self.upstream()
        headers = {k: v for k, v in request.headers.items()
                   if k.lower() in ("user-agent", "range", "content-type", "accept",
                                    "service-worker")}
        headers["Host"] = f"{self.host}:{self.port}"
        path = urllib.parse.urlsplit(request.path).path
        is_body = path.endswith("/download")
        if is_body:
            self.ranges.append(request.headers.get("Range"))
        conn.request(request.command, request.path, body=body, headers=headers)
        upstream = conn.getresponse()
        payload = None
        if self.mode == "rename" and path.endswith("/e2ee/manifest"):
            manifest = json.loads(upstream.read())
            manifest["filename"] = "renamed-" + manifest["filename"]
            payload = json.dumps(manifest).encode()
        request.send_response_only(upstream.status)
        for k, v in upstream.getheaders():
            if k.lower() in ("connection", "transfer-encoding", "keep-alive"):
                continue
            if payload is not None and k.lower() == "content-length":
                v = str(len(payload))
            request.send_header(k, v)
        request.send_header("Connection", "close")
        request.end_headers()
        if payload is not None:
            request.wfile.write(payload)
            return
        offset = 0
        match = re.match(r"bytes (\d+)-", upstream.getheader("Content-Range") or "")
        if match:
            offset = int(match.group(1))
        cut = is_body and self.mode == "cut" and not self.cut_done
        while data := upstream.read(65536):
            if is_body and self.mode == "flip" and offset <= self.at < offset + len(data):
                data = bytearray(data)
                data[self.at - offset] ^= 0x01
            if cut and offset + len(data) >= self.at:
                request.wfile.write(data[:self.at - offset])
                request.wfile.flush()
                if self.before_cut:
                    wait_until(self.before_cut, "the condition for cutting the body")
                self.cut_done = True
                request.close_connection = True
                request.connection.shutdown(socket.SHUT_RDWR)
                return
            request.wfile.write(data)
            offset += len(data)
        conn.close()


@pytest.fixture
def browser(tmp_path):
    bridges = []
    # Unix socket paths are limited to about 100 bytes; pytest's directories can be longer.
    sockets = pathlib.Path(tempfile.mkdtemp(prefix="qbm-bridge-", dir="/tmp"))

    runs = []

    def run(url, *ports, extra=()):
        out = tmp_path / f"browser-{len(runs)}"
        out.mkdir()
        runs.append(url)
        known = {b.port: b for b in bridges}
        for port in ports:
            if port not in known:  # a later run to the same port reuses its bridge
                known[port] = UnixBridge(sockets / f"{port}.sock", port)
                bridges.append(known[port])
        args = [a for port in ports for a in ("--bridge", known[port].arg())]
        cmd = ["unshare", "-n", "--", "sh", "-c", 'ip link set lo up && exec "$0" "$@"',
               "node", str(RUNNER), str(MODULES), url, str(out), *args, *extra]
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout.strip().splitlines()[-1])

    yield run
    for b in bridges:
        b.close()
    shutil.rmtree(sockets, ignore_errors=True)


def encrypted_share(env, shares, path):
    env.vars["TRANSFER_CHUNK_SIZE"] = str(CHUNK)
    share = shares(env, path, "--e2ee")
    link = share.wait_link()
    assert "🔐 End-to-end encryption enabled" in share.lines
    return share, link


@pytest.mark.parametrize("blob", [False, True], ids=["service-worker", "in-page"])
def test_encrypted_file_is_saved_as_its_plaintext(tmp_path, env, relay, shares, browser, blob):
    if blob:
        env.vars["STREAMSAVER_BLOB"] = "True"  # the page decrypts into memory instead
    src = random_file(tmp_path / "Bericht ü 1.bin", 130 * CHUNK + 777)  # two batches of tags
    share, link = encrypted_share(env, shares, src)
    # The printed link, with the content key's fingerprint that the page checks.
    result = browser(f"{link}?webrtc=0#{share.fragment}", relay.port)
    assert result["state"] == "complete", result
    assert result["name"] == "Bericht ü 1.bin"
    assert sha256_file(result["saved"]) == sha256_file(src)


def test_encrypted_folder_is_saved_as_a_valid_archive(tmp_path, env, relay, shares, browser):
    folder = tmp_path / "album"
    (folder / "sub").mkdir(parents=True)
    random_file(folder / "a.bin", 5 * CHUNK + 3)
    (folder / "sub" / "notes.txt").write_text("héllo\n" * 3000, encoding="utf-8")
    _, link = encrypted_share(env, shares, folder)
    result = browser(link + "?webrtc=0", relay.port)
    assert result["state"] == "complete", result
    with zipfile.ZipFile(result["saved"]) as archive:
        assert archive.testzip() is None
        names = {n.split("/", 1)[1] if n.startswith("album/") else n: n
                 for n in archive.namelist()}
        assert archive.read(names["a.bin"]) == (folder / "a.bin").read_bytes()
        assert archive.read(names["sub/notes.txt"]) == (folder / "sub" / "notes.txt").read_bytes()


def test_flipped_byte_stops_before_the_altered_chunk(tmp_path, env, relay, shares, browser):
    src = random_file(tmp_path / "secret.bin", 40 * CHUNK)
    _, link = encrypted_share(env, shares, src)
    with Proxy(link, relay.ca, "flip", at=7 * CHUNK + 100) as proxy:
        result = browser(f"{proxy.link}?webrtc=0", proxy.local_port)
    assert result["state"] == "failed", result
    assert "Decryption failed for chunk 7: the data was altered" in result["status"]
    assert result["saved"] is None
    # Whatever the browser kept is authenticated plaintext from the start, chunk 7 excluded.
    plain = src.read_bytes()
    for leftover in result["leftovers"]:
        data = pathlib.Path(leftover).read_bytes()
        assert len(data) <= 7 * CHUNK and plain.startswith(data)


def test_cut_body_resumes_at_a_whole_chunk(tmp_path, env, relay, shares, browser):
    src = random_file(tmp_path / "long.bin", 30 * CHUNK + 5)
    _, link = encrypted_share(env, shares, src)
    cut = 12 * CHUNK + 500
    # The body is cut only once the browser has saved some plaintext: on a busy machine the
    # worker may not have read a single chunk yet when the proxy is done sending, and a restart
    # from the start would show nothing about where a resume begins.
    downloads = tmp_path / "in-progress"
    downloads.mkdir()

    def plaintext_saved():
        return any(f.is_file() and f.stat().st_size >= CHUNK for f in downloads.iterdir())

    with Proxy(link, relay.ca, "cut", at=cut, before_cut=plaintext_saved) as proxy:
        result = browser(f"{proxy.link}?webrtc=0", proxy.local_port,
                         extra=("--downloads", str(downloads)))
    assert result["state"] == "complete", result
    assert sha256_file(result["saved"]) == sha256_file(src)
    # Bytes the browser had buffered but not yet read when the connection broke are lost with
    # it, so the restart point is the last whole chunk the worker had decrypted, not the cut.
    assert len(proxy.ranges) == 2 and proxy.ranges[0] is None, proxy.ranges
    restart = int(re.fullmatch(r"bytes=(\d+)-", proxy.ranges[1]).group(1))
    assert restart % CHUNK == 0 and 0 < restart <= cut, proxy.ranges


def test_manifest_renamed_on_the_way_fails_the_commitment(tmp_path, env, relay, shares, browser):
    src = random_file(tmp_path / "real.bin", 3 * CHUNK)
    _, link = encrypted_share(env, shares, src)
    with Proxy(link, relay.ca, "rename") as proxy:
        result = browser(f"{proxy.link}?webrtc=0", proxy.local_port)
    assert result["state"] == "failed", result
    assert "E2EE commitment verification failed - possible MITM attack" in result["status"]
    assert proxy.ranges == []  # no byte of the item was asked for


@pytest.mark.parametrize("fragment", ["#fp=AAAAAAAAAAAAAAAAAAAAAA", "#fp="])
def test_key_not_matching_the_link_fingerprint_saves_nothing(tmp_path, env, relay, shares, browser,
                                                             fragment):
    src = random_file(tmp_path / "real.bin", 3 * CHUNK)
    _, link = encrypted_share(env, shares, src)
    with Proxy(link, relay.ca, "pass") as proxy:
        result = browser(f"{proxy.link}?webrtc=0{fragment}", proxy.local_port)
    assert result["state"] == "failed", result
    assert "E2EE key does not match the link's fingerprint" in result["status"], result
    assert result["saved"] is None and result["leftovers"] == []
    assert proxy.ranges == []  # no byte of the item was asked for
