"""ZIP64: large (sparse) files and the 65 535 / 65 536 entry boundary, checked by real readers."""

import os
import struct
import subprocess
import zipfile

import pytest

from conftest import TOOL_ENV, run_tool, zipcat

LIMIT = 0xFFFFFFFF


def end_records(archive):
    """(entries in the end record, ZIP64 end record present?, ZIP64 entry count or None)."""
    with open(archive, "rb") as f:
        f.seek(-22, os.SEEK_END)
        eocd = f.read(22)
        assert eocd[:4] == b"PK\x05\x06"
        count = struct.unpack("<H", eocd[10:12])[0]
        f.seek(-22 - 20 - 56, os.SEEK_END)
        tail = f.read(76)
    zip64 = tail[:4] == b"PK\x06\x06" and tail[56:60] == b"PK\x06\x07"
    return count, zip64, struct.unpack("<Q", tail[32:40])[0] if zip64 else None


# With the 5 GiB file a probe file follows it, so its local header offset needs ZIP64 too. After
# an entry of exactly 0xFFFFFFFF bytes, unzip 6.0 reads the next entry's ZIP64 field with the
# previous entry's sizes still in place and misparses it, so that case holds the large file only.
@pytest.mark.parametrize("size,probe", [(LIMIT, False), (5 << 30, True)])
def test_large_sparse_file(size, probe, tmp_path):
    top = tmp_path / "big"
    top.mkdir()
    with open(top / "huge.bin", "wb") as f:
        f.truncate(size)  # a hole: no real disk use
    if probe:
        # Files of a folder come before its subfolders' contents, so this one follows huge.bin.
        (top / "z").mkdir()
        (top / "z" / "after.txt").write_bytes(b"after the large file\n")
    archive = tmp_path / "big.zip"
    zipcat("--sparse-out", archive, top)
    assert archive.stat().st_size == int(zipcat("--size", top).stdout)

    count, zip64, _ = end_records(archive)
    assert (count, zip64) == (3 if probe else 1, True)
    run_tool("unzip", "-tq", archive)
    with zipfile.ZipFile(archive) as zf:
        info = zf.getinfo("big/huge.bin")
        assert info.file_size == size and info.compress_size == size
        assert info.create_version == 45 and info.extract_version == 45
        assert zf.testzip() is None
        if probe:
            after = zf.getinfo("big/z/after.txt")
            assert after.header_offset >= LIMIT  # written as a ZIP64 offset
            assert zf.read("big/z/after.txt") == b"after the large file\n"
    # 24-byte descriptor right after the data: signature, CRC, two 8-byte sizes.
    with open(archive, "rb") as f:
        f.seek(info.header_offset + 30 + len("big/huge.bin") + size)
        descriptor = f.read(24)
    assert descriptor[:4] == b"PK\x07\x08"
    assert struct.unpack("<QQ", descriptor[8:24]) == (size, size)


@pytest.mark.parametrize("entries,zip64", [(65535, False), (65536, True)])
def test_entry_count_boundary(entries, zip64, tmp_path):
    top = tmp_path / "many"
    top.mkdir()
    for i in range(entries):
        open(top / f"{i:05x}", "wb").close()
    archive = tmp_path / "many.zip"
    archive.write_bytes(zipcat(top).stdout)
    count, has_zip64, zip64_count = end_records(archive)
    assert has_zip64 == zip64
    assert count == min(entries, 0xFFFF)
    if zip64:
        assert zip64_count == entries
    with zipfile.ZipFile(archive) as zf:
        assert len(zf.infolist()) == entries
    listing = subprocess.run(["unzip", "-l", str(archive)], capture_output=True, env=TOOL_ENV)
    assert listing.returncode == 0, listing.stderr
    assert f"{entries} files" in listing.stdout.decode().splitlines()[-1]
