"""The download page receives peer to peer: headless Chromium opens the page of a running
`qbm share` at its local server, receives the item over a WebRTC data channel (plain and
encrypted), continues over HTTP from the bytes it already saved when the sender stalls mid-way,
and goes straight to HTTP with ?webrtc=off or a sender with --force-relay. Saved files must be
byte-exact.

This module moves the test process into a network namespace of its own (loopback plus a veth
pair whose both ends stay inside it: Chromium gathers no candidates on loopback alone), so the
relay, the share and Chromium all run there and nothing leaves it."""

import ctypes
import json
import os
import subprocess

import pytest

from qbmtest import SOURCE, free_port, sha256_file
from sharekit import random_file

SOURCE_DIR = SOURCE
MODULES = SOURCE_DIR / "tests" / "browser" / "node_modules"
DRIVER = SOURCE_DIR / "tests" / "browser" / "webrtc_page_download.mjs"
CLONE_NEWNET = 0x40000000
MIB = 1024 * 1024

pytestmark = pytest.mark.skipif(not (MODULES / "playwright-core").is_dir(),
                                reason="run `npm ci` in tests/browser first")


@pytest.fixture(scope="module", autouse=True)
def private_network():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        pytest.fail(f"cannot create a network namespace: {os.strerror(ctypes.get_errno())}")
    for cmd in ("ip link set lo up",
                "ip link add qbmw0 type veth peer name qbmw1",
                "ip addr add 10.78.0.1/24 dev qbmw0",
                "ip addr add 10.78.0.2/24 dev qbmw1",
                "ip link set qbmw0 up",
                "ip link set qbmw1 up",
                "ip route add default via 10.78.0.2 dev qbmw0"):
        subprocess.run(cmd.split(), check=True)


def start_share(env, shares, item, *extra):
    env.vars["WEBRTC_ICE_SERVERS"] = ""  # host candidates only: nothing to resolve here
    port = free_port()
    share = shares(env, item, "--port", str(port), *extra)
    link = share.wait_link()
    uid = link.rstrip("/").rsplit("/", 1)[-1]
    return share, f"http://127.0.0.1:{port}/{uid}"


def open_page(url, out, **extra):
    config = {"modules": str(MODULES), "url": url, "out": str(out), **extra}
    run = subprocess.run(["node", str(DRIVER), json.dumps(config)], capture_output=True,
                         text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-4000:]
    return json.loads(run.stdout.strip().splitlines()[-1])


def finish_lines(share):
    return [l for l in share.lines if "Finish transfer " in l]


@pytest.mark.parametrize("e2ee,size", [(False, 100 * MIB), (True, 24 * MIB + 12345)],
                         ids=["plain-100MiB", "encrypted"])
def test_page_receives_peer_to_peer(tmp_path, env, shares, e2ee, size):
    item = random_file(tmp_path / "item.bin", size)
    share, url = start_share(env, shares, item, "--max-downloads", "1",
                             *(["--e2ee"] if e2ee else []))
    result = open_page(url + "?debug=1", tmp_path / "saved.bin")
    assert result["state"] == "complete", result
    assert result["transferPath"] == "webrtc", result
    assert result["name"] == "item.bin"
    assert result["sha256"] == sha256_file(item)
    # The sender's own line proves the data came over the data channel; the completion notice
    # counted the download, so the share with one allowed download ends by itself.
    assert share.finish() == 0
    assert len(finish_lines(share)) == 1, share.lines


@pytest.mark.parametrize("e2ee,size", [(False, 100 * MIB), (True, 40 * MIB + 999)],
                         ids=["plain-100MiB", "encrypted"])
def test_stalled_sender_continues_over_http_from_saved_bytes(tmp_path, env, shares, e2ee, size):
    item = random_file(tmp_path / "item.bin", size)
    share, url = start_share(env, shares, item, *(["--e2ee"] if e2ee else []))
    result = open_page(url, tmp_path / "saved.bin", stallPid=share.proc.pid, stallAtPercent=25)
    assert result["state"] == "complete", result
    assert result["transferPath"] == "webrtc+http", result
    # HTTP took over where the data channel stopped: never from the start. Encrypted, the
    # channel saved whole chunks only, so the ciphertext body resumes at a chunk boundary.
    assert size * 0.2 < result["httpResumeFrom"] < size, result
    if e2ee:
        assert result["httpResumeFrom"] % (256 * 1024) == 0, result
    assert result["sha256"] == sha256_file(item)


@pytest.mark.parametrize("query,extra", [("?webrtc=off", []), ("", ["--force-relay"])],
                         ids=["webrtc-off", "force-relay"])
def test_page_goes_straight_to_http(tmp_path, env, shares, query, extra):
    item = random_file(tmp_path / "item.bin", 3 * MIB + 7)
    share, url = start_share(env, shares, item, "--max-downloads", "1", *extra)
    result = open_page(url + query, tmp_path / "saved.bin")
    assert result["state"] == "complete", result
    assert result["transferPath"] == "http", result
    assert result["sha256"] == sha256_file(item)
    assert share.finish() == 0
    assert finish_lines(share) == [], share.lines
