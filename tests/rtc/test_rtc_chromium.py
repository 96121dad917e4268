"""Interop of our WebRTC stack with headless Chromium: 100 MiB over a data channel in each
direction, byte-exact by SHA-256. Everything runs in a network namespace made here, with loopback
and a veth pair whose both ends stay inside it (Chromium gathers nothing on loopback alone)."""

import hashlib
import json
import os
import subprocess

import pytest

BIN = os.environ.get("QBM_BIN_DIR", "build/rtc/bin")
SOURCE_DIR = os.environ.get("QBM_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
MODULES = os.path.join(SOURCE_DIR, "tests", "browser", "node_modules")
DRIVER = os.path.join(os.path.dirname(__file__), "chromium_interop.mjs")
PEER = os.path.join(BIN, "qbm-rtc-peer")
TOTAL = 100 * 1024 * 1024

pytestmark = pytest.mark.skipif(not os.path.isdir(os.path.join(MODULES, "playwright-core")),
                                reason="run `npm ci` in tests/browser first")

NAMESPACE_SETUP = (
    "ip link set lo up"
    " && ip link add qbm0 type veth peer name qbm1"
    " && ip addr add 10.77.0.1/24 dev qbm0 && ip addr add 10.77.0.2/24 dev qbm1"
    " && ip link set qbm0 up && ip link set qbm1 up"
    " && ip route add default via 10.77.0.2 dev qbm0"
)


def run_interop(role):
    cmd = ["unshare", "-n", "--", "sh", "-c", NAMESPACE_SETUP + ' && exec "$0" "$@"',
           "node", DRIVER, PEER, MODULES, role, str(TOTAL)]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr[-4000:]
    return json.loads(out.stdout.strip().splitlines()[-1])


def pattern_prefix_sha256(length):
    # The C++ tools' pattern, transcribed: byte i = top byte of (i * K mod 2^64) xor (i >> 18).
    k = 0x9E3779B97F4A7C15
    mask = (1 << 64) - 1
    data = bytes((((i * k) & mask) >> 56 ^ (i >> 18)) & 0xFF for i in range(length))
    return hashlib.sha256(data).hexdigest()


@pytest.mark.parametrize("role", ["answer", "offer"],
                         ids=["chromium-answers-and-receives", "chromium-offers-and-sends"])
def test_stream_with_chromium(role):
    result = run_interop(role)
    # The driver's expected digest comes from its own pattern generator: check that generator
    # against the C++ definition before trusting it.
    assert result["patternPrefix"] == pattern_prefix_sha256(3 << 20)
    assert result["bytes"] == TOTAL
    assert result["sha256"] == result["expected"]
