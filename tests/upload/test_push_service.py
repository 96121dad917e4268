"""The service's push upload endpoints, driven by curl over TLS against qbm-relay --data: the
announcement's plan, chunks as multipart POST and as raw PUT (CRC-32C checked as they arrive,
idempotent per index), what is refused with nothing stored, the commit and the stored item served
byte-exact (Range included), the faults a test can inject, and an encrypted item (sealed here
with python3-cryptography) whose page embeds its encryption data for `qbm download`."""
import base64
import json
import os
import pathlib
import re
import socket
import sqlite3
import ssl
import subprocess
import sys
import time
import urllib.parse
import zlib

import pytest

from qbmtest import BIN, LIMIT_S, SOURCE

sys.path.insert(0, str(SOURCE / "tests" / "features"))
sys.path.insert(0, str(SOURCE / "tests" / "e2e"))
sys.path.insert(0, str(SOURCE / "tests" / "upload"))
from test_account_login import Service, client_env  # noqa: E402
from test_e2ee import LOCK_LINE, WRONG_KEY_TEXT, commitment, seal  # noqa: E402
from test_e2ee_browser import MODULES, browser  # noqa: E402,F401 (a fixture)
from test_pull_upload import announce, curl, make_device  # noqa: E402

CHUNK = 65536


def _crc32c_table():
    table = []
    for n in range(256):
        c = n
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        table.append(c)
    return table


_TABLE = _crc32c_table()


