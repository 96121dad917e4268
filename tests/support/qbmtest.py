"""Helpers shared by every pytest of this tree: free loopback ports, waiting for a condition or a
port, ending the processes a test started (by their PID, never by name), SHA-256 of files,
context managers that end what they started, and `qbm` runs with some installed libraries hidden.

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

import pytest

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


def installed_library(soname):
    """The real path of the x86-64 library `soname` (libssl.so.3) per the loader's cache, or None."""
    listing = subprocess.run(["/sbin/ldconfig", "-p"], capture_output=True, text=True).stdout
    match = re.search(rf"^\s*{re.escape(soname)} \(.*x86-64.*\) => (\S+)$", listing, re.M)
    return os.path.realpath(match.group(1)) if match else None


def run_qbm_with_files_hidden(tmp_path, hidden, *args, env=None):
    """`qbm --cli ARGS` in its own mount namespace, where each file of `hidden` reads as empty (a
    bind mount of /dev/null), and its own network namespace (loopback only); skips the test when
    namespaces cannot be made. The run's storage is `tmp_path`; `env` adds variables."""
    probe = subprocess.run(["unshare", "-m", "-n", "--propagation", "private", "true"],
                           capture_output=True)
    if probe.returncode != 0:
        pytest.skip("no permission to make mount and network namespaces")
    run_env = dict(os.environ, HOME=str(tmp_path), QBM_STORAGE_LOCATION=str(tmp_path),
                   WEBRTC_ICE_SERVERS="", DISABLE_WEBRTC="True")
    run_env.update(env or {})
    steps = ["ip link set lo up"]
    for i, path in enumerate(hidden):
        run_env[f"QBM_HIDDEN_{i}"] = path
        steps.append(f'mount --bind /dev/null "$QBM_HIDDEN_{i}"')
    steps.append('exec "$0" "$@"')
    return subprocess.run(["unshare", "-m", "-n", "--propagation", "private", "sh", "-c",
                           " && ".join(steps), str(BIN / "qbm"), "--cli", *args],
                          capture_output=True, text=True, env=run_env, timeout=120, cwd=tmp_path)
