"""The service inside qbm-relay (--data): its endpoints over real TLS with curl, its keys and rows
across a restart, signed requests made with an independent implementation (python3-cryptography
and hashlib.blake2b), and two relays sharing one PostgreSQL server of the test's own."""
import base64
import hashlib
import hmac
import json
import os
import pathlib
import pwd
import shutil
import signal
import socket
import sqlite3
import ssl
import subprocess
import tempfile
import time
import uuid

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from qbmtest import free_port, relay_threads, stop, wait_until

BIN = pathlib.Path(os.environ.get("QBM_BIN_DIR", "build/test/bin"))
DOMAIN = "tunnel.localhost"
PG_BIN = pathlib.Path("/usr/lib/postgresql/15/bin")


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class Relay:
    def __init__(self, tmp, data, ca_dir, extra=(), port=None):
        self.port = port or free_port()
        self.data = data
        self.ca = ca_dir / "ca.pem"
        self.args = [str(BIN / "qbm-relay"), "--domain", f"{DOMAIN}:{self.port}",
                     "--dev-ca", str(ca_dir), *([] if data is None else ["--data", str(data)]),
                     *extra, *relay_threads(extra)]
        self.log_path = tmp / f"relay-{self.port}-{time.monotonic_ns()}.log"
        self.log = open(self.log_path, "w+")
        self.proc = subprocess.Popen(self.args, stdout=subprocess.DEVNULL, stderr=self.log)
        wait_until(lambda: self.proc.poll() is not None or port_open(self.port),
                   f"relay on {self.port}")
        assert self.proc.poll() is None, self.log_text()

    @property
    def base(self):
        return f"https://{DOMAIN}:{self.port}"

    def log_text(self):
        self.log.flush()
        return self.log_path.read_text()

    def close(self):
        code = stop(self.proc)
        self.log.close()
        return code


def curl(relay, path, *extra):
    """(status, parsed JSON body) of a request to the relay's own host name."""
    out = subprocess.run(["curl", "-sS", "--noproxy", "*", "--cacert", str(relay.ca),
                          "-w", "\n%{http_code}", *extra, relay.base + path],
                         capture_output=True, timeout=300)
    assert out.returncode == 0, out.stderr
    body, _, status = out.stdout.rpartition(b"\n")
    return int(status), json.loads(body)


def tunnel_token_accepted(relay, token):
    """Opens a control connection with `token`: True when the relay grants a tunnel."""
    ctx = ssl.create_default_context(cafile=str(relay.ca))
    raw = socket.create_connection(("127.0.0.1", relay.port), timeout=10)
    with ctx.wrap_socket(raw, server_hostname=f"0.{DOMAIN}") as conn:
        def frame():
            buf = b""
            while not buf.endswith(b"\0"):
                chunk = conn.recv(1)
                if not chunk:
                    return None
                buf += chunk
            return json.loads(buf[:-1])
        challenge = uuid.UUID(frame()["Challenge"])
        answer = hmac.new(hashlib.sha256(token.encode()).digest(), challenge.bytes,
                          hashlib.sha256).hexdigest()
        conn.sendall(json.dumps({"Authenticate": answer, "token": token, "role": "ctrl"}).encode()
                     + b"\0")
        conn.sendall(json.dumps({"Hello": 0}).encode() + b"\0")
        reply = frame()
        return isinstance(reply, dict) and "Hello" in reply


def public_key_of(pem_file):
    key = serialization.load_pem_private_key(pem_file.read_bytes(), None)
    der = key.public_key().public_bytes(serialization.Encoding.DER,
                                        serialization.PublicFormat.SubjectPublicKeyInfo)
    return base64.b64encode(der).decode()


@pytest.fixture
def tmp(tmp_path):
    return tmp_path


# ---- endpoints, files and restart ----------------------------------------------------------------

