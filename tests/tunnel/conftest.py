"""Shared fixtures of the tunnel end-to-end tests: free ports, the relay, local HTTP servers,
the tunnel test program, and a scriptable fake tunnel server."""
import os
import socket
import ssl
import subprocess
import sys
import threading

import pytest

import sharekit
from qbmtest import BIN, free_port, running

PY = "/usr/bin/python3"
DOMAIN = sharekit.DOMAIN


class Relay(sharekit.Relay):
    """The relay of these tests: its dev CA in tmp/ca, a shorter wait to start and to stop."""

    def __init__(self, tmp, extra=()):
        super().__init__(tmp, extra, ca_dir="ca", wait_s=30, stop_s=10)


class Tunnel:
    """tunnel_main exposing a local port; `link` is set once the tunnel is up."""

    def __init__(self, tmp, env, local_port, extra=(), expect_link=True, preexec_fn=None):
        self.stderr_path = tmp / f"tunnel-{free_port()}.log"
        self.stderr = open(self.stderr_path, "w+")
        self.proc = subprocess.Popen(
            [str(BIN / "tunnel_main"), "--port", str(local_port), *extra],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr, env=env, text=True,
            preexec_fn=preexec_fn)
        self.lines = []
        self.link = None
        self.error = None
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            self.lines.append(line)
            if line.startswith("LINK "):
                self.link = line[5:]
                break
            if line.startswith("ERROR "):
                self.error = line[6:]
                break
        if expect_link and self.link is None:
            raise AssertionError(f"no link: {self.lines} {self.log_text()}")

    def log_text(self):
        if not self.stderr.closed:
            self.stderr.flush()
        return self.stderr_path.read_text()

    def read_line(self):
        line = self.proc.stdout.readline().rstrip("\n")
        self.lines.append(line)
        return line

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        rest = self.proc.stdout.read()
        self.lines.extend(rest.splitlines())
        self.proc.stdout.close()
        self.stderr.close()
        return self.proc.returncode


@pytest.fixture
def tmp(tmp_path):
    return tmp_path


@pytest.fixture
def relay(tmp):
    r = Relay(tmp)
    yield r
    r.close()


def tunnel_env(tmp, relay_port, ca, **overrides):
    env = {k: v for k, v in os.environ.items()
           if k.upper() not in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
                                "QBM_TUNNEL_SOCKS5", "BORE_SECRET")}
    env.update({
        "HOME": str(tmp), "QBM_STORAGE_LOCATION": str(tmp),
        "SSL_CERT_FILE": str(ca),
        "BUILTIN_TUNNEL": f"{DOMAIN}:{relay_port}",
        "TUNNEL_TOKEN_SERVER_URL": f"https://{DOMAIN}:{relay_port}",
        "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=1"),
    })
    env.update(overrides)
    return env


@pytest.fixture
def env(tmp, relay):
    return tunnel_env(tmp, relay.port, relay.ca)


@pytest.fixture
def webroot(tmp):
    root = tmp / "www"
    root.mkdir()
    (root / "hello.txt").write_bytes(b"hello through the tunnel\n")
    return root


@pytest.fixture
def web(webroot):
    """A local HTTP server (Python's threading http.server) on a free loopback port."""
    port = free_port()
    proc = subprocess.Popen([PY, "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                             str(webroot), str(port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with running(proc, port, timeout=10):
        yield port


@pytest.fixture
def microsocks(tmp):
    """microsocks on a free loopback port. The proxy resolves the tunnel host names itself and
    glibc knows nothing of *.localhost, so it runs in a mount namespace of its own whose
    /etc/hosts maps the relay's names to loopback."""
    port = free_port()
    hosts = tmp / "hosts"
    hosts.write_text(f"127.0.0.1 localhost {DOMAIN} 0.{DOMAIN}\n")
    proc = subprocess.Popen(["unshare", "-m", "sh", "-c",
                             f"mount --bind {hosts} /etc/hosts && exec microsocks -i 127.0.0.1 -p {port}"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with running(proc, port, timeout=10):
        yield port


def curl(url, ca, *extra, timeout=300):
    return subprocess.run(["curl", "-sS", "--noproxy", "*", "--cacert", str(ca), *extra, url],
                          capture_output=True, timeout=timeout)


class FakeTunnelServer:
    """A TLS server with the relay's dev certificate. Connections for 0.<domain> run
    `script(conn)`; any other name gets an HTTP answer with `http_body` (reachability check and
    token endpoint)."""

    def __init__(self, cert, key, script, http_body=b'{"token": "t"}', http_status=200):
        self.port = free_port()
        self.script = script
        self.http_body = http_body
        self.http_status = http_status
        self.received = []
        self.errors = []
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(cert, key)
        self.ctx.sni_callback = self._remember_name
        self.sock = socket.create_server(("127.0.0.1", self.port))
        self.stopped = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @staticmethod
    def _remember_name(ssl_socket, server_name, _ctx):
        ssl_socket.qbm_server_name = server_name

    def _serve(self):
        while not self.stopped:
            try:
                raw, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(raw,), daemon=True).start()

    def _handle(self, raw):
        try:
            conn = self.ctx.wrap_socket(raw, server_side=True)
            name = getattr(conn, "qbm_server_name", None) or ""
            if name.startswith("0."):
                self.script(FramedConn(conn, self))
            else:
                conn.recv(65536)
                conn.sendall(b"HTTP/1.1 %d X\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
                             % (self.http_status, len(self.http_body), self.http_body))
            conn.close()
        except Exception as e:  # the scripts end connections abruptly on purpose
            self.errors.append(e)

    def close(self):
        self.stopped = True
        self.sock.close()


class FramedConn:
    def __init__(self, conn, server):
        self.conn = conn
        self.server = server
        self.buf = b""

    def send(self, obj):
        import json
        self.conn.sendall(json.dumps(obj).encode() + b"\0")

    def send_raw(self, data):
        self.conn.sendall(data)

    def recv(self):
        import json
        while b"\0" not in self.buf:
            chunk = self.conn.recv(4096)
            if not chunk:
                return None
            self.buf += chunk
        frame, self.buf = self.buf.split(b"\0", 1)
        self.server.received.append(frame)
        return json.loads(frame)

    def hold(self, seconds=30):
        self.conn.settimeout(seconds)
        try:
            self.conn.recv(1)
        except OSError:
            pass
