"""The account add-on's share refinements against two qbm-relay --data processes that share one
data directory (one SQLite database, one key set) over real TLS with the dev CA, all inside a
network namespace the test makes: the tunnel server chosen by latency, the fallback to the
built-in tunnel, the share alias, the version check, the account data in `status` and
`--version`, and --enable-reporting."""
import hashlib
import http.server
import json
import socket
import subprocess
import threading
import types
import urllib.parse

import pytest

from qbmtest import BIN, LIMIT_S, free_port, stop, wait_for_port, wait_until
from sharekit import DOMAIN, PrivateNetwork, Share, outbox_codes, pump, random_file
from test_account_login import EMAIL, cli_login, client_env, run_qbm

NEEDS_LOGIN = "You need to use this feature after login. (Please run qbm login)"
FALLBACK = "Server tunnel selection failed, using builtin: "


def listen_overflows():
    """The namespace's count of connection attempts dropped on a full accept queue."""
    with open("/proc/thread-self/net/netstat") as f:
        names, values = [line.split() for line in f if line.startswith("TcpExt:")][:2]
    return int(values[names.index("ListenOverflows")])


class SlowFront:
    """A forwarder on the port the service lists for a relay, whose listening socket delays
    every connection: its accept queue (backlog 0) holds a connection of its own, so the kernel
    drops a newcomer's SYN. Once a drop is seen the front takes its own connection out, the SYN
    retry (about a second later) gets in and is forwarded to the relay, and the queue is plugged
    again for the next newcomer."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(0)
        self.port = self.listener.getsockname()[1]
        self.closing = threading.Event()
        self.accepted = 0  # connections forwarded to the relay
        self.plugs = []
        self._plug()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _plug(self):
        self.plugs.append(socket.create_connection(("127.0.0.1", self.port)))

    def _run(self):
        plug_ports = lambda: {p.getsockname()[1] for p in self.plugs}
        seen = listen_overflows()
        while not self.closing.is_set():
            if listen_overflows() == seen:
                self.closing.wait(0.005)  # polling a counter, not waiting for a result
                continue
            seen = listen_overflows()
            self.listener.settimeout(LIMIT_S)
            while not self.closing.is_set():
                try:
                    conn, peer = self.listener.accept()
                except OSError:
                    return
                if peer[1] in plug_ports():
                    conn.close()
                    continue
                self.accepted += 1
                upstream = socket.create_connection(("127.0.0.1", self.target_port))
                for a, b in ((conn, upstream), (upstream, conn)):
                    threading.Thread(target=pump, args=(a, b), daemon=True).start()
                break
            self._plug()
            seen = listen_overflows()

    def close(self):
        self.closing.set()
        self.listener.close()
        for p in self.plugs:
            p.close()


class System:
    """Two relays with the service on one data directory and one dev CA. `slow` names the relay
    (0 or 1) that listens behind a SlowFront; the other answers at once. Relay 0 is the built-in
    tunnel and the service the client asks."""

    def __init__(self, tmp, slow=None, extra=()):
        self.tmp = tmp
        self.data = tmp / "data"
        self.fronts, self.relays, self.ports, self.logs = [], [], [], []
        for index in range(2):  # one after the other: the first makes the CA and the keys
            self._start(index, slow == index, extra)
        out = subprocess.run(self.relays[0].args + ["--client-env"], capture_output=True,
                             text=True, timeout=LIMIT_S)
        assert out.returncode == 0, out.stderr
        self.client_env = dict(l.split("=", 1) for l in out.stdout.splitlines() if "=" in l)
        self.ca = self.client_env["SSL_CERT_FILE"]
        wait_until(lambda: all(f"{DOMAIN}:{port}" in self.tunnel_list() for port in self.ports),
                   "both relays in the tunnel list")

    def _start(self, index, slow, extra):
        public = listen = free_port()
        args = [str(BIN / "qbm-relay"), "--dev-ca", str(self.tmp / "relay-ca"), "--data",
                str(self.data), *extra]
        if slow:
            listen = free_port()
            self.fronts.append(SlowFront(listen))
            public = self.fronts[-1].port
            args += ["--listen-port", str(listen)]
        log = open(self.tmp / f"relay-{index}.log", "w+")
        proc = subprocess.Popen(args + ["--domain", f"{DOMAIN}:{public}"],
                                stdout=subprocess.DEVNULL, stderr=log)
        wait_for_port(listen, proc)
        self.relays.append(proc)
        self.ports.append(public)
        self.logs.append(log)

    def tunnel_list(self):
        # Asked of the relay that is not behind a front, so the check itself is not delayed.
        port = next(p for p in self.ports if all(p != f.port for f in self.fronts))
        out = subprocess.run(["curl", "-sS", "--cacert", self.ca,
                              f"https://{DOMAIN}:{port}/api/tunnels?size=1"],
                             capture_output=True, text=True, timeout=LIMIT_S)
        return out.stdout

    def codes_for(self, email):
        return outbox_codes(self.data, email)

    def close(self):
        for proc in self.relays:
            stop(proc)
        for front in self.fronts:
            front.close()
        for log in self.logs:
            log.close()


class FakeService:
    """A plain-HTTP stand-in for the service's version and tunnel-list endpoints, for the
    answers the real service never gives (records that are not host names)."""

    def __init__(self, tunnels):
        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                path = urllib.parse.urlsplit(self.path).path
                if path == "/version":
                    body, status = {"version": "0.1", "minimum": "0.1"}, 200
                elif path == "/api/tunnels":
                    body, status = tunnels, 200
                else:
                    body, status = {"message": "Not found"}, 404
                data = json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class ReportSink:
    """Collects the error reports posted to it."""

    def __init__(self):
        self.bodies = []
        sink = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                sink.bodies.append(self.rfile.read(length).decode("utf-8", "replace"))
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def network():
    with PrivateNetwork():
        yield


@pytest.fixture
def system(network, tmp_path):
    started = System(tmp_path)
    yield started
    started.close()


def home_env(system, tmp_path, **extra):
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    env = client_env(system, home)
    # A browser the program opens is recorded, never started.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir(exist_ok=True)
    opener = bin_dir / "xdg-open"
    opener.write_text(f"#!/bin/sh\necho \"$1\" >> {tmp_path / 'opened.txt'}\n")
    opener.chmod(0o755)
    env["PATH"] = f"{bin_dir}:{env['PATH']}"
    env.update(extra)
    return env


def start_share(env, path, *args):
    return Share(types.SimpleNamespace(vars=env, home=env["HOME"]), path, *args)


def download(system, link, out):
    got = subprocess.run(["curl", "-sS", "-f", "--cacert", system.ca, "-o", str(out), link],
                         capture_output=True, text=True, timeout=LIMIT_S)
    assert got.returncode == 0, got.stderr
    return hashlib.sha256(out.read_bytes()).hexdigest()


def share_and_download(system, env, tmp_path, *args):
    """Shares a file for one download, fetches it with curl; answers (link, output, stderr)."""
    item = random_file(tmp_path / "item.bin", 300_000)
    running = start_share(env, item, "--max-downloads", "1", *args)
    try:
        link = running.wait_link()
        assert download(system, link, tmp_path / "got.bin") == hashlib.sha256(
            item.read_bytes()).hexdigest()
        assert running.finish() == 0
        return link, running.lines, running.stderr
    finally:
        running.close()


@pytest.mark.parametrize("slow", [0, 1])
def test_share_goes_through_the_relay_that_answers_first(network, tmp_path, slow):
    system = System(tmp_path, slow=slow)
    try:
        link, out, err = share_and_download(system, home_env(system, tmp_path), tmp_path)
        assert urllib.parse.urlsplit(link).port == system.ports[1 - slow], (link, system.ports)
        assert FALLBACK not in err + "\n".join(out)
        assert system.fronts[0].accepted == 1, "the slow relay was probed once, through the delay"
    finally:
        system.close()


@pytest.mark.parametrize("case", ["service down", "empty list", "no host names"])
def test_without_a_usable_list_the_builtin_tunnel_serves(system, tmp_path, case):
    fake = None
    if case == "service down":
        service = f"https://{DOMAIN}:{free_port()}"  # nothing listens there
    else:
        tunnels = [] if case == "empty list" else [
            {"domain": f"https://{DOMAIN}:{system.ports[1]}"},
            {"domain": f"{DOMAIN}:{system.ports[1]}/path"},
            {"domain": f"user@{DOMAIN}:{system.ports[1]}"},
            {"domain": "tunnel\nlocalhost"}]
        fake = FakeService(tunnels)
        service = fake.url
    try:
        env = home_env(system, tmp_path, FILESHARE_TEST=service, QBM_LOGGING_LEVEL="WARNING")
        link, out, err = share_and_download(system, env, tmp_path)
        assert urllib.parse.urlsplit(link).port == system.ports[0]  # BUILTIN_TUNNEL
        text = err + "\n".join(out)
        assert FALLBACK in text, text
        if case == "no host names":
            assert text.count("Skipping a tunnel record whose domain is not a host name") == 4
            assert "Cannot connect to any Quillbeam server." in text
        if case == "service down":
            assert "Version check failed, sharing anyway" in text
            shown = run_qbm(env, "--version")  # the display goes on without the service too
            assert shown.returncode == 0, shown.stderr
            assert shown.stdout.startswith("Quillbeam v")
            assert "Version check failed" in shown.stderr + shown.stdout
    finally:
        if fake:
            fake.close()


@pytest.mark.parametrize("alias, uid", [("cool", "cool"), ("a b/c", "a%20b%2Fc")])
def test_alias_is_the_share_identifier(system, tmp_path, alias, uid):
    link, _, _ = share_and_download(system, home_env(system, tmp_path), tmp_path,
                                    "--alias", alias)
    assert urllib.parse.urlsplit(link).path == "/" + uid


def test_alias_with_upload_stops_before_sharing(system, tmp_path):
    item = random_file(tmp_path / "item.bin", 1000)
    out = run_qbm(home_env(system, tmp_path), "share", str(item), "--alias", "x", "--upload")
    assert out.returncode == 1, out.stdout + out.stderr
    assert ("Error: --alias with --upload is under development and not yet supported."
            in out.stdout.splitlines())
    assert "https://" not in out.stdout
    assert "Establishing tunnel connection" not in out.stdout


@pytest.mark.parametrize("flag, value, lines", [
    ("--client-minimum", "99.0", ["\u26a0\ufe0f VERSION INCOMPATIBLE!",
                                  "   Server Minimum required: 99.0"]),
    ("--client-version", "99.0", ["\U0001F504 Update available!", "   Latest version: 99.0"]),
])
def test_version_check(network, tmp_path, flag, value, lines):
    system = System(tmp_path, extra=[flag, value])
    try:
        env = home_env(system, tmp_path)
        shown = run_qbm(env, "--version")
        assert shown.returncode == 0, shown.stderr
        for line in lines:
            assert line in shown.stdout.splitlines(), shown.stdout
        item = random_file(tmp_path / "item.bin", 50_000)
        if flag == "--client-minimum":
            refused = run_qbm(env, "share", str(item))
            assert refused.returncode == 1
            assert ("\u26a0\ufe0f VERSION INCOMPATIBLE: Please update to continue using the "
                    "service.") in refused.stdout
            assert "https://" not in refused.stdout
            opened = wait_until(lambda: (tmp_path / "opened.txt").exists() and
                                (tmp_path / "opened.txt").read_text(), "the update page opened")
            assert opened.strip() == f"{system.client_env['FILESHARE_TEST']}/free"
        else:
            share_and_download(system, env, tmp_path)
    finally:
        system.close()


def test_account_data_after_login(system, tmp_path):
    env = home_env(system, tmp_path)
    item = random_file(tmp_path / "item.bin", 1000)
    before = run_qbm(env, "status")
    assert "   Registered: No" in before.stdout.splitlines()
    cli_login(system, env)
    status = run_qbm(env, "status")
    assert status.returncode == 0, status.stderr
    assert f"   Email: {EMAIL}" in status.stdout.splitlines()
    assert "   Registered: Yes" in status.stdout.splitlines()
    shown = run_qbm(env, "--version")
    assert shown.returncode == 0, shown.stderr
    assert any(line.startswith("Account: ") and f"<{EMAIL}>" in line
               for line in shown.stdout.splitlines()), shown.stdout


@pytest.mark.parametrize("configured", [True, False])
def test_enable_reporting(system, tmp_path, configured):
    sink = ReportSink()
    try:
        extra = {"QBM_REPORTING_DSN": f"http://key@127.0.0.1:{sink.port}/report/1"} if configured else {}
        env = home_env(system, tmp_path, QBM_LOGGING_LEVEL="WARNING", **extra)
        # A credential file that no longer decrypts: logged as an error, which is reported.
        (tmp_path / "home" / ".credential").write_text(json.dumps(
            {"version": 1, "email": EMAIL, "serverPublicKey": "x", "nonce": "AAAA",
             "ciphertext": "AAAA"}))
        out = run_qbm(env, "--enable-reporting", "status")
        assert out.returncode == 0, out.stderr
        assert "Credential decryption failed" in out.stdout + out.stderr
        if configured:
            assert any("Credential decryption failed" in body for body in sink.bodies)
        else:
            assert sink.bodies == []
        assert "key@" not in out.stdout + out.stderr  # the endpoint's key is never printed
    finally:
        sink.close()