def test_endpoints_files_and_a_restart(tmp):
    data, ca_dir = tmp / "data", tmp / "ca"
    versions = ["--client-version", "3.8.0", "--client-minimum", "3.6.0"]
    relay = Relay(tmp, data, ca_dir, versions)
    try:
        assert curl(relay, "/version?format=json") == (
            200, {"version": "3.8.0", "minimum": "3.6.0"})
        assert curl(relay, "/api/tunnels?size=123") == (
            200, [{"domain": f"{DOMAIN}:{relay.port}"}])
        status, body = curl(relay, "/api/tunnels?size=lots")
        assert status == 400 and body["success"] is False and body["message"]
        status, key = curl(relay, "/api/server/key")
        assert status == 200 and set(key) == {"serverPublicKey"}
        assert key["serverPublicKey"] == public_key_of(data / "signing-key.pem")
        assert curl(relay, "/api/user/SN-404") == (
            200, {"result": False, "message": "Unknown account"})
        assert curl(relay, "/api/user/..%2F..%2Fetc")[1]["result"] is False
        status, body = curl(relay, "/no/such/page")
        assert status == 404 and body == {"success": False, "message": "Not found"}
        status, body = curl(relay, "/api/server/key", "-X", "POST")
        assert status == 405 and body["success"] is False
        # The relay's own routes still answer beside the service.
        assert curl(relay, "/")[1]["service"] == "qbm-relay"
        status, token = curl(relay, "/api/tunnel/token")
        assert status == 200 and tunnel_token_accepted(relay, token["token"])

        # An account (created through the database until login exists) shows name and address only.
        with sqlite3.connect(data / "service.db") as db:
            assert db.execute("PRAGMA journal_mode").fetchone() == ("wal",)
            db.execute("INSERT INTO accounts VALUES ('SN1', 'Ada', 'ada@example.org')")
            db.execute("INSERT INTO devices VALUES ('dev1', 'SN1', 'not shown')")
        assert curl(relay, "/api/user/SN1") == (
            200, {"result": True, "user": "Ada", "email": "ada@example.org"})
    finally:
        assert relay.close() == 0

    for name in ("signing-key.pem", "endorsement-key.pem", "tunnel-token.key", "service.db"):
        assert (data / name).stat().st_mode & 0o777 == 0o600, name
    assert data.stat().st_mode & 0o777 == 0o700

    # Same command line again: same keys, same rows, and the old tunnel token still works.
    relay = Relay(tmp, data, ca_dir, versions, port=relay.port)
    try:
        assert curl(relay, "/api/server/key")[1] == key
        assert curl(relay, "/api/user/SN1")[1]["user"] == "Ada"
        assert tunnel_token_accepted(relay, token["token"])
    finally:
        relay.close()

    # --client-env prints what a client sets, and exits without listening.
    out = subprocess.run(relay.args + ["--client-env"], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    lines = dict(line.split("=", 1) for line in out.stdout.splitlines())
    assert lines == {
        "FILESHARE_TEST": relay.base,
        "QBM_ENDORSEMENT_PUBLIC_KEY": public_key_of(data / "endorsement-key.pem"),
        "BUILTIN_TUNNEL": f"{DOMAIN}:{relay.port}",
        "TUNNEL_TOKEN_SERVER_URL": relay.base,
        "SSL_CERT_FILE": str(ca_dir / "ca.pem"),
    }
    assert len(lines["QBM_ENDORSEMENT_PUBLIC_KEY"]) == 160
    assert not port_open(relay.port)


def test_a_relay_without_data_works_as_before(tmp):
    relay = Relay(tmp, None, tmp / "ca")
    try:
        assert curl(relay, "/version?format=json")[0] == 404
        status, token = curl(relay, "/api/tunnel/token")
        assert status == 200 and tunnel_token_accepted(relay, token["token"])
        assert not tunnel_token_accepted(relay, "1.99999999999.00.AAAA")
    finally:
        relay.close()
    assert not (tmp / "data").exists()


# ---- signed requests -----------------------------------------------------------------------------

def body_hash(body: bytes):
    if len(body) > 256:
        body = body[:128] + body[-128:]
    return hashlib.blake2b(body, digest_size=64).hexdigest()


def sign(key, method, path, body=b"", timestamp=None):
    timestamp = str(int(time.time()) if timestamp is None else timestamp)
    message = f"{method} {path}\n{timestamp}\n{body_hash(body)}".encode()
    signature = key.sign(message, ec.ECDSA(hashes.SHA256()))
    return timestamp, base64.b64encode(signature).decode()


class Device:
    """An account with a bound device and a session, written into the service's tables the way
    login will write them."""

    def __init__(self, db_path, serial, device_id, token):
        self.key = ec.generate_private_key(ec.SECP384R1())
        self.token = token
        public = base64.b64encode(self.key.public_key().public_bytes(
            serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)).decode()
        with sqlite3.connect(db_path) as db:
            db.execute("INSERT INTO accounts VALUES (?, ?, ?)", (serial, serial, f"{serial}@x.org"))
            db.execute("INSERT INTO devices VALUES (?, ?, ?)", (device_id, serial, public))
            db.execute("INSERT INTO sessions VALUES (?, ?, ?, ?)",
                       (hashlib.sha256(token.encode()).hexdigest(), serial, device_id,
                        int(time.time()) + 3600))

    def headers(self, method, path, body=b"", timestamp=None, token=None, signature=None):
        ts, sig = sign(self.key, method, path, body, timestamp)
        token = self.token if token is None else token
        return ([] if token == "" else ["-H", f"Authorization: Bearer {token}"]) + [
            "-H", f"X-QBM-Timestamp: {ts}", "-H", f"X-QBM-Signature: {signature or sig}",
            "-H", "Content-Type: application/json"]


@pytest.fixture
def service(tmp):
    relay = Relay(tmp, tmp / "data", tmp / "ca")
    yield relay
    relay.close()


def used_signatures(relay):
    with sqlite3.connect(relay.data / "service.db") as db:
        return db.execute("SELECT COUNT(*) FROM used_signatures").fetchone()[0]


def test_signed_requests(tmp, service):
    db = service.data / "service.db"
    ada = Device(db, "SN1", "device-ada", "v3.public.ada")
    bob = Device(db, "SN2", "device-bob", "v3.public.bob")

    headers = ada.headers("GET", "/api/session")
    assert curl(service, "/api/session", *headers) == (
        200, {"success": True, "serialNumber": "SN1", "deviceId": "device-ada"})
    assert used_signatures(service) == 1

    # Query text may be signed as part of the path; a JSON body in its compact form even when
    # the wire carries other spacing.
    assert curl(service, "/api/session?x=1", *ada.headers("GET", "/api/session?x=1"))[0] == 200
    compact = json.dumps({"b": 1, "a": "é"}, separators=(",", ":")).encode()
    spaced = json.dumps({"b": 1, "a": "é"}, ensure_ascii=False).encode()
    assert curl(service, "/api/session", "-X", "POST", "--data-binary", spaced,
                *ada.headers("POST", "/api/session", compact))[0] == 200

    body = b'{"amount":1}'
    refusals = {
        "replayed signature": (headers, [], 401, "Signature already used"),
        "no token": (ada.headers("GET", "/api/session", token=""), [], 401, "session token"),
        "unknown token": (ada.headers("GET", "/api/session", token="v3.public.nobody"), [], 401,
                          "Invalid or expired session"),
        "token of another device": (ada.headers("GET", "/api/session", token=bob.token), [], 401,
                                    "Signature does not match"),
        "wrong signature": (ada.headers("GET", "/api/other"), [], 401, "Signature does not match"),
        "timestamp outside the window": (
            ada.headers("GET", "/api/session", timestamp=int(time.time()) - 400), [], 401,
            "window"),
        "body changed after signing": (ada.headers("POST", "/api/session", body),
                                       ["-X", "POST", "--data-binary", '{"amount":2}'], 401,
                                       "Signature does not match"),
        "malformed Base64": (ada.headers("GET", "/api/session", signature="@@@@"), [], 400,
                             "Malformed signature"),
        "Base64 of something not DER": (
            ada.headers("GET", "/api/session", signature=base64.b64encode(b"x" * 100).decode()),
            [], 400, "Malformed signature"),
    }
    before = used_signatures(service)
    for name, (request_headers, extra, status, message) in refusals.items():
        got_status, got = curl(service, "/api/session", *request_headers, *extra)
        assert got_status == status, name
        assert got["success"] is False and message in got["message"], (name, got)
    assert used_signatures(service) == before


def api_client(relay, command):
    """The program's own API client (qbm-api-client) against the service, over TLS."""
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env["SSL_CERT_FILE"] = str(relay.ca)
    out = subprocess.run([str(BIN / "qbm-api-client"), json.dumps({"baseUrl": relay.base,
                                                                   **command})],
                         capture_output=True, text=True, timeout=300, env=env)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def test_the_programs_client_against_the_service(tmp, service):
    ada = Device(service.data / "service.db", "SN1", "device-ada", "v3.public.ada")
    private = base64.b64encode(ada.key.private_bytes(
        serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption())).decode()
    device = {"sessionToken": ada.token, "deviceId": "device-ada", "privateKey": private,
              "serverTime": int(time.time())}

    # Plain endpoints: the client's answers equal what curl gets.
    for endpoint, ns, params in [("version", "", {"format": "json"}),
                                 ("tunnels", "api", {"size": "1"}),
                                 ("server/key", "api", {}),
                                 ("user/SN1", "api", {}),
                                 ("user/nobody", "api", {})]:
        path = "/" + "/".join(p for p in (ns, endpoint) if p)
        query = "&".join(f"{k}={v}" for k, v in params.items())
        got = api_client(service, {"handler": "default", "method": "get", "endpoint": endpoint,
                                   "ns": ns, "params": params})
        assert got["ok"], (endpoint, got)
        assert got["reply"] == curl(service, path + ("?" + query if query else ""))[1], endpoint

    # Signed requests: accepted once each (a fresh signature per request), refused when the
    # device's key is not the bound one.
    for _ in range(2):
        got = api_client(service, {"handler": "device", "method": "get", "endpoint": "session",
                                   "device": device})
        assert got["ok"] and got["reply"]["serialNumber"] == "SN1", got
    other = ec.generate_private_key(ec.SECP384R1()).private_bytes(
        serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption())
    got = api_client(service, {"handler": "device", "method": "get", "endpoint": "session",
                               "device": {**device, "privateKey": base64.b64encode(other).decode()}})
    assert not got["ok"] and got["error"] == "UnauthenticatedError" and got["status"] == 401, got


def test_a_64_mib_json_body_is_refused_unread(tmp, service):
    big = tmp / "big.json"
    with open(big, "wb") as f:
        f.write(b'{"a":"')
        f.truncate(64 * 1024 * 1024 - 2)
        f.seek(0, os.SEEK_END)
        f.write(b'"}')
    for extra in ([], ["-H", "Transfer-Encoding: chunked"]):
        status, body = curl(service, "/api/session", "-X", "POST", "--data-binary", f"@{big}",
                            "-H", "Content-Type: application/json", *extra)
        assert status == 413, extra
        assert body == {"success": False, "message": "Request body too large"}
    assert used_signatures(service) == 0
    assert curl(service, "/version?format=json")[0] == 200  # the relay carries on


# ---- several relays, one PostgreSQL --------------------------------------------------------------

class Postgres:
    """PostgreSQL 15 of the test's own: initdb into a temporary directory as the postgres user,
    listening only on a Unix socket there; stopped by its PID."""

    def __init__(self):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="qbm-pg-"))
        user = pwd.getpwnam("postgres")
        os.chown(self.root, user.pw_uid, user.pw_gid)
        as_postgres = ["setpriv", "--reuid=postgres", "--regid=postgres", "--init-groups", "--"]
        subprocess.run(as_postgres + [str(PG_BIN / "initdb"), "-D", str(self.root / "data"),
                                      "-A", "trust", "-U", "postgres", "--no-sync"],
                       check=True, capture_output=True, timeout=300)
        self.log = open(self.root / "server.log", "w")
        self.proc = subprocess.Popen(
            as_postgres + [str(PG_BIN / "postgres"), "-D", str(self.root / "data"), "-k",
                           str(self.root), "-c", "listen_addresses=", "-c", "fsync=off"],
            stdout=self.log, stderr=self.log)
        socket_file = self.root / ".s.PGSQL.5432"
        wait_until(lambda: self.proc.poll() is not None or self.ready(), "PostgreSQL start")
        assert self.proc.poll() is None and socket_file.exists()
        self.url = f"postgresql:///postgres?host={self.root}&user=postgres"

    def ready(self):
        return subprocess.run([str(PG_BIN / "pg_isready"), "-h", str(self.root), "-q"],
                              timeout=30).returncode == 0

    def close(self):
        stop(self.proc, timeout=60)
        self.log.close()
        shutil.rmtree(self.root, ignore_errors=True)


