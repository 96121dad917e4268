"""Load: many concurrent range downloads, and idle connections that must neither block new
downloads nor leave threads behind."""

import os
import random
import socket
import threading
import time

from qbmtest import closing_all, sha256_bytes
from serverkit import ServerProcess, raw_request

MIB = 1024 * 1024


def thread_count(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no thread count")


def wait_for_threads(pid, expected, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if thread_count(pid) == expected:
            return True
        time.sleep(0.1)
    return False


def test_concurrent_range_downloads(tmp_path):
    payload = os.urandom(8 * MIB)
    (tmp_path / "item.bin").write_bytes(payload)
    with ServerProcess(tmp_path / "item.bin") as srv:
        base = thread_count(srv.proc.pid)
        rng = random.Random(7)
        ranges = []
        for _ in range(200):
            first = rng.randrange(len(payload))
            last = min(len(payload) - 1, first + rng.randrange(1, 512 * 1024))
            ranges.append((first, last))
        failures = []

        def fetch(first, last):
            try:
                resp = raw_request(srv.port, "GET", f"/{srv.uid}/download", {"Range": f"bytes={first}-{last}"})
                if resp.status != 206 or resp.body != payload[first:last + 1]:
                    failures.append((first, last, resp.status, len(resp.body)))
            except Exception as error:  # noqa: BLE001 - every failure is reported below
                failures.append((first, last, repr(error)))

        threads = [threading.Thread(target=fetch, args=r) for r in ranges]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert failures == []
        assert wait_for_threads(srv.proc.pid, base)


def test_idle_connections_do_not_block_downloads(tmp_path):
    payload = os.urandom(4 * MIB)
    (tmp_path / "item.bin").write_bytes(payload)
    with ServerProcess(tmp_path / "item.bin") as srv, closing_all() as idle:
        base = thread_count(srv.proc.pid)
        for _ in range(500):
            idle.append(socket.create_connection(("127.0.0.1", srv.port), timeout=30))
        # Every idle connection has its own handler thread by now.
        deadline = time.monotonic() + 60
        while thread_count(srv.proc.pid) < base + 500 and time.monotonic() < deadline:
            time.sleep(0.1)
        assert thread_count(srv.proc.pid) >= base + 500
        resp = raw_request(srv.port, "GET", f"/{srv.uid}/download")
        assert resp.status == 200
        assert sha256_bytes(resp.body) == sha256_bytes(payload)
        for s in idle:
            s.close()
        idle.clear()
        assert wait_for_threads(srv.proc.pid, base)
