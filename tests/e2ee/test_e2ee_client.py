"""The receiver (qbm-e2ee-fetch, built on E2EEClient) against an independent sender written here
with Python's cryptography package: key exchange, commitment check, batched tags, resume, an
uploaded item's page with embedded data, and the failures a receiver must report."""

import base64
import json
import os
import struct
import subprocess
import threading
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

import pytest
from cryptography.hazmat.primitives import hashes, hmac, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

from qbmtest import SOURCE

TOOL = Path(os.environ.get("QBM_BIN_DIR", "")) / "qbm-e2ee-fetch"
UID = "AbCd1234"
CHUNK = 4096


def header_constant(name: str) -> bytes:
    text = (SOURCE / "src/e2ee/E2EEConstants.h").read_text()
    marker = f"{name} = \""
    start = text.index(marker) + len(marker)
    return text[start : text.index('"', start)].encode()


def commitment(key: bytes, chunk_size: int, size: int, name: str) -> bytes:
    commit_key = HKDF(
        algorithm=hashes.SHA256(),
        length=32,
        salt=header_constant("COMMITMENT_SALT"),
        info=header_constant("COMMITMENT_INFO"),
    ).derive(key)
    mac = hmac.HMAC(commit_key, hashes.SHA256())
    mac.update(header_constant("COMMITMENT_PREFIX") + struct.pack(">QQ", chunk_size, size) + name.encode())
    return mac.finalize()


class Sender:
    """An encrypted item sealed in the HTTP form, served like a sharing server would."""

    def __init__(self, plain: bytes, name: str):
        self.plain, self.name = plain, name
        self.key, self.nonce_base = os.urandom(32), os.urandom(12)
        self.cipher, self.tags = b"", []
        for index, at in enumerate(range(0, len(plain), CHUNK)):
            nonce = self.nonce_base[:8] + struct.pack(">I", index)
            aad = name.encode() + struct.pack(">QI", len(plain), index)
            sealed = AESGCM(self.key).encrypt(nonce, plain[at : at + CHUNK], aad)
            self.cipher += sealed[:-16]
            self.tags.append({"chunkIndex": index, "tag": base64.b64encode(sealed[-16:]).decode()})
        self.commit_name = name  # a different value plays a man in the middle
        self.tag_starts = []
        self.page = None  # an uploaded item's page instead of the share routes

    def embedded_page(self) -> str:
        data = {
            "manifest": {"filename": self.name, "filesize": len(self.plain), "chunkSize": CHUNK},
            "tags": self.tags,
            "nonceBase": base64.b64encode(self.nonce_base).decode(),
            "commitment": base64.b64encode(commitment(self.key, CHUNK, len(self.plain), self.name)).decode(),
        }
        blob = base64.b64encode(zlib.compress(json.dumps(data).encode())).decode()
        return f"<html><script>window.EMBEDDED_E2EE_DATA = '{blob}';</script></html>"


def make_handler(sender: Sender):
    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def reply(self, status: int, body: bytes, ctype="application/json", extra=None):
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            for k, v in (extra or {}).items():
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            url = urlsplit(self.path)
            if sender.page is not None:
                if url.path == f"/{UID}":
                    return self.reply(200, sender.page.encode(), "text/html")
            elif url.path == f"/{UID}/e2ee/manifest":
                manifest = {"e2eeEnabled": True, "filename": sender.name,
                            "filesize": len(sender.plain), "chunkSize": CHUNK}
                return self.reply(200, json.dumps(manifest).encode())
            elif url.path == f"/{UID}/e2ee/tags":
                q = parse_qs(url.query)
                start, count = int(q["start"][0]), int(q["count"][0])
                sender.tag_starts.append(start)
                tags = [t for t in sender.tags if start <= t["chunkIndex"] < start + count]
                return self.reply(200, json.dumps({"tags": tags}).encode())
            if url.path == f"/{UID}/download":
                first = 0
                rng = self.headers.get("Range")
                if rng:
                    first = int(rng.split("=")[1].split("-")[0])
                body = sender.cipher[first:]
                extra = {"Content-Range": f"bytes {first}-{len(sender.cipher) - 1}/{len(sender.cipher)}"} if rng else {}
                return self.reply(206 if rng else 200, body, "application/octet-stream", extra)
            self.reply(404, b"Not found", "text/plain")

        def do_POST(self):
            if sender.page is None and urlsplit(self.path).path == f"/{UID}/e2ee/init":
                request = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                key = serialization.load_pem_public_key(request["publicKey"].encode())
                oaep = padding.OAEP(mgf=padding.MGF1(hashes.SHA256()), algorithm=hashes.SHA256(), label=None)
                reply = {
                    "wrappedContentKey": base64.b64encode(key.encrypt(sender.key, oaep)).decode(),
                    "nonceBase": base64.b64encode(key.encrypt(sender.nonce_base, oaep)).decode(),
                    "filename": sender.name,
                    "filesize": len(sender.plain),
                    "chunkSize": CHUNK,
                    "commitment": base64.b64encode(
                        commitment(sender.key, CHUNK, len(sender.plain), sender.commit_name)).decode(),
                }
                return self.reply(200, json.dumps(reply).encode())
            self.reply(404, b"Not found", "text/plain")

    return Handler


