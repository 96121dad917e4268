"""Starts qbm-serve-test on a free port and talks raw HTTP to it; shared by the server's tests."""

import json
import os
import resource
import socket
import subprocess
import threading
import time

from qbmtest import LIMIT_S, SOURCE, stop

BIN_DIR = os.environ.get("QBM_BIN_DIR", "")
SOURCE_DIR = str(SOURCE)
SERVE = os.path.join(BIN_DIR, "qbm-serve-test")
CURL_UA = "curl/8.0"
BROWSER_UA = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120 Safari/537.36"


class ServerProcess:
    """One running qbm-serve-test; collects its standard output lines. As a context manager it
    stops the server on the way out."""

    def __init__(self, path, *args, env=None, base_dir=None, stderr_path=None, max_files=None):
        full_env = dict(os.environ)
        full_env.setdefault("QBM_SOURCE_DIR", SOURCE_DIR)
        full_env["HOME"] = full_env.get("QBM_TEST_HOME", "/tmp")
        for key in ("JS_DEBUG", "JS_LOG_TO_SERVER_DEBUG", "DISABLE_WEBRTC", "STREAMSAVER_BLOB"):
            full_env.pop(key, None)
        full_env.update(env or {})
        cmd = [SERVE, "--path", str(path), "--base-dir", str(base_dir or SOURCE_DIR), *map(str, args)]
        self._stderr_path = stderr_path
        stderr = open(stderr_path, "w") if stderr_path else subprocess.PIPE

        def limit_files():
            if max_files:
                resource.setrlimit(resource.RLIMIT_NOFILE, (max_files, max_files))

        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=stderr, env=full_env, text=True,
                                     preexec_fn=limit_files)
        if stderr_path:
            stderr.close()
        first = self.proc.stdout.readline()
        if not first:
            raise RuntimeError("server did not start: " + self.proc.stderr.read())
        info = json.loads(first)
        self.port = info["port"]
        self.uid = info["uid"]
        self.lines = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._collect, daemon=True)
        self._reader.start()

    def _collect(self):
        for line in self.proc.stdout:
            with self._lock:
                self.lines.append(line.rstrip("\n"))

    def output(self):
        with self._lock:
            return list(self.lines)

    def wait_for_line(self, text, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(text in line for line in self.output()):
                return True
            time.sleep(0.05)
        return False

    def url(self, path=""):
        return f"http://127.0.0.1:{self.port}{path}"

    def wait_exit(self, timeout=30):
        code = self.proc.wait(timeout=timeout)
        # The last lines may still be in the pipe when the process is gone: read them all.
        self._reader.join(timeout=LIMIT_S)
        return code

    def errors(self):
        """Standard error of an exited server (so far, when it goes to a file)."""
        if self._stderr_path:
            with open(self._stderr_path) as f:
                return f.read()
        return self.proc.stderr.read() if self.proc.poll() is not None else ""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        stop(self.proc, timeout=15)
        self._reader.join(timeout=LIMIT_S)
        if self.proc.stderr:
            self.proc.stderr.close()


class RawResponse:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (name, value) in the order received
        self.body = body

    def header(self, name):
        values = [v for n, v in self.headers if n.lower() == name.lower()]
        return values[0] if values else None

    def names(self):
        return [n for n, _ in self.headers]


def read_response(sock, head_only=False):
    """Reads one response; the body runs to Content-Length, else to the end of the connection."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    if b"\r\n\r\n" not in data:
        return None
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = [tuple(line.split(": ", 1)) for line in lines[1:]]
    resp = RawResponse(status, headers, b"")
    length = resp.header("Content-Length")
    if head_only:
        return resp
    if length is not None:
        need = int(length)
        while len(rest) < need:
            chunk = sock.recv(min(1 << 20, need - len(rest)))
            if not chunk:
                break
            rest += chunk
    else:
        while True:
            chunk = sock.recv(1 << 20)
            if not chunk:
                break
            rest += chunk
    resp.body = rest
    return resp


def raw_request(port, method, target, headers=None, body=b"", head_only=None):
    """Sends one request on a fresh connection and returns the response (None without one)."""
    lines = [f"{method} {target} HTTP/1.1", f"Host: 127.0.0.1:{port}"]
    for name, value in (headers or {}).items():
        lines.append(f"{name}: {value}")
    if body:
        lines.append(f"Content-Length: {len(body)}")
    request = ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8") + body
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.sendall(request)
        return read_response(sock, head_only=(method == "HEAD") if head_only is None else head_only)


def connection_closed(sock, timeout=30):
    """True when the peer closes the connection (reads return nothing) within `timeout`."""
    sock.settimeout(timeout)
    try:
        while True:
            if not sock.recv(65536):
                return True
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True
