"""End-to-end encryption through qbm-relay: `qbm share --e2ee` received by `qbm download`, by curl
(bare ciphertext) and by a receiver written here with Python's cryptography package; resume at a
whole chunk; a man in the middle; the encryption routes of a plain share; an uploaded item's page
with embedded encryption data and the content-key prompt."""
import base64
import http.client
import http.server
import json
import os
import pathlib
import re
import signal
import struct
import subprocess
import threading
import time
import urllib.parse
import zipfile
import zlib

import pytest
from cryptography.hazmat.primitives import hashes, hmac, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

from qbmtest import BIN, LIMIT_S, SOURCE
from sharekit import RelayProxy, curl, random_file, run_download

CHUNK = 262144
LOCK_LINE = "🔒 End-to-end encryption detected"
MITM_TEXT = "E2EE commitment verification failed - possible MITM attack"
WRONG_KEY_TEXT = "Encryption key verification failed - incorrect key provided"


def read(path):
    return pathlib.Path(path).read_bytes()


def header_constant(name):
    text = (SOURCE / "src/e2ee/E2EEConstants.h").read_text()
    marker = f'{name} = "'
    start = text.index(marker) + len(marker)
    return text[start:text.index('"', start)].encode()


def commitment(key, chunk_size, size, name):
    commit_key = HKDF(algorithm=hashes.SHA256(), length=32, salt=header_constant("COMMITMENT_SALT"),
                      info=header_constant("COMMITMENT_INFO")).derive(key)
    mac = hmac.HMAC(commit_key, hashes.SHA256())
    mac.update(header_constant("COMMITMENT_PREFIX") + struct.pack(">QQ", chunk_size, size)
               + name.encode())
    return mac.finalize()


def seal(key, nonce_base, name, plain, chunk):
    """The HTTP form: (bare ciphertext, tag entries)."""
    body, tags = b"", []
    for index, at in enumerate(range(0, len(plain), chunk)):
        sealed = AESGCM(key).encrypt(nonce_base[:8] + struct.pack(">I", index),
                                     plain[at:at + chunk],
                                     name.encode() + struct.pack(">QI", len(plain), index))
        body += sealed[:-16]
        tags.append({"chunkIndex": index, "tag": base64.b64encode(sealed[-16:]).decode()})
    return body, tags


def link_fingerprint(key):
    digest = HKDF(algorithm=hashes.SHA256(), length=12, salt=header_constant("COMMITMENT_SALT"),
                  info=header_constant("LINK_FINGERPRINT_INFO")).derive(key)
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode()


def rsa_public_pem(bits):
    private = rsa.generate_private_key(public_exponent=65537, key_size=bits)
    return private, private.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode()


OAEP = padding.OAEP(mgf=padding.MGF1(hashes.SHA256()), algorithm=hashes.SHA256(), label=None)


def encrypted_share(shares, env, path, *extra):
    # Without a peer-to-peer path the download goes straight to HTTP (no ICE on this host).
    share = shares(env, path, "--e2ee", "--force-relay", *extra)
    share.wait_for(lambda l: l == "🔐 End-to-end encryption enabled", "encryption line")
    share.wait_link()
    return share