def crc32c(data):
    """CRC-32C (Castagnoli), written out here so the service's ISA-L result is checked against an
    independent implementation."""
    c = 0xFFFFFFFF
    for b in data:
        c = _TABLE[(c ^ b) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFF


class Upload:
    """One announced push upload and the requests a client sends for it."""

    def __init__(self, service, device, data, name="report.bin", uid=None, e2ee=False):
        self.service, self.device, self.data, self.name = service, device, data, name
        self.uid = uid or "push-" + os.urandom(5).hex()
        code, self.plan = announce(service, device, uid=self.uid, size=str(len(data)),
                                   filename=name, mode="push", link="",
                                   e2ee="True" if e2ee else "False")
        assert code == 200 and self.plan["success"] is True, self.plan
        self.chunk_size = self.plan["chunkSize"]
        self.receipts = {}

    def piece(self, index):
        return self.data[(index - 1) * self.chunk_size:index * self.chunk_size]

    def fields(self, index, data, **override):
        fields = {"uid": self.uid, "t": "1 day", "filename": self.name,
                  "size": str(len(self.data)), "serialNumber": self.device.serial,
                  "chunkIndex": str(index), "totalChunks": str(self.plan["totalChunks"]),
                  "checksum": str(crc32c(data)), "context": self.plan["context"]}
        fields.update(override)
        return fields

    def send(self, index, data=None, method="POST", endpoint=None, tmp=None, **override):
        """Sends chunk `index` (its own bytes unless `data` is given): (status, reply)."""
        data = self.piece(index) if data is None else data
        fields = self.fields(index, data, **override)
        body = pathlib.Path(tmp or self.service.tmp) / f"chunk-{os.urandom(4).hex()}"
        body.write_bytes(data)
        url = endpoint or self.plan["endpoint"]
        if method == "POST":
            args = [a for k, v in fields.items() for a in ("-F", f"{k}={v}")]
            args += ["-F", f"file=@{body};filename={index}"]
        else:
            names = {"uid": "UID", "t": "T", "filename": "Filename", "size": "Size",
                     "serialNumber": "Serial", "chunkIndex": "Chunk-Index",
                     "totalChunks": "Total-Chunks", "checksum": "Checksum",
                     "context": "Context"}
            args = ["-X", "PUT", "--data-binary", f"@{body}", "-H",
                    "Content-Type: application/octet-stream"]
            for k, v in fields.items():
                v = urllib.parse.quote(v, safe="") if k == "filename" else v
                args += ["-H", f"X-Upload-{names[k]}: {v}"]
        out = curl(self.service, "-s", "-w", "\n%{http_code}", *args, url)
        body.unlink()
        text, _, code = out.stdout.decode().rpartition("\n")
        reply = json.loads(text) if text else None
        if reply and reply.get("success"):
            self.receipts[index] = reply
        return int(code), reply

    def commit(self, **override):
        body = {"t": "1 day", "uid": self.uid, "size": len(self.data),
                "serialNumber": self.device.serial, "filename": self.name,
                "uploadResponses": [self.receipts.get(i + 1, {"success": False})
                                    for i in range(self.plan["totalChunks"])],
                "context": self.plan["context"]}
        body.update(override)
        out = curl(self.service, "-s", "-w", "\n%{http_code}", "-X", "POST", "-H",
                   "Content-Type: application/json", "--data-binary", json.dumps(body),
                   self.plan["commit"])
        text, _, code = out.stdout.decode().rpartition("\n")
        return int(code), json.loads(text)

    def signed(self, route, **query):
        port = self.service.relay.port
        path = f"/api/upload/{route}?" + urllib.parse.urlencode(
            {"uid": self.uid, "serialNumber": self.device.serial,
             "context": self.plan["context"], **query})
        out = curl(self.service, "-s", *self.device.headers("GET", path),
                   f"https://tunnel.localhost:{port}{path}")
        return json.loads(out.stdout)

    def end(self):
        return self.signed("end", size=str(len(self.data)), mode="push", filename=self.name,
                           t="1 day", totalChunks=str(self.plan["totalChunks"]))

    def valid(self):
        return self.signed("valid")


def db_rows(service, sql, *args):
    with sqlite3.connect(service.data / "service.db") as db:
        return db.execute(sql, args).fetchall()


def stored(service, upload):
    """What the service keeps of an upload: recorded chunks, chunk files, item state."""
    chunks = db_rows(service, "SELECT idx, size, crc FROM push_chunks WHERE uid = ?", upload.uid)
    (blob, state), = db_rows(service, "SELECT blob_name, state FROM items WHERE uid = ?",
                             upload.uid)
    directory = service.data / "items" / (blob + ".push")
    files = sorted(p.name for p in directory.iterdir()) if directory.exists() else []
    return sorted(chunks), files, state


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("push")
    svc = Service(tmp, extra=["--push-chunk-size", str(CHUNK)])
    yield svc
    svc.close()


@pytest.fixture
def device(service):
    return make_device(service, "SN-" + os.urandom(6).hex())


def test_announcement_names_the_plan(service, device):
    up = Upload(service, device, os.urandom(2 * CHUNK + 10))
    port = service.relay.port
    plan = up.plan
    assert plan["mode"] == "push" and plan["method"] == "POST"
    assert (plan["chunkSize"], plan["totalChunks"]) == (CHUNK, 3)
    base = f"https://tunnel.localhost:{port}/api/upload/push/{up.uid}/"
    assert plan["endpoint"].startswith(base) and plan["endpoint"].endswith("/chunk")
    assert plan["commit"] == plan["endpoint"][:-len("chunk")] + "commit"
    assert "pullKey" not in plan
    # A repeated announcement answers the same plan; the same uid from another account does not.
    assert announce(service, device, uid=up.uid, size=str(len(up.data)), filename=up.name,
                    mode="push", link="", e2ee="False") == (200, plan)
    other = make_device(service, "SN-" + os.urandom(6).hex())
    code, reply = announce(service, other, uid=up.uid, size=str(len(up.data)),
                           filename=up.name, mode="push", link="", e2ee="False")
    assert (code, reply["success"]) == (409, False)


@pytest.mark.parametrize("method", ["POST", "PUT"])
def test_two_chunk_upload_commits_and_serves_the_item(service, device, method, tmp_path):
    data = os.urandom(CHUNK + 12345)
    up = Upload(service, device, data, name="two chunks é.bin")
    for index in (2, 1):  # any order
        code, reply = up.send(index, method=method, tmp=tmp_path)
        assert code == 200 and reply["success"] is True, reply
        assert reply["checksum"] == str(crc32c(up.piece(index)))
    # A resend of a stored chunk is answered alike and stores nothing new.
    before = stored(service, up)
    code, again = up.send(1, method=method, tmp=tmp_path)
    assert code == 200 and again["checksum"] == up.receipts[1]["checksum"]
    assert stored(service, up) == before
    log = service.relay.log_text()
    assert f"push chunk stored: {up.uid} 1" in log
    assert f"push chunk already stored: {up.uid} 1" in log
    assert up.valid()["status"] == "processing"

    code, reply = up.commit()
    assert code == 200 and reply["success"] is True, reply
    assert up.end()["success"] is True
    assert up.valid()["status"] == "ok"
    base = reply["link"].split("?")[0]
    whole = curl(service, "-f", base + "/download")
    assert whole.returncode == 0 and whole.stdout == data
    part = curl(service, "-f", "-r", f"{CHUNK - 5}-{CHUNK + 4}", base + "/download")
    assert part.stdout == data[CHUNK - 5:CHUNK + 5]
    head = curl(service, "-fsI", base + "/download").stdout.decode().lower()
    assert "qbm-mode: http+upload" in head and f"content-length: {len(data)}" in head
    # The chunks are gone once joined; a commit sent again (its answer lost) answers the same.
    assert stored(service, up)[1:] == ([], "stored")
    assert up.commit()[1]["success"] is True
    assert up.send(1, method=method, tmp=tmp_path)[0] == 409


def test_refused_chunks_store_nothing(service, device, tmp_path):
    up = Upload(service, device, os.urandom(2 * CHUNK + 100))
    assert up.send(1, tmp=tmp_path)[0] == 200
    before = stored(service, up)
    wrong_token = up.plan["endpoint"].replace("/chunk", "").rsplit("/", 1)
    wrong_token = wrong_token[0] + "/" + "0" * len(wrong_token[1]) + "/chunk"
    cases = [
        # (name, send arguments, status, message part)
        ("wrong CRC", dict(index=2, checksum="12345"), 400, "Checksum mismatch for chunk 2"),
        ("CRC not a number", dict(index=2, checksum="-1"), 400, "checksum"),
        ("index beyond the last", dict(index=4, data=b"x" * 100), 400, "chunkIndex must be 1 to 3"),
        ("index 0", dict(index=0, data=b"x" * 100), 400, "chunkIndex"),
        ("larger than the chunk size", dict(index=2, data=os.urandom(CHUNK + 1)), 413,
         "larger than the chunk size"),
        ("last chunk too short", dict(index=3, data=b"x" * 99), 400, "100 expected"),
        ("other content for a stored index", dict(index=1, data=os.urandom(CHUNK)), 409,
         "stored already with other content"),
        ("another upload's uid", dict(index=2, uid="push-other"), 400, "uid"),
        ("wrong capability", dict(index=2, endpoint=wrong_token), 404, "Unknown upload"),
    ]
    for method in ("POST", "PUT"):
        for name, args, status, message in cases:
            args = dict(args)
            index = args.pop("index")
            code, reply = up.send(index, method=method, tmp=tmp_path, **args)
            where = (method, name, code, reply)
            assert code == status and reply["success"] is False, where
            assert message in reply["message"], where
            assert stored(service, up) == before, where
    # The upload is still usable after all that.
    for index in (2, 3):
        assert up.send(index, method="PUT", tmp=tmp_path)[0] == 200
    assert up.commit()[0] == 200


def open_chunk_request(service, upload, index):
    """A PUT of chunk `index` whose header and first bytes are sent, its body left unfinished."""
    url = urllib.parse.urlsplit(upload.plan["endpoint"])
    ctx = ssl.create_default_context(cafile=str(service.relay.ca))
    conn = ctx.wrap_socket(socket.create_connection(("127.0.0.1", url.port), timeout=LIMIT_S),
                           server_hostname=url.hostname)
    data = upload.piece(index)
    head = (f"PUT {url.path} HTTP/1.1\r\nHost: {url.netloc}\r\n"
            f"Content-Length: {len(data)}\r\nX-Upload-UID: {upload.uid}\r\n"
            f"X-Upload-Chunk-Index: {index}\r\n\r\n")
    conn.sendall(head.encode() + data[:100])
    return conn


def test_chunks_received_at_once_are_capped(service, device, tmp_path):
    up = Upload(service, device, os.urandom(20 * CHUNK))
    held = []
    try:
        # Each open request holds its place; the 17th of one upload is told to come back.
        for index in range(1, 17):
            held.append(open_chunk_request(service, up, index))
        deadline = time.monotonic() + LIMIT_S
        while True:
            code, reply = up.send(17, method="PUT", tmp=tmp_path)
            if code == 503 or time.monotonic() > deadline:
                break
            assert code == 200  # a place was still free: its request had not been read yet
            time.sleep(0.05)
        assert code == 503 and "Too many chunks" in reply["message"], reply
    finally:
        for conn in held:
            conn.close()
    # Closed requests give their places back (and leave nothing behind).
    deadline = time.monotonic() + LIMIT_S
    while (code := up.send(18, method="PUT", tmp=tmp_path)[0]) == 503:
        assert time.monotonic() < deadline
        time.sleep(0.05)
    assert code == 200
    assert [c[0] for c in stored(service, up)[0]] in ([17, 18], [18])
    while any(name.startswith("in-") for name in stored(service, up)[1]):
        assert time.monotonic() < deadline, stored(service, up)
        time.sleep(0.05)


def test_refused_commits_store_nothing(service, device, tmp_path):
    up = Upload(service, device, os.urandom(2 * CHUNK + 7))
    for index in (1, 3):
        assert up.send(index, tmp=tmp_path)[0] == 200
    code, reply = up.commit()
    assert (code, reply["success"]) == (409, False) and "Chunk 2 is missing" in reply["message"]
    assert up.send(2, tmp=tmp_path)[0] == 200
    receipts = [up.receipts[i] for i in (1, 2, 3)]
    wrong = [receipts[0], {**receipts[1], "checksum": str((int(receipts[1]["checksum"]) + 1)
                                                          % 2 ** 32)}, receipts[2]]
    cases = [
        ("a receipt that does not match", dict(uploadResponses=wrong), 400,
         "receipt of chunk 2"),
        ("a receipt missing", dict(uploadResponses=receipts[:2]), 400, "one receipt per chunk"),
        ("another size", dict(size=5), 400, "size"),
        ("e2ee data for a plain upload", dict(e2ee={"tags": []}), 400, "without encryption"),
    ]
    for name, override, status, message in cases:
        code, reply = up.commit(**override)
        assert (code, reply["success"]) == (status, False), (name, reply)
        assert message in reply["message"], (name, reply)
        assert stored(service, up)[2] == "receiving", name
        assert up.end()["success"] is False, name
    assert up.commit()[0] == 200


def test_faults_answer_as_configured(tmp_path):
    svc = Service(tmp_path, extra=["--push-chunk-size", str(CHUNK), "--push-method", "PUT",
                                   "--upload-faults", "502:1:2,reset:2:1,badsum:3:1"])
    try:
        device = make_device(svc, "SN-" + os.urandom(6).hex())
        up = Upload(svc, device, os.urandom(3 * CHUNK))
        assert up.plan["method"] == "PUT"
        # 502 twice with nothing stored, then stored.
        for _ in range(2):
            code, reply = up.send(1, method="PUT", tmp=tmp_path)
            assert code == 502 and reply["success"] is False
            assert stored(svc, up)[0] == []
        assert up.send(1, method="PUT", tmp=tmp_path)[0] == 200
        # Stored, but the connection is reset instead of answered; the resend is idempotent.
        code, reply = up.send(2, method="PUT", tmp=tmp_path)
        assert (code, reply) == (0, None)
        assert [c[0] for c in stored(svc, up)[0]] == [1, 2]
        code, reply = up.send(2, method="PUT", tmp=tmp_path)
        assert code == 200 and reply["message"] == "Chunk already stored"
        assert f"push chunk already stored: {up.uid} 2" in svc.relay.log_text()
        # Stored, answered with a wrong checksum once; the resend gets the right one.
        right = str(crc32c(up.piece(3)))
        code, reply = up.send(3, method="PUT", tmp=tmp_path)
        assert code == 200 and reply["success"] is True and reply["checksum"] != right
        code, reply = up.send(3, method="PUT", tmp=tmp_path)
        assert code == 200 and reply["checksum"] == right
        code, reply = up.commit()
        assert code == 200 and reply["success"] is True, reply
    finally:
        svc.close()


class EncryptedItem:
    """An item sealed here as an encrypted upload seals it (HTTP form, struct associated data),
    pushed as ciphertext chunks; `e2ee` is the commit's encryption data."""

    def __init__(self, service, device, plain, name="secret notes.txt"):
        self.plain, self.key = plain, os.urandom(32)
        nonce_base = os.urandom(12)
        cipher, self.tags = seal(self.key, nonce_base, name, plain, CHUNK)
        self.up = Upload(service, device, cipher, name=name, e2ee=True)
        self.e2ee = {"tags": self.tags, "nonceBase": base64.b64encode(nonce_base).decode(),
                     "commitment": base64.b64encode(commitment(self.key, CHUNK, len(plain),
                                                               name)).decode(),
                     "chunkSize": CHUNK, "filesize": len(plain), "filename": name}

    @property
    def key_text(self):
        return base64.b64encode(self.key).decode()


def embedded_data(page):
    blob = re.search(rb'EMBEDDED_E2EE_DATA = "([A-Za-z0-9+/=]+)"', page).group(1)
    return json.loads(zlib.decompress(base64.b64decode(blob)))


def test_encrypted_item_commits_and_downloads_with_its_key(service, device, tmp_path):
    item = EncryptedItem(service, device, os.urandom(2 * CHUNK + 333))
    up = item.up
    for index in (1, 2, 3):
        assert up.send(index, tmp=tmp_path)[0] == 200
    e2ee = item.e2ee
    refusals = [
        ("no e2ee data", {}, "has no e2ee data"),
        ("a tag short", {**e2ee, "tags": e2ee["tags"][:2]}, "one tag per chunk (3)"),
        ("a tag twice", {**e2ee, "tags": e2ee["tags"][:2] + e2ee["tags"][:1]}, "each once"),
        ("an index beyond", {**e2ee, "tags": e2ee["tags"][:2] + [
            {"chunkIndex": 3, "tag": e2ee["tags"][2]["tag"]}]}, "each once"),
        ("a tag not 16 bytes", {**e2ee, "tags": e2ee["tags"][:2] + [
            {"chunkIndex": 2, "tag": "AAAA"}]}, "16 bytes"),
        ("another chunk size", {**e2ee, "chunkSize": CHUNK * 2}, "chunkSize"),
        ("no nonce base", {k: v for k, v in e2ee.items() if k != "nonceBase"}, "nonceBase"),
    ]
    for name, data, message in refusals:
        override = {"e2ee": data} if data else {}
        code, reply = up.commit(**override)
        assert (code, reply["success"]) == (400, False), (name, reply)
        assert message in reply["message"], (name, reply)
        assert stored(service, up)[2] == "receiving", name
    code, reply = up.commit(e2ee={**e2ee, "tags": list(reversed(e2ee["tags"]))})
    assert code == 200 and reply["success"] is True, reply
    assert up.end()["success"] is True
    base = reply["link"].split("?")[0]

    head = curl(service, "-fsI", base).stdout.decode().lower()
    assert "qbm-mode: http+e2ee+upload" in head
    page = curl(service, "-fs", base).stdout
    data = embedded_data(page)
    assert data["manifest"] == {"filename": "secret notes.txt", "filesize": len(item.plain),
                                "chunkSize": CHUNK}
    assert data["tags"] == e2ee["tags"]  # ordered by index
    assert (data["nonceBase"], data["commitment"]) == (e2ee["nonceBase"], e2ee["commitment"])
    # The service holds ciphertext only.
    assert curl(service, "-fs", base + "/download").stdout == up.data != item.plain

    env = client_env(service, tmp_path)
    cases = [
        ("key in the fragment", "#" + item.key_text, "", 0, "Encryption key verified"),
        ("key typed", "", item.key_text + "\n", 0, "Encryption key verified"),
        ("wrong key typed", "", base64.b64encode(os.urandom(32)).decode() + "\n", 1,
         WRONG_KEY_TEXT),
    ]
    for name, suffix, typed, status, text in cases:
        out = tmp_path / name.replace(" ", "-")
        out.mkdir()
        run = subprocess.run([str(BIN / "qbm"), "--cli", "download", reply["link"] + suffix,
                              "--output", str(out)], env=env, cwd=tmp_path, input=typed,
                             capture_output=True, text=True, timeout=LIMIT_S)
        where = (name, run.stdout, run.stderr)
        assert run.returncode == status and LOCK_LINE in run.stdout and text in run.stdout, where
        assert ("Encryption key: " in run.stdout) == (suffix == ""), where
        saved = out / "secret notes.txt"
        if status == 0:
            assert saved.read_bytes() == item.plain, where
        else:
            assert not saved.exists(), where


@pytest.mark.skipif(not (MODULES / "playwright-core").is_dir(),
                    reason="run `npm ci` in tests/browser first")
def test_encrypted_item_page_decrypts_in_chromium(service, device, tmp_path, browser):
    item = EncryptedItem(service, device, os.urandom(3 * CHUNK + 4321), name="Bericht ü.bin")
    for index in (1, 2, 3, 4):
        assert item.up.send(index, tmp=tmp_path)[0] == 200
    code, reply = item.up.commit(e2ee=item.e2ee)
    assert code == 200, reply
    assert item.up.end()["success"] is True
    link, port = reply["link"], service.relay.port
    wrong = base64.b64encode(os.urandom(32)).decode()
    cases = [
        # (name, link suffix, runner arguments, state, status text)
        ("key in the fragment", "#" + urllib.parse.quote(item.key_text, safe="+/="),
         ["--click", "none"], "complete", "Decrypted and saved."),
        ("key typed", "", ["--fill", f"#key-input={item.key_text}", "--click",
                           "#decrypt-button"], "complete", "Decrypted and saved."),
        ("wrong key typed", "", ["--fill", f"#key-input={wrong}", "--click", "#decrypt-button"],
         "failed", WRONG_KEY_TEXT),
    ]
    for name, suffix, args, state, text in cases:
        result = browser(link + suffix, port, extra=args)
        where = (name, result)
        assert result["state"] == state and text in result["status"], where
        assert result["name"] == "Bericht ü.bin", where
        if state == "complete":
            assert pathlib.Path(result["saved"]).read_bytes() == item.plain, where
        else:
            assert result["saved"] is None and not result["leftovers"], where


def test_default_chunk_size_and_chunks_larger_than_a_read(tmp_path):
    svc = Service(tmp_path)  # no --push-chunk-size: the size table decides
    try:
        device = make_device(svc, "SN-" + os.urandom(6).hex())
        data = os.urandom(4 * 1024 * 1024 + 1000)
        up = Upload(svc, device, data)
        assert (up.plan["chunkSize"], up.plan["totalChunks"]) == (4 * 1024 * 1024, 2)
        small = Upload(svc, device, os.urandom(300 * 1024))
        assert (small.plan["chunkSize"], small.plan["totalChunks"]) == (300 * 1024, 1)
        # Many reads make one chunk, in both forms.
        assert up.send(1, method="POST", tmp=tmp_path)[0] == 200
        assert up.send(2, method="PUT", tmp=tmp_path)[0] == 200
        code, reply = up.commit()
        assert code == 200, reply
        assert up.end()["success"] is True
        got = curl(svc, "-f", reply["link"].split("?")[0] + "/download")
        assert got.returncode == 0 and got.stdout == data
    finally:
        svc.close()
