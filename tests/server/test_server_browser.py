"""Headless Chromium opens the download page, sees the item's name and size, clicks download,
and the saved file equals the shared item (a large file, and a folder as a ZIP archive)."""

import json
import os
import subprocess
import zipfile

import pytest

from qbmtest import sha256_file
from serverkit import SERVE, SOURCE_DIR

MODULES = os.path.join(SOURCE_DIR, "tests", "browser", "node_modules")
RUNNER = os.path.join(os.path.dirname(__file__), "browser_download.mjs")

pytestmark = pytest.mark.skipif(not os.path.isdir(os.path.join(MODULES, "playwright-core")),
                                reason="run `npm ci` in tests/browser first")


def run_in_namespace(path):
    # Chromium and the server share a network namespace of their own with only loopback up.
    cmd = ["unshare", "-n", "--", "sh", "-c", 'ip link set lo up && exec "$0" "$@"',
           "node", RUNNER, SERVE, str(path), SOURCE_DIR, MODULES]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


def test_large_file_download(tmp_path):
    item = tmp_path / "big file.bin"
    with open(item, "wb") as f:
        block = os.urandom(1 << 20)
        for _ in range(50):
            f.write(block)
    result = run_in_namespace(item)
    assert result["pageName"] == "big file.bin"
    assert result["pageSize"] == "50.00 MB"
    assert result["name"] == "big file.bin"
    assert result["sha256"] == sha256_file(item)
    assert result["state"] == "complete" and result["progress"] == "100"


def test_folder_download(tmp_path):
    folder = tmp_path / "album"
    (folder / "sub").mkdir(parents=True)
    (folder / "a.txt").write_text("alpha\n")
    (folder / "sub" / "b.bin").write_bytes(os.urandom(3 << 20))
    result = run_in_namespace(folder)
    assert result["pageName"] == "album.zip"
    assert result["name"] == "album.zip"
    assert result["state"] == "complete"
    # The served archive is byte-identical on every request; fetch it once more to compare.
    served = tmp_path / "served.zip"
    cmd = ["unshare", "-n", "--", "sh", "-c",
           'ip link set lo up && "$0" --path "$1" --base-dir "$2" > "$3.port" & pid=$!; '
           'while [ ! -s "$3.port" ]; do sleep 0.1; done; '
           'port=$(sed "s/.*\\"port\\":\\([0-9]*\\).*/\\1/" "$3.port"); '
           'curl -sS -o "$3" "http://127.0.0.1:$port/AbCd1234/download"; kill $pid',
           SERVE, str(folder), SOURCE_DIR, str(served)]
    subprocess.run(cmd, check=True, timeout=120)
    assert result["sha256"] == sha256_file(served)
    with zipfile.ZipFile(served) as z:
        assert z.testzip() is None
        names = {n.split("/", 1)[1] if n.startswith("album/") else n: n for n in z.namelist()}
        assert z.read(names["a.txt"]) == b"alpha\n"
        assert z.read(names["sub/b.bin"]) == (folder / "sub" / "b.bin").read_bytes()