@pytest.fixture
def postgres():
    missing = [p for p in ("initdb", "postgres", "pg_isready") if not (PG_BIN / p).exists()]
    if missing:
        pytest.skip(f"PostgreSQL 15 server binaries absent ({', '.join(missing)})")
    if os.geteuid() != 0:
        pytest.skip("starting PostgreSQL as the postgres user needs root")
    server = Postgres()
    yield server
    server.close()


def test_two_relays_share_one_postgresql(tmp, postgres):
    ca_dir = tmp / "ca"
    database = ["--database", postgres.url]
    first = Relay(tmp, tmp / "data1", ca_dir, database)
    second = Relay(tmp, tmp / "data2", ca_dir, database)
    alone = Relay(tmp, tmp / "data3", ca_dir)  # SQLite: a system of its own
    try:
        listed = [{"domain": f"{DOMAIN}:{r.port}"} for r in (first, second)]
        for relay in (first, second):
            status, tunnels = curl(relay, "/api/tunnels?size=1")
            assert status == 200
            assert sorted(tunnels, key=json.dumps) == sorted(listed, key=json.dumps)
        assert curl(first, "/api/server/key")[1] == curl(second, "/api/server/key")[1]
        assert curl(alone, "/api/server/key")[1] != curl(first, "/api/server/key")[1]
        # The keys live in the database: nothing of them in the data directories.
        assert not list((tmp / "data1").glob("*.pem"))

        token = curl(first, "/api/tunnel/token")[1]["token"]
        assert tunnel_token_accepted(second, token)
        assert not tunnel_token_accepted(alone, token)
    finally:
        for relay in (first, second, alone):
            relay.close()

    # A restart of one relay keeps the shared keys.
    again = Relay(tmp, tmp / "data2", ca_dir, database, port=second.port)
    try:
        assert tunnel_token_accepted(again, token)
    finally:
        again.close()
