"""Download limits, the time-out, Ctrl+C, and the error status after a folder change, against a
running server."""

import fcntl
import os
import re
import socket
import struct
import subprocess
import termios
import threading
import time

import pytest
import requests

from qbmtest import closing_all, sha256_bytes, sha256_file
from serverkit import ServerProcess, raw_request, read_response

MIB = 1024 * 1024


def unread_bytes(sock):
    return struct.unpack("i", fcntl.ioctl(sock, termios.FIONREAD, b"\0\0\0\0"))[0]


def make_file(path, size):
    with open(path, "wb") as f:
        block = os.urandom(MIB)
        for _ in range(size // MIB):
            f.write(block)
    return path


def test_max_downloads_one_ignores_interrupted_downloads(tmp_path):
    item = make_file(tmp_path / "big.bin", 64 * MIB)
    with ServerProcess(item, "--max-downloads", "1") as srv:
        # Read a little of the body, then drop the connection: that download must not count.
        with socket.create_connection(("127.0.0.1", srv.port), timeout=30) as sock:
            sock.sendall(f"GET /{srv.uid}/download HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            assert sock.recv(65536)
        assert srv.wait_for_line("Connection disconnected, wait retrying.")
        assert srv.proc.poll() is None
        r = requests.get(srv.url(f"/{srv.uid}/download"))
        assert sha256_bytes(r.content) == sha256_file(item)
        assert srv.wait_exit() == 0, srv.errors()
        assert srv.output().count("Maximum downloads (1) reached. Shutting down server.") == 1


def test_max_downloads_two_concurrent_completions_stop_once(tmp_path):
    item = make_file(tmp_path / "item.bin", 8 * MIB)
    expected = item.read_bytes()
    with ServerProcess(item, "--max-downloads", "2") as srv:
        # Both requests are answered up to their last byte but left unread, then read together.
        socks = []
        for _ in range(2):
            s = socket.create_connection(("127.0.0.1", srv.port), timeout=30)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 16)
            s.sendall(f"GET /{srv.uid}/download HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            socks.append(s)
        bodies = [None, None]

        def read(i):
            bodies[i] = read_response(socks[i]).body

        threads = [threading.Thread(target=read, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for s in socks:
            s.close()
        assert bodies == [expected, expected]
        assert srv.wait_exit() == 0, srv.errors()
        out = srv.output()
        assert out.count("Maximum downloads (2) reached. Shutting down server.") == 1
        assert out.count("server stopped") == 1


def test_timeout_stops_the_server_and_cuts_a_running_download(tmp_path):
    item = make_file(tmp_path / "big.bin", 256 * MIB)
    with ServerProcess(item, "--timeout", "5", "--elapsed") as srv:
        with socket.create_connection(("127.0.0.1", srv.port), timeout=60) as sock:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 16)
            sock.sendall(f"GET /{srv.uid}/download HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            received = 0
            while srv.proc.poll() is None:  # a slow reader: far from done when time runs out
                chunk = sock.recv(4096)
                if not chunk:
                    break
                received += len(chunk)
                time.sleep(0.001)
            while True:
                chunk = sock.recv(1 << 20)
                if not chunk:
                    break
                received += len(chunk)
        assert srv.wait_exit() == 0, srv.errors()
        assert received < 256 * MIB
        lines = [l for l in srv.output() if "Timeout (5 seconds) reached. Shutting down server." in l]
        assert len(lines) == 1
        elapsed_ms = int(re.match(r"\[\+(\d+)ms\]", lines[0]).group(1))
        assert 5000 <= elapsed_ms < 5500


def test_interrupt_ends_serving(tmp_path):
    item = make_file(tmp_path / "item.bin", MIB)
    with ServerProcess(item) as srv:
        assert raw_request(srv.port, "GET", "/status").status == 200
        srv.proc.send_signal(2)
        assert srv.wait_exit() == 130
        assert "interrupted" in srv.output()


def test_webrtc_failure_sets_last_error(tmp_path):
    item = make_file(tmp_path / "item.bin", MIB)
    with ServerProcess(item, "--webrtc-failure") as srv:
        assert srv.wait_for_line("⚠️  TRANSFER ABORTED: WebRTC transfer saw the folder change")
        status = requests.get(srv.url("/status")).json()
        assert status == {"error": {"type": "folder_changed",
                                    "detail": "WebRTC transfer saw the folder change",
                                    "filePath": None, "exceptionClass": "FolderChangedException"}}


def test_folder_change_during_download_sets_last_error(tmp_path):
    folder = tmp_path / "shared"
    folder.mkdir()
    for i in range(4):
        make_file(folder / f"part{i}.bin", 16 * MIB)
    with ServerProcess(folder) as srv:
        with socket.create_connection(("127.0.0.1", srv.port), timeout=60) as sock:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 16)
            sock.sendall(f"GET /{srv.uid}/download HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            assert sock.recv(65536)
            # The archive follows directory order, so the first file's data may already be on
            # its way; changing every file makes sure one that is still ahead has changed.
            for i in range(4):
                with open(folder / f"part{i}.bin", "ab") as f:
                    f.write(b"changed")
            total = 0
            while True:
                chunk = sock.recv(1 << 20)
                if not chunk:
                    break
                total += len(chunk)
        assert total < 64 * MIB
        assert srv.wait_for_line("The shared folder contents changed during the transfer.")
        error = requests.get(srv.url(f"/{srv.uid}/status")).json()["error"]
        assert error["type"] == "folder_changed"
        assert error["exceptionClass"] == "FolderChangedException"
        assert error["detail"]
        # The record stays until the server stops.
        assert requests.get(srv.url("/status")).json()["error"] == error


def test_download_counts_only_once_the_recipient_took_the_last_byte(tmp_path):
    item = tmp_path / "item.bin"
    item.write_bytes(os.urandom(256 * 1024))
    with ServerProcess(item, "--max-downloads", "1") as srv:
        # The whole item fits in the server's socket buffer, so every byte is queued at once, but
        # this recipient takes only a few kilobytes and then aborts: not a completed download.
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.connect(("127.0.0.1", srv.port))
        sock.sendall(f"GET /{srv.uid}/download HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        deadline = time.monotonic() + 30
        while unread_bytes(sock) < 2048:  # body bytes have arrived: the item is being sent
            assert time.monotonic() < deadline
            time.sleep(0.01)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()  # reset, with the rest of the item unread
        assert srv.wait_for_line("Connection disconnected, wait retrying.")
        assert not any("Maximum downloads" in line for line in srv.output())
        r = requests.get(srv.url(f"/{srv.uid}/download"))
        assert r.content == item.read_bytes()
        assert srv.wait_exit() == 0, srv.errors()
        assert srv.output().count("Maximum downloads (1) reached. Shutting down server.") == 1


def test_last_download_keeps_its_connection_until_the_recipient_closes(tmp_path):
    item = make_file(tmp_path / "item.bin", 4 * MIB)
    with ServerProcess(item, "--max-downloads", "1") as srv:
        with socket.create_connection(("127.0.0.1", srv.port), timeout=30) as sock:
            sock.sendall(f"GET /{srv.uid}/download HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            resp = read_response(sock)
            assert resp.status == 200 and resp.body == item.read_bytes()
            assert srv.wait_for_line("Maximum downloads (1) reached. Shutting down server.")
            # A tunnel in front of the server closes this connection only once the recipient has
            # everything; the stopped server waits for that before it returns.
            with pytest.raises(subprocess.TimeoutExpired):
                srv.proc.wait(timeout=1.5)
        assert srv.wait_exit() == 0, srv.errors()


def test_drain_wait_is_capped(tmp_path):
    item = make_file(tmp_path / "item.bin", MIB)
    with ServerProcess(item, "--max-downloads", "1", "--drain-timeout-ms", "500") as srv:
        with socket.create_connection(("127.0.0.1", srv.port), timeout=30) as sock:
            sock.sendall(f"GET /{srv.uid}/download HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            assert read_response(sock).body == item.read_bytes()
            # The recipient never closes: the server still ends, after the drain cap.
            assert srv.wait_exit() == 0, srv.errors()


def test_recipient_that_stops_reading_loses_its_connection(tmp_path):
    item = make_file(tmp_path / "big.bin", 64 * MIB)
    with ServerProcess(item, "--send-timeout-ms", "1000") as srv:
        with socket.create_connection(("127.0.0.1", srv.port), timeout=30) as sock:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 16)
            sock.sendall(f"GET /{srv.uid}/download HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            assert sock.recv(4096)
            # Reads nothing more: the server gives up on this recipient and frees the thread.
            assert srv.wait_for_line("Connection disconnected, wait retrying.", timeout=60)
        assert raw_request(srv.port, "GET", "/status").status == 200


def test_running_out_of_descriptors_pauses_accepting_and_keeps_serving(tmp_path):
    item = make_file(tmp_path / "item.bin", MIB)
    log = tmp_path / "server.log"
    with ServerProcess(item, "--log-level", "WARNING", "--static-server", "http://127.0.0.1:9",
                       stderr_path=log, max_files=64) as srv, closing_all() as idle:
        # One warning logged while descriptors are still free: the sanitizer build checks object
        # types through pipe(2) the first time it meets them, which fails with none left.
        assert raw_request(srv.port, "GET", "/static/js/E2EE.js").status == 502
        # Idle connections (no request yet) each hold one of the server's few descriptors.
        deadline = time.monotonic() + 60
        while "Cannot accept connections" not in srv.errors():
            assert time.monotonic() < deadline, srv.errors()
            idle.append(socket.create_connection(("127.0.0.1", srv.port), timeout=30))
            time.sleep(0.01)
        # While the descriptors stay exhausted the server waits, instead of retrying and logging
        # in a tight loop.
        time.sleep(1.5)
        accept_lines = [l for l in srv.errors().splitlines() if "accept" in l.lower()]
        assert len(accept_lines) <= 2, accept_lines[:5]
        for s in idle:
            s.close()
        idle.clear()
        r = requests.get(srv.url(f"/{srv.uid}/download"), timeout=30)
        assert r.content == item.read_bytes()
        assert srv.proc.poll() is None
