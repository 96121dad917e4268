"""Helpers shared by every pytest of this tree: free loopback ports, waiting for a condition or a
port, ending the processes a test started (by their PID, never by name), SHA-256 of files, and
context managers that end what they started.

ctest puts this folder on PYTHONPATH (cmake/QbmTargets.cmake, qbm_pytest)."""
import contextlib
import hashlib
import os
import pathlib
import re
import signal
import socket
import subprocess
import time

BIN = pathlib.Path(os.environ.get("QBM_BIN_DIR", "build/test/bin"))
SOURCE = pathlib.Path(os.environ.get("QBM_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
# The program's version, as the build takes it from the project() line.
VERSION = re.search(r"^project\(\w+ VERSION ([0-9.]+)",
                    (SOURCE / "CMakeLists.txt").read_text(), re.M).group(1)
# Bound on any one wait so a hang fails the test instead of the suite.
LIMIT_S = 120


def relay_threads(extra=()):
    """`--threads N` for a qbm-relay the test starts, when QBM_TEST_RELAY_THREADS is set and the
    test does not choose itself (`extra` already has --threads): scripts/tsan.sh runs the relay
    tests on more threads than the machine has cores, so the race detector sees them interleave."""
    threads = os.environ.get("QBM_TEST_RELAY_THREADS", "")
    if not threads or "--threads" in extra:
        return []
    return ["--threads", threads]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(condition, what, timeout=LIMIT_S):
    """Polls `condition` until it answers something true, and returns that; TimeoutError naming
    `what` when `timeout` seconds pass first."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise TimeoutError(what)


def wait_for_port(port, proc=None, timeout=LIMIT_S):
    """Waits until 127.0.0.1:`port` accepts connections; fails early when `proc` ends first."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"process ended early with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(f"port {port} did not open")


def stop(proc, sig=signal.SIGTERM, timeout=30):
    """Ends a process the test started (by its PID) and returns its exit status."""
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


@contextlib.contextmanager
def running(proc, port=None, timeout=30):
    """`proc` (a Popen) for the block, listening on `port` when given; stopped on the way out."""
    try:
        if port is not None:
            wait_for_port(port, proc)
        yield proc
    finally:
        stop(proc, timeout=timeout)


@contextlib.contextmanager
def closing_all():
    """A list for the block whose entries (sockets, files) are all closed on the way out."""
    opened = []
    try:
        yield opened
    finally:
        for item in opened:
            item.close()


def sha256_bytes(data):
    return hashlib.sha256(data).hexdigest()


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()