def test_encrypted_file_and_folder_reach_qbm_download(tmp_path, env, relay, shares):
    src = random_file(tmp_path / "secret report.bin", 2 * CHUNK + CHUNK // 2 + 5)
    share = encrypted_share(shares, env, src)
    # The printed link carries the content key's fingerprint; the download checks it.
    assert re.fullmatch(r"fp=[A-Za-z0-9_-]{16}", share.fragment), share.printed_link
    out_dir = tmp_path / "got"
    out_dir.mkdir()
    result = run_download(env, share.printed_link, "--output", str(out_dir))
    assert result.returncode == 0, result.stdout + result.stderr
    assert LOCK_LINE in result.stdout
    assert read(out_dir / "secret report.bin") == read(src)
    share.close()

    folder = tmp_path / "album"
    (folder / "sub").mkdir(parents=True)
    files = {"a.txt": b"alpha\n" * 1000, "sub/b.bin": os.urandom(700_000), "empty": b""}
    for name, data in files.items():
        (folder / name).write_bytes(data)
    share = encrypted_share(shares, env, folder)
    result = run_download(env, share.link, "--output", str(out_dir))
    assert result.returncode == 0, result.stdout + result.stderr
    assert LOCK_LINE in result.stdout
    with zipfile.ZipFile(out_dir / "album.zip") as archive:
        assert archive.testzip() is None
        got = {n.split("/", 1)[1]: archive.read(n) for n in archive.namelist()
               if not n.endswith("/")}
    assert got == files


def test_download_that_ends_the_share_still_gets_its_last_tags(tmp_path, env, relay, shares):
    # The body's end counts the download and would end the share; the recipient asks for the last
    # chunks' tags only after their bytes arrived, so the share waits for that request.
    src = random_file(tmp_path / "last.bin", 3 * CHUNK + CHUNK // 2)
    share = encrypted_share(shares, env, src, "--max-downloads", "1")
    out_dir = tmp_path / "got"
    out_dir.mkdir()
    result = run_download(env, share.link, "--output", str(out_dir))
    assert result.returncode == 0, result.stdout + result.stderr
    assert read(out_dir / "last.bin") == read(src)
    assert share.finish() == 0
    assert "Maximum downloads (1) reached. Shutting down server." in share.lines


def test_curl_gets_ciphertext_that_an_independent_receiver_opens(tmp_path, env, relay, shares):
    size = 3 * CHUNK + 1000
    src = random_file(tmp_path / "data.bin", size)
    share = encrypted_share(shares, env, src)
    link = share.link

    fetched = curl(env, relay, "-o", str(tmp_path / "cipher.bin"), link + "/download")
    assert fetched.returncode == 0, fetched.stderr
    cipher = read(tmp_path / "cipher.bin")
    assert len(cipher) == size and cipher != read(src)

    manifest = json.loads(curl(env, relay, link + "/e2ee/manifest").stdout)
    assert manifest == {"e2eeEnabled": True, "filename": "data.bin", "filesize": size,
                        "chunkSize": CHUNK}

    # Key exchange and decryption by a receiver that shares no code with the program.
    private = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    pem = private.public_key().public_bytes(serialization.Encoding.PEM,
                                            serialization.PublicFormat.SubjectPublicKeyInfo)
    answer = curl(env, relay, "-D", "-", "-H", "Content-Type: application/json", "--data",
                  json.dumps({"publicKey": pem.decode()}), link + "/e2ee/init")
    head, _, body = answer.stdout.partition(b"\r\n\r\n")
    assert b"Content-Type: application/json" in head
    reply = json.loads(body, object_pairs_hook=list)
    assert [k for k, _ in reply] == ["wrappedContentKey", "nonceBase", "filename", "filesize",
                                     "chunkSize", "commitment"]
    reply = dict(reply)
    oaep = padding.OAEP(mgf=padding.MGF1(hashes.SHA256()), algorithm=hashes.SHA256(), label=None)
    key = private.decrypt(base64.b64decode(reply["wrappedContentKey"]), oaep)
    nonce_base = private.decrypt(base64.b64decode(reply["nonceBase"]), oaep)
    assert base64.b64decode(reply["commitment"]) == commitment(key, CHUNK, size, "data.bin")
    # The link's fingerprint is a one-way derivation of this very key.
    assert share.fragment == "fp=" + link_fingerprint(key)

    tags = json.loads(curl(env, relay, f"{link}/e2ee/tags?start=0&count=100").stdout)["tags"]
    assert [t["chunkIndex"] for t in tags] == [0, 1, 2, 3]
    plain = b""
    for entry in tags:
        i = entry["chunkIndex"]
        plain += AESGCM(key).decrypt(nonce_base[:8] + struct.pack(">I", i),
                                     cipher[i * CHUNK:(i + 1) * CHUNK]
                                     + base64.b64decode(entry["tag"]),
                                     b"data.bin" + struct.pack(">QI", size, i))
    assert plain == read(src)

    # The half-open range, and the route's refusals.
    some = json.loads(curl(env, relay, f"{link}/e2ee/tags?start=1&count=2").stdout)["tags"]
    assert [t["chunkIndex"] for t in some] == [1, 2]
    beyond = json.loads(curl(env, relay, f"{link}/e2ee/tags?start=50&count=5").stdout)
    assert beyond == {"tags": []}
    for query, status, text in [("count=0", 400, "Invalid count parameter: 0"),
                                ("start=1", 400, "Invalid count parameter: 0"),
                                ("count=-3", 400, "Invalid count parameter: -3"),
                                ("start=x&count=5", 500, "invalid literal for int()")]:
        with_status = curl(env, relay, "-w", "\n%{http_code}", f"{link}/e2ee/tags?{query}")
        body, _, code = with_status.stdout.decode().rpartition("\n")
        assert (int(code), text in body) == (status, True), (query, code, body)
    small = json.dumps({"publicKey": rsa_public_pem(1024)[1]})
    for data, status, text in [("{}", 400, "Missing publicKey"),
                               ('{"publicKey": ""}', 400, "Missing publicKey"),
                               ('{"publicKey": "not a key"}', 500, ""),
                               (small, 500, "RSA public key too small: 1024 bits")]:
        with_status = curl(env, relay, "-w", "\n%{http_code}", "--data", data,
                           link + "/e2ee/init")
        body, _, code = with_status.stdout.decode().rpartition("\n")
        assert (int(code), text in body) == (status, True), (data, code, body)


def encryption_route_requests(url):
    pem = rsa_public_pem(2048)[1]
    return [["-X", "GET", url + "/e2ee/manifest"],
            ["-X", "GET", url + "/e2ee/tags?start=0&count=5"],
            ["--data", json.dumps({"publicKey": pem}), url + "/e2ee/init"]]


def status_of(env, relay, *args):
    return int(curl(env, relay, "-o", "/dev/null", "-w", "%{http_code}", *args).stdout)


def test_plain_share_answers_404_on_encryption_routes(tmp_path, env, relay, shares):
    src = random_file(tmp_path / "open.bin", 1000)
    share = shares(env, src, "--force-relay")
    link = share.wait_link()
    root = link.rsplit("/", 1)[0]
    for args in encryption_route_requests(link):
        answer = curl(env, relay, "-w", "\n%{http_code}", *args)
        assert answer.stdout.decode().endswith("404\n404"), (args, answer.stdout)
    # Without the identifier they answer as the item does without it.
    assert status_of(env, relay, root + "/download") == 403
    for args in encryption_route_requests(root):
        assert status_of(env, relay, *args) == 403, args
    out_dir = tmp_path / "got"
    out_dir.mkdir()
    result = run_download(env, link, "--output", str(out_dir))
    assert result.returncode == 0, result.stdout + result.stderr
    assert LOCK_LINE not in result.stdout and read(out_dir / "open.bin") == read(src)


def test_encryption_routes_answer_only_under_the_share_identifier(tmp_path, env, relay, shares):
    src = random_file(tmp_path / "secret.bin", 1000)
    share = encrypted_share(shares, env, src)
    root = share.link.rsplit("/", 1)[0]
    assert status_of(env, relay, root + "/download") == 403
    for under, without in zip(encryption_route_requests(share.link),
                              encryption_route_requests(root)):
        assert status_of(env, relay, *under) == 200, under
        # Before, the key was wrapped for anyone who asked at the server's root.
        assert status_of(env, relay, *without) == 403, without


def test_tag_requests_follow_each_other_on_one_connection_through_the_relay(
        tmp_path, env, relay, shares):
    # A receiver asks for tags again and again while its body flows; each new connection through
    # the relay would cost a TLS handshake there and a new tunnel data connection.
    src = random_file(tmp_path / "kept.bin", 3 * CHUNK)
    share = encrypted_share(shares, env, src)
    link = share.link

    def transfers(*urls):
        """(status, new connections) of each URL, fetched in turn by one curl."""
        args = [arg for url in urls for arg in ("-o", "/dev/null", url)]
        out = curl(env, relay, "-w", "%{http_code} %{num_connects}\n", *args)
        return [tuple(map(int, line.split())) for line in out.stdout.decode().splitlines()]

    tags = f"{link}/e2ee/tags?start=0&count=100"
    assert transfers(link + "/e2ee/manifest", tags, tags, link + "/status", tags) == [
        (200, 1), (200, 0), (200, 0), (200, 0), (200, 0)]
    # An error answer and the item's body each end their connection.
    assert transfers(f"{link}/e2ee/tags?count=0", tags, link + "/download", tags) == [
        (400, 1), (200, 1), (200, 0), (200, 1)]
    out_dir = tmp_path / "got"
    out_dir.mkdir()
    result = run_download(env, share.printed_link, "--output", str(out_dir))
    assert result.returncode == 0, result.stdout + result.stderr
    assert read(out_dir / "kept.bin") == read(src)


def test_unaligned_ranges_are_slices_of_the_aligned_body(tmp_path, env, relay, shares):
    # A range that does not start on a chunk boundary must not be sealed from its own first
    # byte under the chunk's nonce: two such ranges would give one keystream over two plaintexts.
    size = 3 * CHUNK + 1000
    src = random_file(tmp_path / "data.bin", size)
    share = encrypted_share(shares, env, src)
    url = share.link + "/download"
    fetched = curl(env, relay, "-o", str(tmp_path / "aligned.bin"), url)
    assert fetched.returncode == 0, fetched.stderr
    aligned = read(tmp_path / "aligned.bin")
    assert len(aligned) == size and aligned != read(src)
    for first, last in [(0, None), (1, None), (5, 10), (CHUNK - 3, CHUNK + 3),
                        (CHUNK + 7, 2 * CHUNK + 100), (CHUNK + 8, 2 * CHUNK + 99),
                        (3 * CHUNK + 999, None), (2 * CHUNK, 2 * CHUNK)]:
        part = tmp_path / f"part-{first}.bin"
        got = curl(env, relay, "-r", f"{first}-{'' if last is None else last}", "-o", str(part),
                   url)
        assert got.returncode == 0, got.stderr
        end = size if last is None else last + 1
        assert read(part) == aligned[first:end], (first, last)
    # The tags of the aligned body still open it: no range replaced one.
    tags = json.loads(curl(env, relay, f"{share.link}/e2ee/tags?start=0&count=10").stdout)
    assert [t["chunkIndex"] for t in tags["tags"]] == [0, 1, 2, 3]
    # A peer-to-peer transfer can start at a whole chunk only (this share refuses peers anyway).
    assert status_of(env, relay, f"{share.link}/offer?offset=5") == 400
    assert status_of(env, relay, f"{share.link}/offer?offset={CHUNK}") == 403


class Proxy(RelayProxy):
    """A plain-HTTP man in the middle in front of the share's relay link: it records every
    request and may rewrite the manifest reply."""

    def __init__(self, relay, link, rewrite_manifest=None, answer_init=None, hide_e2ee=False):
        self.rewrite_manifest = rewrite_manifest
        self.answer_init = answer_init  # runs the key exchange itself instead of the sender
        self.hide_e2ee = hide_e2ee  # presents the share as not encrypted
        self.requests = []
        super().__init__(link, relay.ca, port=relay.port)

    def forward(self, request):
        self.requests.append((request.command, request.path))
        length = int(request.headers.get("Content-Length") or 0)
        body = request.rfile.read(length) if length else None
        route = request.path.split("?")[0]
        if self.answer_init and route.endswith("/e2ee/init"):
            payload = json.dumps(self.answer_init(json.loads(body))).encode()
            request.send_response(200)
            request.send_header("Content-Type", "application/json")
            request.send_header("Content-Length", str(len(payload)))
            request.send_header("Connection", "close")
            request.end_headers()
            request.wfile.write(payload)
            request.close_connection = True
            return
        if self.hide_e2ee and "/e2ee/" in route:
            request.send_error(404)
            return
        upstream = self.upstream()
        headers = {k: v for k, v in request.headers.items() if k.lower() != "host"}
        headers["Host"] = f"{self.host}:{self.port}"
        upstream.request(request.command, request.path, body=body, headers=headers)
        answer = upstream.getresponse()
        payload = None
        if request.path.split("?")[0].endswith("/e2ee/manifest") and self.rewrite_manifest:
            payload = json.dumps(self.rewrite_manifest(json.loads(answer.read()))).encode()
        request.send_response(answer.status)
        for k, v in answer.getheaders():
            if k.lower() in ("connection", "transfer-encoding") or (
                    payload is not None and k.lower() == "content-length"):
                continue
            if self.hide_e2ee and k.lower() == "qbm-mode":
                v = v.replace("+E2EE", "")
            request.send_header(k, v)
        if payload is not None:
            request.send_header("Content-Length", str(len(payload)))
        request.send_header("Connection", "close")
        request.end_headers()
        if request.command == "HEAD":
            return
        try:
            if payload is not None:
                request.wfile.write(payload)
                return
            while block := answer.read(CHUNK):
                request.wfile.write(block)
        except (BrokenPipeError, ConnectionResetError):
            pass
        finally:
            upstream.close()
        request.close_connection = True

    def tag_starts(self):
        return [int(urllib.parse.parse_qs(urllib.parse.urlsplit(p).query)["start"][0])
                for m, p in list(self.requests) if "/e2ee/tags" in p]


@pytest.fixture
def proxies():
    started = []

    def start(*args, **kwargs):
        p = Proxy(*args, **kwargs)
        started.append(p)
        return p

    yield start
    for p in started:
        p.close()


def test_commitment_for_another_name_is_refused(tmp_path, env, relay, shares, proxies):
    src = random_file(tmp_path / "real.bin", CHUNK + 3)
    share = encrypted_share(shares, env, src)
    proxy = proxies(relay, share.link, rewrite_manifest=lambda m: {**m, "filename": "other.bin"})
    out_dir = tmp_path / "got"
    out_dir.mkdir()
    result = run_download(env, proxy.link, "--output", str(out_dir))
    assert result.returncode == 1
    assert LOCK_LINE in result.stdout and MITM_TEXT in result.stdout, result.stdout
    assert list(out_dir.iterdir()) == []
    assert not any("/download" in p and m == "GET" for m, p in proxy.requests)


def impostor_key_exchange(name, size):
    """A key exchange answered by the relay itself: its own key, wrapped for the receiver, with a
    commitment that matches the manifest."""
    key, nonce_base = os.urandom(32), os.urandom(12)

    def answer(request):
        public = serialization.load_pem_public_key(request["publicKey"].encode())
        return {"wrappedContentKey": base64.b64encode(public.encrypt(key, OAEP)).decode(),
                "nonceBase": base64.b64encode(public.encrypt(nonce_base, OAEP)).decode(),
                "filename": name, "filesize": size, "chunkSize": CHUNK,
                "commitment": base64.b64encode(commitment(key, CHUNK, size, name)).decode()}
    return answer


FINGERPRINT_TEXT = "E2EE key does not match the link's fingerprint"
HIDDEN_TEXT = "The link is for an encrypted share, but the server does not offer encryption"


@pytest.mark.parametrize("attack,fragment,refusal", [
    ("key exchange", "printed", FINGERPRINT_TEXT),
    ("none", "another key's", FINGERPRINT_TEXT),
    ("encryption hidden", "printed", HIDDEN_TEXT),
    ("key exchange", "none", None),
])
def test_link_fingerprint_refuses_a_relay_that_answers_for_the_sender(
        tmp_path, env, relay, shares, proxies, attack, fragment, refusal):
    size = CHUNK + 3
    src = random_file(tmp_path / "real.bin", size)
    share = encrypted_share(shares, env, src)
    if attack == "key exchange":
        proxy = proxies(relay, share.link, answer_init=impostor_key_exchange("real.bin", size))
    else:
        proxy = proxies(relay, share.link, hide_e2ee=attack == "encryption hidden")
    suffix = {"printed": "#" + share.fragment, "none": "",
              "another key's": "#fp=" + link_fingerprint(os.urandom(32))}[fragment]
    out_dir = tmp_path / "got"
    out_dir.mkdir()
    result = run_download(env, proxy.link + suffix, "--output", str(out_dir))
    body_requests = [p for m, p in proxy.requests if m == "GET" and "/download" in p]
    if refusal is None:
        # Without a fingerprint the impostor's key passes the commitment check: the download
        # goes on to the body (and only fails there, on tags made with the sender's key).
        assert FINGERPRINT_TEXT not in result.stdout and body_requests, result.stdout
        return
    assert result.returncode == 1, result.stdout + result.stderr
    assert refusal in result.stdout, result.stdout
    assert list(out_dir.iterdir()) == []
    assert body_requests == []


def test_killed_download_resumes_at_a_whole_chunk(tmp_path, env, relay, shares, proxies):
    size = 96 * 1024 * 1024 + 12345
    src = random_file(tmp_path / "big.bin", size)
    share = encrypted_share(shares, env, src)
    proxy = proxies(relay, share.link)
    out_dir = tmp_path / "got"
    out_dir.mkdir()
    target = out_dir / "big.bin"

    proc = subprocess.Popen([str(BIN / "qbm"), "--cli", "download", proxy.link, "--output",
                             str(out_dir)], env=env.vars, cwd=env.home,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    end = time.monotonic() + LIMIT_S
    try:
        while time.monotonic() < end and proc.poll() is None:
            if target.exists() and CHUNK <= target.stat().st_size < size // 2:
                proc.send_signal(signal.SIGKILL)
                break
            time.sleep(0.002)
    finally:
        proc.wait()
    if proc.returncode != -signal.SIGKILL:
        pytest.fail(f"download was not caught half way (status {proc.returncode})")
    partial = target.stat().st_size
    # Only authenticated whole chunks ever reach the file.
    assert partial % CHUNK == 0 and 0 < partial < size
    assert read(target) == read(src)[:partial]
    before = len(proxy.requests)

    resumed = run_download(env, proxy.link, "--output", str(out_dir), "--resume")
    assert resumed.returncode == 0, resumed.stdout + resumed.stderr
    assert LOCK_LINE in resumed.stdout and "Resuming download from" in resumed.stdout
    assert read(target) == read(src)
    later = proxy.requests[before:]
    ranges = [p for m, p in later if m == "GET" and p.endswith("/download")]
    assert len(ranges) == 1
    starts = [int(urllib.parse.parse_qs(urllib.parse.urlsplit(p).query)["start"][0])
              for m, p in later if "/e2ee/tags" in p]
    assert starts and starts[0] == partial // CHUNK and starts == sorted(starts)


class UploadedItem:
    """The service's page of an encrypted uploaded item, served locally: the page embeds the
    manifest, tags, nonce base and commitment; the body is the bare ciphertext."""
    UID = "0.Up1oad"
    PAGE_CHUNK = 65536

    def __init__(self, plain, name):
        self.plain, self.name = plain, name
        self.key, nonce_base = os.urandom(32), os.urandom(12)
        self.cipher, tags = seal(self.key, nonce_base, name, plain, self.PAGE_CHUNK)
        data = {"manifest": {"filename": name, "filesize": len(plain),
                             "chunkSize": self.PAGE_CHUNK},
                "tags": tags, "nonceBase": base64.b64encode(nonce_base).decode(),
                "commitment": base64.b64encode(commitment(self.key, self.PAGE_CHUNK, len(plain),
                                                          name)).decode()}
        blob = base64.b64encode(zlib.compress(json.dumps(data).encode())).decode()
        self.page = f'<html><script>const EMBEDDED_E2EE_DATA = "{blob}";</script></html>'.encode()
        item = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self, body, extra):
                self.send_response(200)
                self.send_header("Server", "QBM Server/3.7.5")
                self.send_header("QBM-Mode", "HTTP+E2EE+Upload")
                for k, v in extra.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if self.command == "GET":
                    self.wfile.write(body)

            def do_GET(self):
                path = self.path.split("?")[0]
                if path == f"/{item.UID}":
                    self.answer(item.page, {"Content-Type": "text/html"})
                elif path == f"/{item.UID}/download":
                    self.answer(item.cipher, {"Content-Disposition":
                                              f"attachment; filename={item.name}"})
                else:
                    self.send_error(404)

            do_HEAD = do_GET

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.link = f"http://127.0.0.1:{self.server.server_address[1]}/{self.UID}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


@pytest.fixture
def uploaded():
    item = UploadedItem(os.urandom(3 * UploadedItem.PAGE_CHUNK + 99), "notes.bin")
    yield item
    item.close()


def download_with_input(env, link, out_dir, typed):
    return subprocess.run([str(BIN / "qbm"), "--cli", "download", link, "--output", str(out_dir)],
                          cwd=env.home, env=env.vars, input=typed, capture_output=True,
                          text=True, timeout=LIMIT_S)


def test_uploaded_item_key_from_fragment_or_prompt(tmp_path, env, uploaded):
    key_text = base64.b64encode(uploaded.key).decode()
    cases = [
        # (name, link suffix, typed input, exit status, expected text, prompted)
        ("fragment", "#" + key_text, "", 0, "✓ Encryption key verified successfully", False),
        ("typed", "", key_text + "\n", 0, "✓ Encryption key verified successfully", True),
        ("bad fragment, typed", "#bm90IGEga2V5", key_text + "\n", 0, "verified successfully",
         True),
        ("wrong key typed", "", base64.b64encode(os.urandom(32)).decode() + "\n", 1,
         WRONG_KEY_TEXT, True),
        ("short key typed", "", "AAAA\n", 1,
         "Invalid encryption key: Invalid key length: 3 bytes (expected 32 bytes for AES-256)",
         True),
        ("nothing typed", "", "", 1,
         "Invalid encryption key: Encryption key is required to download this file", True),
    ]
    for name, suffix, typed, status, text, prompted in cases:
        out_dir = tmp_path / re.sub(r"\W", "_", name)
        out_dir.mkdir()
        result = download_with_input(env, uploaded.link + suffix, out_dir, typed)
        where = (name, result.stdout, result.stderr)
        assert result.returncode == status, where
        assert LOCK_LINE in result.stdout and text in result.stdout, where
        assert ("Encryption key: " in result.stdout) == prompted, where
        assert key_text not in result.stdout + result.stderr, where
        saved = out_dir / "notes.bin"
        if status == 0:
            assert read(saved) == uploaded.plain, where
        else:
            assert not saved.exists(), where