@pytest.fixture
def serve():
    servers = []

    def start(sender: Sender) -> str:
        server = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(sender))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        servers.append(server)
        return f"http://127.0.0.1:{server.server_address[1]}/{UID}/"

    yield start
    for server in servers:
        server.shutdown()
        server.server_close()


def fetch(base: str, out: Path, *extra: str) -> subprocess.CompletedProcess:
    return subprocess.run([str(TOOL), base, str(out), *extra], capture_output=True, text=True, timeout=120)


def test_key_exchange_then_whole_download(serve, tmp_path):
    plain = os.urandom(CHUNK * 250 + 123)  # 251 chunks: tags come in three batches
    sender = Sender(plain, "Bericht ü.pdf")
    result = fetch(serve(sender), tmp_path / "out")
    assert result.returncode == 0, result.stdout + result.stderr
    assert (tmp_path / "out").read_bytes() == plain
    assert sender.tag_starts == [0, 100, 200]


def test_resume_starts_at_a_whole_chunk_and_fetches_tags_from_there(serve, tmp_path):
    plain = os.urandom(CHUNK * 10 + 7)
    sender = Sender(plain, "a.bin")
    out = tmp_path / "out"
    out.write_bytes(plain[: CHUNK * 3 + 100])  # killed mid-way in chunk 3
    out.write_bytes(out.read_bytes()[: CHUNK * 3])  # the receiver keeps whole chunks only
    result = fetch(serve(sender), out, "--from", str(CHUNK * 3))
    assert result.returncode == 0, result.stdout
    assert "decrypted from chunk 3" in result.stdout
    assert out.read_bytes() == plain
    assert sender.tag_starts == [3]


def test_commitment_for_another_name_is_refused(serve, tmp_path):
    sender = Sender(os.urandom(5000), "real.txt")
    sender.commit_name = "other.txt"
    result = fetch(serve(sender), tmp_path / "out")
    assert result.returncode == 1
    assert result.stdout.strip() == "error: E2EE commitment verification failed - possible MITM attack"
    assert not (tmp_path / "out").exists()


def test_uploaded_item_page_with_right_and_wrong_key(serve, tmp_path):
    plain = os.urandom(CHUNK * 3 + 1)
    sender = Sender(plain, "up.bin")
    sender.page = sender.embedded_page()
    base = serve(sender)
    ok = fetch(base, tmp_path / "out", "--upload-key", base64.b64encode(sender.key).decode())
    assert ok.returncode == 0, ok.stdout
    assert (tmp_path / "out").read_bytes() == plain
    assert sender.tag_starts == []  # embedded tags, nothing fetched
    wrong = fetch(base, tmp_path / "out2", "--upload-key", base64.b64encode(os.urandom(32)).decode())
    assert wrong.returncode == 1
    assert wrong.stdout.strip() == "error: Encryption key verification failed - incorrect key provided"


def test_tampered_body_stops_without_writing_the_chunk(serve, tmp_path):
    plain = os.urandom(CHUNK * 4)
    sender = Sender(plain, "t.bin")
    cipher = bytearray(sender.cipher)
    cipher[CHUNK * 2 + 5] ^= 1
    sender.cipher = bytes(cipher)
    result = fetch(serve(sender), tmp_path / "out")
    assert result.returncode == 1
    assert "AES-GCM authentication failed" in result.stdout
    written = (tmp_path / "out").read_bytes()  # whole authenticated chunks before the bad one
    assert len(written) % CHUNK == 0 and len(written) <= CHUNK * 2
    assert written == plain[: len(written)]


def test_plain_share_is_not_encrypted(serve, tmp_path):
    sender = Sender(b"x", "x")
    sender.page = "<html>no data</html>"  # no share routes: manifest answers 404
    result = fetch(serve(sender), tmp_path / "out")
    assert result.returncode == 3 and result.stdout.strip() == "not encrypted"
