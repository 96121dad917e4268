"""Building blocks of the end-to-end tests that share through our relay: the relay with a dev CA
on a free loopback port, the environment of a test's `qbm`, `qbm share` processes read line by
line, `qbm download` runs, a private network namespace, and a man in the middle in front of a
share's link. The fixtures built on them live in tests/e2e/conftest.py; other test folders import
this module directly."""
import ctypes
import http.client
import http.server
import json
import os
import pathlib
import queue
import signal
import socket
import ssl
import subprocess
import threading
import time
import urllib.parse

from qbmtest import BIN, LIMIT_S, free_port, relay_threads, stop, wait_for_port

DOMAIN = "tunnel.localhost"


class Relay:
    """qbm-relay with a dev CA on a free loopback port (or on `port`, which then has to answer by
    itself when the relay listens elsewhere behind a forwarder); its log goes to a file in
    `tmp`."""

    def __init__(self, tmp, extra=(), ca_dir="relay-ca", wait_s=LIMIT_S, stop_s=30, port=None):
        self.port = port or free_port()
        self.ca_dir = tmp / ca_dir
        self.stop_s = stop_s
        self.log = open(tmp / f"relay-{self.port}.log", "w+")
        self.proc = subprocess.Popen(
            [str(BIN / "qbm-relay"), "--domain", f"{DOMAIN}:{self.port}", "--dev-ca",
             str(self.ca_dir), *extra, *relay_threads(extra)], stdout=subprocess.DEVNULL, stderr=self.log)
        wait_for_port(self.port, self.proc, timeout=wait_s)
        self.ca = self.ca_dir / "ca.pem"

    def log_text(self):
        self.log.flush()
        return pathlib.Path(self.log.name).read_text()

    def close(self):
        stop(self.proc, timeout=self.stop_s)
        self.log.close()


# The network namespace the test process started in.
_START_NETNS = os.stat("/proc/self/ns/net").st_ino


def outbox_codes(data_dir, email):
    """The login codes the service mailed to `email`, oldest first (its outbox in `data_dir`)."""
    outbox = pathlib.Path(data_dir) / "outbox.jsonl"
    if not outbox.exists():
        return []
    mails = [json.loads(line) for line in outbox.read_text().splitlines() if line.strip()]
    return [mail["code"] for mail in mails if mail["to"] == email]


def in_private_network():
    """True when this thread runs in a network namespace the test made (not the one it started
    in)."""
    return os.stat("/proc/thread-self/ns/net").st_ino != _START_NETNS


class Env:
    """The process environment of one test: relay settings, private storage, no add-ons."""

    def __init__(self, tmp, relay_port, ca):
        self.home = tmp / "home"
        self.home.mkdir()
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("QBM_", "TRANSFER_CHUNK_SIZE", "STATIC_SERVER",
                                    "DISABLE_ADDONS", "RAISE_EXCEPTION", "HTTP_PROXY",
                                    "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY",
                                    "all_proxy", "DISPLAY", "WAYLAND_DISPLAY", "SENTRY_DSN"))}
        env.update(HOME=str(self.home), QBM_STORAGE_LOCATION=str(self.home),
                   BUILTIN_TUNNEL=f"{DOMAIN}:{relay_port}",
                   TUNNEL_TOKEN_SERVER_URL=f"https://{DOMAIN}:{relay_port}",
                   SSL_CERT_FILE=str(ca),
                   DISABLE_ADDONS="API,Features,Upload,Tunnels,GUI")
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        if not in_private_network():
            # Outside a network namespace made by the test, peer-to-peer stays off: ICE would
            # gather on the machine's own interfaces and ask public STUN servers.
            env["DISABLE_WEBRTC"] = "True"
        self.vars = env


class OutputLines:
    """The lines a process writes to `stream` (text), read as they come on a thread of their own;
    `lines` holds those looked at so far."""

    def __init__(self, stream):
        self.lines = []
        self._queue = queue.Queue()
        self._reader = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._reader.start()

    def _read(self, stream):
        for line in stream:
            self._queue.put(line.rstrip("\n"))
        self._queue.put(None)

    def wait_for(self, predicate, what, seen_too=False):
        """The first new line for which `predicate` holds (with `seen_too`, lines already looked
        at count too); AssertionError when the stream ends or LIMIT_S passes first."""
        if seen_too:
            for line in self.lines:
                if predicate(line):
                    return line
        end = time.monotonic() + LIMIT_S
        while time.monotonic() < end:
            try:
                line = self._queue.get(timeout=0.5)
            except queue.Empty:
                continue
            if line is None:
                self._queue.put(None)  # later waits see the end too
                raise AssertionError(f"the output ended before {what}: {self.lines}")
            self.lines.append(line)
            if predicate(line):
                return line
        raise AssertionError(f"no {what} within {LIMIT_S}s: {self.lines}")

    def drain(self, timeout=10):
        """Once the process has ended: takes the rest of its lines."""
        self._reader.join(timeout=timeout)
        while True:
            try:
                line = self._queue.get(timeout=timeout)
            except queue.Empty:
                return
            if line is None:
                self._queue.put(None)
                return
            self.lines.append(line)


