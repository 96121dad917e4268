"""The download page's decryptor (static/js/E2EE.js, run by Node's WebCrypto) opens bytes sealed by
the program's own encryptor (qbm-e2ee-vectors): the commitment, 2.5 chunks of the HTTP form with
batched tags, a resumed body, tampering, truncation, and the frames of the peer-to-peer form."""
import json
import os
import shutil
import subprocess

import pytest

from qbmtest import BIN, SOURCE


CHECK = SOURCE / "tests" / "browser" / "e2ee_fixture_check.mjs"
VECTORS = BIN / "qbm-e2ee-vectors"
CHUNK = 1000
NAME = "Bericht ü.bin"

pytestmark = pytest.mark.skipif(shutil.which("node") is None or not VECTORS.exists(),
                                reason="needs node and qbm-e2ee-vectors")


def vectors(*args):
    out = subprocess.run([str(VECTORS), *map(str, args)], capture_output=True, text=True,
                         check=True, timeout=60)
    return out.stdout.split()


def test_page_decryptor_opens_what_the_program_sealed(tmp_path):
    key, nonce_base = os.urandom(32).hex(), os.urandom(12).hex()
    plain = os.urandom(CHUNK * 2 + CHUNK // 2)
    size = len(plain)
    chunks = [plain[at:at + CHUNK] for at in range(0, size, CHUNK)]
    sealed = [vectors("http-chunk", key, nonce_base, i, size, NAME, c.hex())
              for i, c in enumerate(chunks)]
    fixture = {
        "key": key, "nonceBase": nonce_base, "name": NAME, "filesize": size, "chunkSize": CHUNK,
        "plain": plain.hex(),
        "commitment": vectors("commitment", key, CHUNK, size, NAME)[0],
        "linkFingerprint": vectors("link-fingerprint", key)[0],
        "http": {"cipher": "".join(c for c, _ in sealed), "tags": [t for _, t in sealed]},
        "frames": [vectors("frame", key, nonce_base, i, size, NAME, c.hex())[0]
                   for i, c in enumerate(chunks)],
    }
    path = tmp_path / "fixture.json"
    path.write_text(json.dumps(fixture))
    result = subprocess.run(["node", str(CHECK), str(path), str(SOURCE)], capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.strip() == "ok"
