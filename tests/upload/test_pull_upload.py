"""Uploads against qbm-relay --data over TLS with the dev CA and a logged-in client: a pull
upload end to end (announcement, the service's fetch through the tunnel, the publish lines, the
JSON result, the stored item downloaded by `qbm download` and curl after the sender stopped), the
push announcement refused (too many pending pushes) and the fallback to pull, what the service refuses, and retention."""
import contextlib
import json
import os
import socket
import sqlite3
import struct
import subprocess
import sys
import threading
import time
import urllib.parse

import pytest

from qbmtest import BIN, LIMIT_S, SOURCE, free_port, sha256_bytes, sha256_file, wait_until
from sharekit import Relay, pump, random_file

sys.path.insert(0, str(SOURCE / "tests" / "features"))
sys.path.insert(0, str(SOURCE / "tests" / "service"))
from test_account_login import Service, cli_login, client_env  # noqa: E402
from test_service import Device  # noqa: E402


def upload_env(service, home, **extra):
    env = client_env(service, home)
    env["DISABLE_ADDONS"] = "Tunnels,GUI"
    # The service's fetch is paced (--pull-rate below), so bytes the sharer has sent may still be
    # on their way: ten polls a second apart leave it ten seconds to finish.
    env["UPLOAD_DEFAULT_SERVER_READY_WAIT"] = "1"
    env.pop("UPLOAD_METHOD", None)
    env.pop("UPLOAD_NO_RETRY", None)
    env.update(extra)
    return env


def share_upload(env, path, label, *extra, cwd=None):
    return subprocess.run([str(BIN / "qbm"), "--cli", "share", str(path), "--upload", label,
                           *extra], env=env, cwd=cwd, capture_output=True, text=True,
                          timeout=LIMIT_S, stdin=subprocess.DEVNULL)


def curl(service, *args):
    return subprocess.run(["curl", "-sS", "--cacert", str(service.relay.ca), *args],
                          capture_output=True, timeout=LIMIT_S)


def item_rows(service):
    with sqlite3.connect(service.data / "service.db") as db:
        return db.execute("SELECT uid, state, blob_name, serial_number FROM items").fetchall()


def stored_files(service):
    items = service.data / "items"
    return sorted(p.name for p in items.iterdir()) if items.exists() else []


def published_link(stdout):
    lines = stdout.splitlines()
    index = lines.index("Please share the link below with the person you'd like to share the file with.")
    return lines[index + 2]


