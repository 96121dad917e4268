"""Real ZIP readers accept the folder stream, and the fingerprints follow their byte recipe."""

import hashlib
import io
import os
import pathlib
import random
import struct
import zipfile

import pytest

from conftest import SEVEN_ZIP, run_tool, zipcat

NON_UTF8 = b"caf\xe9-latin1.bin"


def make_fixture(root: pathlib.Path) -> pathlib.Path:
    """A folder with nested and empty folders, empty files, UTF-8 and non-UTF-8 names and links."""
    rng = random.Random(42)
    top = root / "mixed"
    (top / "empty-folder").mkdir(parents=True)
    (top / "a" / "b" / "c").mkdir(parents=True)
    (top / "a" / "b" / "c" / "deep.txt").write_bytes(b"deep\n")
    (top / "a" / "big.bin").write_bytes(rng.randbytes(700_000))
    (top / "a" / "empty.txt").write_bytes(b"")
    (top / "naïve ☃ résumé.txt").write_bytes("ünïcödé\n".encode())
    (top / "a" / "b" / "zeros").write_bytes(bytes(300_000))
    os.makedirs(os.fsencode(top) + b"/dir-\xff")
    with open(os.fsencode(top) + b"/" + NON_UTF8, "wb") as f:
        f.write(b"latin-1 named\n")
    (top / "link-to-file").symlink_to(top / "a" / "big.bin")
    (top / "link-to-folder").symlink_to(top / "a")
    (top / "broken-link").symlink_to(top / "does-not-exist")
    return top


def utf8_name(raw: bytes) -> str:
    """How the archive names a file-system name: UTF-8 kept, other bytes read as Latin-1."""
    out = []
    for piece in raw.decode("utf-8", errors="surrogateescape"):
        code = ord(piece)
        out.append(chr(code - 0xDC00) if 0xDC80 <= code <= 0xDCFF else piece)
    return "".join(out)


def expected_tree(top: pathlib.Path):
    """{archive name: bytes or None for folders}, computed from the file system independently."""
    expected = {}
    base = os.fsencode(top.parent)
    for dirpath, dirnames, filenames in os.walk(os.fsencode(top)):
        for name in dirnames:
            expected[utf8_name(os.path.relpath(os.path.join(dirpath, name), base)) + "/"] = None
        for name in filenames:
            path = os.path.join(dirpath, name)
            data = open(path, "rb").read() if os.path.exists(path) else b""
            expected[utf8_name(os.path.relpath(path, base))] = data
    return expected


def decode(raw: bytes, strict: bool) -> str:
    return raw.decode() if strict else raw.decode("utf-8", errors="replace")


def split_ascii(found, expected):
    """(entries of ASCII expected names as found, sorted contents of all the other entries)."""
    ascii_names = {k for k in expected if k.isascii()}
    others = sorted((v is None, v or b"") for k, v in found.items() if k not in ascii_names)
    return {k: found.get(k, "missing") for k in ascii_names}, others


def extracted_tree(root: pathlib.Path, strict_names: bool):
    found = {}
    base = os.fsencode(root)
    for dirpath, dirnames, filenames in os.walk(base):
        for name in dirnames:
            found[decode(os.path.relpath(os.path.join(dirpath, name), base), strict_names) + "/"] = None
        for name in filenames:
            path = os.path.join(dirpath, name)
            found[decode(os.path.relpath(path, base), strict_names)] = open(path, "rb").read()
    found.pop("mixed/", None)  # created by extracting; the folder itself has no entry
    return found


@pytest.fixture(scope="module")
def fixture_dir(tmp_path_factory):
    return make_fixture(tmp_path_factory.mktemp("src"))


@pytest.mark.parametrize("mode", ["store", "deflate"])
def test_real_readers_accept_and_extract_identical_bytes(mode, fixture_dir, tmp_path):
    args = ["--deflate"] if mode == "deflate" else []
    archive = tmp_path / "out.zip"
    archive.write_bytes(zipcat(*args, fixture_dir).stdout)
    expected = expected_tree(fixture_dir)
    assert "mixed/café-latin1.bin" in expected and "mixed/link-to-folder/" in expected
    assert expected["mixed/broken-link"] == b""

    if mode == "store":
        assert archive.stat().st_size == int(zipcat("--size", fixture_dir).stdout)

    run_tool("unzip", "-t", archive)
    run_tool("bsdtar", "-tf", archive)
    run_tool(SEVEN_ZIP, "t", archive)
    with zipfile.ZipFile(archive) as zf:
        assert zf.testzip() is None
        infos = zf.infolist()
        assert {i.filename for i in infos} == set(expected)
        for info in infos:
            # Folder entries are stored in both modes (zero bytes are no valid deflate data).
            assert info.compress_type == (8 if mode == "deflate" and not info.is_dir() else 0)
        assert all(i.flag_bits & 0x0800 for i in infos)
        zf.extractall(tmp_path / "python")

    run_tool("unzip", "-q", archive, "-d", tmp_path / "unzip")
    (tmp_path / "bsdtar").mkdir()
    run_tool("bsdtar", "-xf", archive, "-C", tmp_path / "bsdtar")
    run_tool(SEVEN_ZIP, "x", "-y", f"-o{tmp_path / '7z'}", archive)
    for tool in ["python", "bsdtar", "7z"]:
        assert extracted_tree(tmp_path / tool, strict_names=True) == expected, tool
    # unzip reads names of entries made on MS-DOS through its code-page translation even when
    # the UTF-8 flag is set: compare ASCII names exactly and the other entries by content.
    assert split_ascii(extracted_tree(tmp_path / "unzip", strict_names=False), expected) == \
        split_ascii(expected, expected)