class Share:
    """A running `qbm share`; its standard output is collected line by line."""

    def __init__(self, env, path, *extra, cwd=None):
        self.proc = subprocess.Popen(
            [str(BIN / "qbm"), "--cli", "share", str(path), *extra], cwd=cwd or env.home,
            env=env.vars, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.output = OutputLines(self.proc.stdout)
        self.lines = self.output.lines
        self.stderr = ""
        self.env = env
        self.link = None
        self.printed_link = None  # as printed: an encrypted share's link ends in "#fp=..."
        self.fragment = ""

    def wait_for(self, predicate, what):
        return self.output.wait_for(predicate, what)

    def wait_link(self):
        self.printed_link = self.wait_for(lambda l: l.startswith("https://"), "link")
        # Tests append routes to `link`, so it goes without the fragment (which no client sends).
        self.link, _, self.fragment = self.printed_link.partition("#")
        # Tests that inspect the share's first request want it served, not held while the
        # local server comes up: wait until the status route answers at all.
        end = time.monotonic() + LIMIT_S
        while time.monotonic() < end and self.proc.poll() is None:
            probe = subprocess.run(["curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}",
                                    "-m", "5", self.link.rstrip("/") + "/status"],
                                   env=self.env.vars, capture_output=True, text=True)
            if probe.stdout not in ("", "000"):
                break
            time.sleep(0.1)
        return self.link

    def finish(self, timeout=LIMIT_S):
        """Waits for the share to end by itself; answers its status."""
        self.proc.wait(timeout=timeout)
        self.output.drain()
        self.stderr = self.proc.stderr.read()
        return self.proc.returncode

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)
        return self.finish()

    def close(self):
        stop(self.proc)


def run_download(env, *args, cwd=None):
    return subprocess.run([str(BIN / "qbm"), "--cli", "download", *args], cwd=cwd or env.home,
                          env=env.vars, capture_output=True, text=True, timeout=LIMIT_S)


def curl(env, relay, *args):
    return subprocess.run(["curl", "-sS", "--cacert", str(relay.ca), *args], env=env.vars,
                          capture_output=True, timeout=LIMIT_S)


def pump(source, sink):
    """Copies what `source` receives to `sink` until either side ends, then shuts both down (one
    direction of a TCP forwarder; run a thread per direction)."""
    try:
        while data := source.recv(65536):
            sink.sendall(data)
    except OSError:
        pass
    finally:
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def random_file(path, size):
    with open(path, "wb") as f:
        f.write(os.urandom(size))
    return path


CLONE_NEWNET = 0x40000000


class PrivateNetwork:
    """Moves the test's main thread, and with it every process the test starts from then on, into
    a fresh network namespace with only loopback up, so that peer-to-peer traffic (ICE included)
    cannot leave it; the thread returns to its original namespace on exit. Needs root."""

    def __enter__(self):
        self._libc = ctypes.CDLL(None, use_errno=True)
        self._original = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        if self._libc.unshare(CLONE_NEWNET) != 0:
            err = ctypes.get_errno()
            os.close(self._original)
            raise OSError(err, f"unshare(CLONE_NEWNET): {os.strerror(err)}")
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return self

    def __exit__(self, *exc):
        try:
            if self._libc.setns(self._original, CLONE_NEWNET) != 0:
                err = ctypes.get_errno()
                raise OSError(err, f"setns: {os.strerror(err)}")
        finally:
            os.close(self._original)


class RelayConnection(http.client.HTTPSConnection):
    """HTTPS to the relay on loopback, with the share's host name as the TLS server name (the
    relay routes by it; *.localhost is dialled directly)."""

    def connect(self):
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=LIMIT_S)
        self.sock = self._context.wrap_socket(raw, server_hostname=self.host)


class RelayProxy:
    """A plain-HTTP man in the middle on loopback in front of a share's relay link: `link` is the
    share's link through it. Subclasses decide in `forward(handler)` what passes, reaching the
    relay through `upstream()`. A context manager: closed on the way out."""

    def __init__(self, link, ca, port=None):
        parts = urllib.parse.urlsplit(link)
        self.host, self.uid = parts.hostname, parts.path.strip("/")
        self.port = port or parts.port  # the relay's
        self.ctx = ssl.create_default_context(cafile=str(ca))
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def relay(self):
                proxy.forward(self)

            do_GET = do_HEAD = do_POST = relay

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.local_port = self.server.server_address[1]
        self.link = f"http://127.0.0.1:{self.local_port}/{self.uid}"

    def upstream(self):
        return RelayConnection(self.host, self.port, context=self.ctx, timeout=LIMIT_S)

    def forward(self, handler):
        raise NotImplementedError

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