@pytest.fixture(scope="module")
def account(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("upload")
    service = Service(tmp, extra=["--pull-rate", str(512 * 1024)])
    home = tmp / "home"
    home.mkdir()
    cli_login(service, client_env(service, home))
    yield service, home
    service.close()


def test_pull_upload_end_to_end(account, tmp_path):
    service, home = account
    report = random_file(tmp_path / "report.pdf", 1024 * 1024 + 17)
    out_json = tmp_path / "out.json"
    run = share_upload(upload_env(service, home, UPLOAD_METHOD="pull"), report, "1 day",
                       "--json", str(out_json))
    assert run.returncode == 0, run.stdout + run.stderr
    out = run.stdout
    assert "UPLOAD_METHOD environment variable detected, using pull method to upload." in out
    assert "] Uploading to server" in out
    assert "Server verification completed successfully!" in out
    link = published_link(out)
    host = service.client_env["FILESHARE_TEST"]
    assert link.startswith(host + "/u/") and "?until=" in link
    assert "Your file will be stored on our servers until 20" in out
    assert link.split("?")[0] + "/settings" in out.splitlines()
    result = json.loads(out_json.read_text())
    assert result["link"] == link and result["upload_mode"] == "server"

    # The sender has ended; the service serves the stored copy.
    env = upload_env(service, home)
    (tmp_path / "got").mkdir()
    got = subprocess.run([str(BIN / "qbm"), "--cli", "download", link, "--output",
                          str(tmp_path / "got")], env=env, capture_output=True, text=True,
                         timeout=LIMIT_S)
    assert got.returncode == 0, got.stdout + got.stderr
    assert sha256_file(tmp_path / "got" / "report.pdf") == sha256_file(report)
    base = link.split("?")[0]
    whole = curl(service, "-f", base + "/download")
    assert whole.returncode == 0 and whole.stdout == report.read_bytes()
    part = curl(service, "-f", "-r", "1000-1999", base + "/download")
    assert part.stdout == report.read_bytes()[1000:2000]
    head = curl(service, "-fI", base)
    assert b"qbm-mode: http+upload" in head.stdout.lower()
    page = curl(service, "-f", base)
    assert b"report.pdf" in page.stdout and b"<footer>" in page.stdout
    assert curl(service, "-f", base + "/settings").returncode == 0
    status = json.loads(curl(service, "-f", base + "/status").stdout)
    assert status["state"] == "stored"
    # Names never become paths: the stored file has the service's random name.
    assert "report.pdf" not in stored_files(service)


def fill_pending_pushes(service):
    """Announced push uploads that never committed, as many as one account may have: the
    service then refuses the logged-in account's next push."""
    with sqlite3.connect(service.data / "service.db") as db:
        (serial,), = db.execute("SELECT serial_number FROM accounts WHERE email = ?",
                                ("a@example.test",)).fetchall()
        for n in range(8):
            db.execute("INSERT OR IGNORE INTO items VALUES (?, ?, 'x.bin', 1, '1 day', ?, 'push', "
                       "'receiving', 0, ?, '', ?, 'c', ?)",
                       (f"pending-{n}", serial, int(time.time()) + 86400, os.urandom(8).hex(),
                        os.urandom(16).hex(), int(time.time())))


@pytest.mark.parametrize("no_retry", [False, True])
def test_push_refused_falls_back_to_pull(account, tmp_path, no_retry):
    service, home = account
    fill_pending_pushes(service)
    item = random_file(tmp_path / "notes.bin", 4096)
    extra = {"UPLOAD_NO_RETRY": "True"} if no_retry else {}
    run = share_upload(upload_env(service, home, **extra), item, "3 hours")
    out = run.stdout
    assert ("Server temporarily cannot process this file: This account has too many uploads "
            "waiting for chunks") in out
    if no_retry:
        assert run.returncode == 1 and "Retrying..." not in out
        assert "Server verification completed successfully!" not in out
    else:
        assert run.returncode == 0, out + run.stderr
        assert "Retrying..." in out and "] Uploading to server" in out
        link = published_link(out)
        assert curl(service, "-f", link.split("?")[0] + "/download").stdout == item.read_bytes()


def test_empty_item_is_stored(account, tmp_path):
    service, home = account
    empty = tmp_path / "empty.txt"
    empty.write_bytes(b"")
    run = share_upload(upload_env(service, home, UPLOAD_METHOD="pull"), empty, "3 hours")
    assert run.returncode == 0, run.stdout + run.stderr
    link = published_link(run.stdout)
    whole = curl(service, "-f", "-D", "-", link.split("?")[0] + "/download")
    assert whole.returncode == 0 and b"content-length: 0" in whole.stdout.lower()


def pull_link_of(service, file_name):
    """The share link the service fetches for the pull of `file_name` (from its database)."""
    def fetching():
        with sqlite3.connect(service.data / "service.db") as db:
            row = db.execute("SELECT pull_link FROM items WHERE state = 'fetching' AND "
                             "file_name = ?", (file_name,)).fetchone()
        return row and row[0]
    return wait_until(fetching, "no pull announced")


# What a stranger may try on a pull share: each answers 403, and none tells the item's name.
STRANGER_REQUESTS = [
    ("GET /download", [], "/download"),
    ("HEAD /download", ["-I"], "/download"),
    ("HEAD of the link", ["-I"], ""),
    ("page", ["-A", "Mozilla/5.0"], ""),
    ("page by path", [], "/static/index.html"),
    ("status", [], "/status"),
    ("peer-to-peer offer", [], "/offer"),
    ("key exchange", [], "/e2ee/manifest"),
    ("POST /shutdown", ["-X", "POST", "-H", "Content-Type: application/json", "--data",
                        '{"message": "stop"}'], "/shutdown"),
]


def test_strangers_learn_nothing_and_cannot_stop_a_pull(account, tmp_path):
    service, home = account
    # 6 MiB at the service's 512 KiB/s: the share answers for about twelve seconds, time enough
    # for the strangers' requests on a busy machine. The sharer's bytes sit in socket buffers
    # long before the fetch ends, so its wait for the service's verification is made longer too.
    size = 6 * 1024 * 1024
    item = random_file(tmp_path / "slow.bin", size)
    proc = subprocess.Popen([str(BIN / "qbm"), "--cli", "share", str(item), "--upload", "3 hours"],
                            env=upload_env(service, home, UPLOAD_METHOD="pull",
                                           UPLOAD_DEFAULT_SERVER_READY_WAIT="3"),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        share_link = pull_link_of(service, "slow.bin")

        def stranger(options, route):
            out = curl(service, "-s", "-D", "-", "-w", "\n%{http_code}", *options,
                       share_link + route)
            text, _, code = out.stdout.decode("utf-8", "replace").rpartition("\n")
            return code, text

        # The relay answers for the share once its tunnel is up.
        wait_until(lambda: stranger([], "/status")[0] == "403", "the share's server answering")
        for what, options, route in STRANGER_REQUESTS:
            code, text = stranger(options, route)
            assert code == "403", (what, code, text)
            assert "slow.bin" not in text and str(size) not in text, (what, text)
        out, err = proc.communicate(timeout=LIMIT_S)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, out + err
    assert "Server error reported" not in out
    assert "Server verification completed successfully!" in out


class CuttingFront:
    """A TCP forwarder on loopback in front of the relay (which listens on `relay_port` behind
    it). It resets, once, the first connection that has carried `cut_after` bytes from the relay
    to its client: during a pull only the service's fetch of the item draws that much (the
    sharer's tunnel carries the item the other way). For each connection opened after that it
    records how many bytes the relay sent back."""

    def __init__(self, port, relay_port, cut_after):
        self.relay_port, self.cut_after = relay_port, cut_after
        self.cut = threading.Event()
        self.lock = threading.Lock()
        self.after_cut = []  # one entry per later connection: bytes relay -> client
        self.listener = socket.create_server(("127.0.0.1", port))
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        # The relay may still be starting: its port is retried for a bounded time.
        try:
            relay = wait_until(self._connect, "the relay behind the front")
        except TimeoutError:
            client.close()
            return
        slot = None
        if self.cut.is_set():
            with self.lock:
                slot = len(self.after_cut)
                self.after_cut.append(0)
        threading.Thread(target=pump, args=(client, relay), daemon=True).start()
        carried = 0
        while True:
            try:
                data = relay.recv(65536)
                if not data:
                    break
                client.sendall(data)
            except OSError:
                break
            carried += len(data)
            if slot is not None:
                with self.lock:
                    self.after_cut[slot] = carried
            elif carried >= self.cut_after and not self.cut.is_set():
                self.cut.set()
                # A reset, not a close: the client sees the connection break mid-body.
                client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                break
        for end in (client, relay):
            with contextlib.suppress(OSError):
                end.shutdown(socket.SHUT_RDWR)
            end.close()

    def _connect(self):
        relay = socket.socket()
        # Small buffers on the front's side: what it holds in flight stays small.
        relay.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        try:
            relay.connect(("127.0.0.1", self.relay_port))
        except OSError:
            relay.close()
            return None
        return relay

    def close(self):
        self.listener.close()


def test_broken_fetch_resumes_with_range(tmp_path):
    # Far more than the socket buffers between the sharer and the front hold, so the cut after
    # the first MiB lands while the sharer is still sending.
    size = 48 * 1024 * 1024
    front = CuttingFront(free_port(), free_port(), cut_after=1024 * 1024)
    service = Service(tmp_path, port=front.listener.getsockname()[1],
                      extra=["--listen-port", str(front.relay_port)])
    try:
        home = tmp_path / "home"
        home.mkdir()
        cli_login(service, client_env(service, home))
        item = random_file(tmp_path / "resumed.bin", size)
        run = share_upload(upload_env(service, home, UPLOAD_METHOD="pull"), item, "1 day")
        assert run.returncode == 0, run.stdout + run.stderr
        assert front.cut.is_set()
        assert "The server's fetch was interrupted; waiting for it to resume." in run.stdout
        assert "Server verification completed successfully!" in run.stdout
        # The resumed fetch asked for the rest only: no later connection carried the whole item.
        with front.lock:
            resumed = max(front.after_cut, default=0)
        assert 0 < resumed < size, front.after_cut
        base = published_link(run.stdout).split("?")[0]
        whole = curl(service, "-f", base + "/download")
        assert whole.returncode == 0 and sha256_bytes(whole.stdout) == sha256_file(item)
    finally:
        service.close()
        front.close()


def make_device(service, serial):
    """An account with a bound device written into the service's tables (as login writes it)."""
    device = Device(service.data / "service.db", serial, "dev-" + os.urandom(6).hex(),
                    "v3.public." + os.urandom(12).hex())
    device.serial = serial
    return device


def announce(service, device, **fields):
    port = service.client_env["FILESHARE_TEST"].rsplit(":", 1)[1]
    query = {"t": "1 day", "uid": "u1", "size": "5", "serialNumber": device.serial,
             "filename": "a.txt", "e2ee": "False", "mode": "pull",
             "link": f"https://4000.tunnel.localhost:{port}/{fields.get('uid', 'u1')}"}
    query.update(fields)
    path = "/api/upload?" + urllib.parse.urlencode(query, quote_via=urllib.parse.quote)
    out = curl(service, "-s", "-w", "\n%{http_code}", *device.headers("GET", path),
               f"https://tunnel.localhost:{port}{path}")
    body, _, code = out.stdout.decode().rpartition("\n")
    return int(code), json.loads(body)


@pytest.mark.parametrize("fields, status, message", [
    ({"link": "https://example.org/u1"}, 400, "link must be the share's own link"),
    ({"link": "https://4000.tunnel.localhost.evil.test/u1"}, 400, "link must be"),
    ({"filename": "../a.txt"}, 400, "filename"),
    ({"filename": "a\x00b"}, 400, "filename"),
    ({"filename": "x" * 4096}, 400, "filename"),
    ({"uid": "../u1"}, 400, "uid"),
    ({"t": "1 year"}, 400, "retention"),
    ({"size": "-1"}, 400, "size"),
    ({"serialNumber": "SN-OTHER"}, 403, "serialNumber"),
])
def test_refused_announcements_store_nothing(account, fields, status, message):
    service, _ = account
    device = make_device(service, "SN-" + os.urandom(6).hex())
    before = item_rows(service)
    code, reply = announce(service, device, **fields)
    assert (code, reply["success"]) == (status, False), reply
    assert message in reply["message"]
    assert item_rows(service) == before


def test_uid_of_another_account_is_refused(account):
    service, _ = account
    ada = make_device(service, "SN-ADA")
    bob = make_device(service, "SN-BOB")
    code, reply = announce(service, ada, uid="shared-uid")
    assert code == 200 and reply["success"] is True and reply["pullKey"]
    again = announce(service, ada, uid="shared-uid")  # the same announcement answers the same
    assert again == (200, reply)
    code, other = announce(service, bob, uid="shared-uid")
    assert (code, other["success"]) == (409, False)
    assert "another account" in other["message"]
    rows = [r for r in item_rows(service) if r[0] == "shared-uid"]
    assert [r[3] for r in rows] == ["SN-ADA"]


def test_shortest_retention_expires_and_is_deleted(tmp_path):
    service = Service(tmp_path)
    try:
        home = tmp_path / "home"
        home.mkdir()
        cli_login(service, client_env(service, home))
        item = random_file(tmp_path / "brief.bin", 2048)
        run = share_upload(upload_env(service, home, UPLOAD_METHOD="pull"), item, "3 hours")
        assert run.returncode == 0, run.stdout + run.stderr
        base = published_link(run.stdout).split("?")[0]
        (blob,) = stored_files(service)
    finally:
        service.close()
    # The same data directory, with the service's clock past the three hours.
    relay = Relay(tmp_path, extra=["--data", str(service.data), "--clock-offset",
                                   str(3 * 3600 + 60)])
    try:
        # The sweep runs when the relay starts and on every heartbeat after.
        deadline = time.monotonic() + LIMIT_S
        # The file goes first, then the row is marked: wait for both.
        while ((blob in stored_files(service) or
                [r[1] for r in item_rows(service)] != ["expired"]) and
               time.monotonic() < deadline):
            time.sleep(0.05)
        assert blob not in stored_files(service)
        assert [r[1] for r in item_rows(service)] == ["expired"]
        uid = base.rsplit("/", 1)[1]
        url = f"https://tunnel.localhost:{relay.port}/u/{uid}"
        plain = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert",
                                str(relay.ca), url + "/download"], capture_output=True, text=True)
        assert plain.stdout == "404"
        page = subprocess.run(["curl", "-s", "-w", "\n%{http_code}", "--cacert", str(relay.ca),
                               "-H", "Accept: text/html", url], capture_output=True, text=True)
        body, _, code = page.stdout.rpartition("\n")
        assert code == "410" and "expired" in body
    finally:
        relay.close()