def test_resumed_output_joins_any_prefix(fixture_dir):
    full = zipcat(fixture_dir).stdout
    size = len(full)
    for k in sorted({0, 1, 29, 30, size // 3, size // 2, size - 23, size - 22, size - 1, size}):
        assert full[:k] + zipcat("--chunk", 65536, fixture_dir, k).stdout == full, k


def test_folder_fingerprint_recipe(fixture_dir):
    entries = []
    base = os.fsencode(fixture_dir.parent)
    for dirpath, dirnames, filenames in os.walk(os.fsencode(fixture_dir)):
        for name, is_dir in [(d, True) for d in dirnames] + [(f, False) for f in filenames]:
            path = os.path.join(dirpath, name)
            arcname = utf8_name(os.path.relpath(path, base)) + ("/" if is_dir else "")
            try:
                st = os.stat(path)
                size, mtime = (0 if is_dir else st.st_size), st.st_mtime
            except OSError:
                size, mtime = 0, None
            entries.append((arcname, size, mtime))
    digest = hashlib.sha256()
    for arcname, size, mtime in sorted(entries):
        digest.update(arcname.encode())
        digest.update(struct.pack("<Q", size))
        if mtime is not None:
            digest.update(struct.pack("<q", int(mtime * 1_000_000_000)))
    assert zipcat("--hash", fixture_dir).stdout.decode().strip() == digest.hexdigest()


def test_file_fingerprint_recipe(tmp_path):
    path = tmp_path / "report.pdf"
    path.write_bytes(b"x" * 1234)
    os.utime(path, ns=(1_700_000_000_123_456_789, 1_700_000_000_123_456_789))
    st = os.stat(path)
    digest = hashlib.sha256(
        b"report.pdf" + struct.pack("<Q", st.st_size) + struct.pack("<q", int(st.st_mtime * 1e9)))
    assert zipcat("--hash", path).stdout.decode().strip() == digest.hexdigest()


def test_deflate_archives_a_fifo_as_empty_instead_of_blocking(tmp_path):
    top = tmp_path / "f"
    top.mkdir()
    (top / "a.txt").write_bytes(b"12345")
    os.mkfifo(top / "pipe")
    proc = zipcat("--deflate", top)
    with zipfile.ZipFile(io.BytesIO(proc.stdout)) as zf:
        assert zf.testzip() is None
        assert zf.read("f/pipe") == b""
        assert zf.read("f/a.txt") == b"12345"


def make_deep_folder(root: pathlib.Path):
    """A folder whose innermost files lie deeper than PATH_MAX, built relative to each parent
    (no full path of it could be passed to the system); returns it and {archive name: bytes}."""
    top = root / "deep"
    top.mkdir()
    expected = {}
    name = "d" * 200
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    arc = "deep/"
    try:
        for level in range(24):  # 24 levels of 201 bytes: about 4800 bytes below the folder
            with os.fdopen(os.open(f"f{level}.txt", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "wb") as f:
                f.write(f"level {level}\n".encode())
            expected[arc + f"f{level}.txt"] = f"level {level}\n".encode()
            os.mkdir(name, dir_fd=fd)
            arc += name + "/"
            expected[arc] = None
            child = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = child
        with os.fdopen(os.open("bottom.bin", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "wb") as f:
            f.write(b"\x00bottom" * 1000)
        expected[arc + "bottom.bin"] = b"\x00bottom" * 1000
    finally:
        os.close(fd)
    assert len(os.fsencode(top)) + len(arc) > 4096
    return top, expected


@pytest.mark.parametrize("mode", ["store", "deflate"])
def test_folder_deeper_than_the_path_limit_keeps_every_entry(mode, tmp_path):
    top, expected = make_deep_folder(tmp_path)
    args = ["--deflate"] if mode == "deflate" else []
    archive = tmp_path / "out.zip"
    archive.write_bytes(zipcat(*args, top).stdout)
    if mode == "store":
        assert archive.stat().st_size == int(zipcat("--size", top).stdout)
    with zipfile.ZipFile(archive) as zf:
        assert zf.testzip() is None
        assert {i.filename for i in zf.infolist()} == set(expected)
        for arcname, data in expected.items():
            if data is not None:
                assert zf.read(arcname) == data, arcname
    listed = run_tool("bsdtar", "-tf", archive).stdout.decode().splitlines()
    assert set(listed) == set(expected)
