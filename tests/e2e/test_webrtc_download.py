"""`qbm download` over the peer-to-peer path end to end: relay, share and download all run inside a
network namespace made for the test (loopback only, no STUN servers), so ICE reaches nothing
else. Every fault of the peer-to-peer attempt must end byte-exact over HTTP, continuing the bytes
the attempt already wrote."""
import json
import os
import re
import shutil
import signal
import subprocess
import time
import types
import zipfile

import pytest

import sharekit
from sharekit import curl, random_file, run_download
from qbmtest import BIN, LIMIT_S

CHUNK = 262144
FINISH = "Finish transfer "


@pytest.fixture(autouse=True)
def _isolated(private_network):
    """Every process of these tests starts inside the private namespace (autouse fixtures are
    set up before the relay)."""
    yield


@pytest.fixture
def p2p_env(env):
    env.vars.update(WEBRTC_ICE_SERVERS="", QBM_LOGGING_LEVEL="DEBUG")
    return env


def with_vars(env, **extra):
    """The test's environment with a few variables added for one process."""
    return types.SimpleNamespace(home=env.home, vars={**env.vars, **extra})


def read(path):
    with open(path, "rb") as f:
        return f.read()


def finish_lines(share):
    return [l for l in share.lines if l.startswith(FINISH)]


def resumed_at(result):
    """Where the HTTP download continued the file, from its debug line (None: from the start)."""
    match = re.search(r"Resuming from (\d+) / (\d+)", result.stderr)
    return int(match.group(1)) if match else None


def test_file_folder_and_encrypted_share_arrive_over_webrtc(tmp_path, p2p_env, shares):
    folder = tmp_path / "album"
    (folder / "sub").mkdir(parents=True)
    random_file(folder / "a.bin", 3 * CHUNK + 5)
    (folder / "sub" / "notes.txt").write_text("héllo\n" * 5000, encoding="utf-8")
    cases = [
        ("file", random_file(tmp_path / "report data.bin", 5 * 1024 * 1024 + 17), []),
        ("folder", folder, []),
        ("encrypted", random_file(tmp_path / "secret.bin", 2 * 1024 * 1024 + 3), ["--e2ee"]),
        ("empty", random_file(tmp_path / "empty.bin", 0), []),
    ]
    for name, item, options in cases:
        share = shares(p2p_env, item, "--max-downloads", "1", *options)
        link = share.wait_link()
        out_dir = tmp_path / f"got-{name}"
        out_dir.mkdir()
        result = run_download(p2p_env, link, "--output", str(out_dir))
        assert result.returncode == 0, (name, result.stdout, result.stderr)
        assert "Attempting WebRTC download..." in result.stdout, name
        assert "WebRTC download failed" not in result.stderr, (name, result.stderr)
        # One completed peer-to-peer transfer ends the share with --max-downloads 1.
        assert share.finish() == 0, (name, share.lines)
        assert len(finish_lines(share)) == 1, (name, share.lines)
        assert not any("Downloading by user" in l for l in share.lines), (name, share.lines)
        if name == "folder":
            with zipfile.ZipFile(out_dir / "album.zip") as z:
                assert z.testzip() is None
                members = {n.split("/", 1)[1]: n for n in z.namelist() if "/" in n}
                assert z.read(members["a.bin"]) == read(folder / "a.bin")
                assert z.read(members["sub/notes.txt"]) == read(folder / "sub" / "notes.txt")
        else:
            assert read(out_dir / item.name) == read(item), name


@pytest.mark.parametrize("fault, share_options, download_vars, expected_error", [
    ("ice-failure", [], {"WEBRTC_CLI_SIMULATE_ICE_FAILURE": "True"},
     "HTTP 500 for url: "),
    ("stall", [], {"WEBRTC_CLI_SIMULATE_STALL": "True", "WEBRTC_CLI_STALL_AFTER_BYTES": "50000"},
     "Debug: Simulated network stall at"),
    ("hang", [], {"WEBRTC_CLI_SIMULATE_CONNECTION_HANG": "True",
                  "WEBRTC_CLI_CONNECTION_TIMEOUT": "3"},
     "WebRTC connection timeout after 3 seconds"),
])
def test_fault_of_the_attempt_ends_byte_exact_over_http(tmp_path, p2p_env, shares, fault,
                                                        share_options, download_vars,
                                                        expected_error):
    size = 4 * 1024 * 1024 + 11
    src = random_file(tmp_path / "item.bin", size)
    share = shares(p2p_env, src, "--max-downloads", "1", *share_options)
    link = share.wait_link()
    out_dir = tmp_path / "got"
    out_dir.mkdir()
    result = run_download(with_vars(p2p_env, **download_vars), link, "--output", str(out_dir))
    assert result.returncode == 0, result.stdout + result.stderr
    assert read(out_dir / "item.bin") == read(src)
    failure = re.search(r"WebRTC download failed: (.*)", result.stderr)
    assert failure and expected_error in failure.group(1), result.stderr
    position = resumed_at(result)
    if fault == "stall":
        # The bytes of the attempt stay; HTTP asks only for the rest.
        assert position is not None and 50000 <= position < size, result.stderr
    else:
        assert position is None, result.stderr
    # The HTTP download alone is counted, and it ends the share.
    assert share.finish() == 0, share.lines
    assert sum("Downloading by user" in l for l in share.lines) == 1, share.lines
    if fault != "hang":
        # (With the hang the sender's channel is open and it sends into the ignored channel.)
        assert finish_lines(share) == [], share.lines


def test_disabled_fallback_reports_the_attempts_own_error(tmp_path, p2p_env, shares):
    src = random_file(tmp_path / "item.bin", 300_000)
    share = shares(p2p_env, src)
    link = share.wait_link()
    out_dir = tmp_path / "got"
    out_dir.mkdir()
    result = run_download(with_vars(p2p_env, WEBRTC_CLI_SIMULATE_ICE_FAILURE="True",
                                    DISABLE_HTTP_FALLBACK="True"), link, "--output", str(out_dir))
    assert result.returncode == 1, result.stdout + result.stderr
    assert "Download failed: HTTP 500 for url: " in result.stdout, result.stdout
    assert "Both WebRTC and HTTP downloads failed" not in result.stdout
    assert not (out_dir / "item.bin").exists()
    assert share.interrupt() == 0
    assert not any("Downloading by user" in l for l in share.lines), share.lines


def test_relay_only_share_refuses_offers_and_download_uses_http(tmp_path, p2p_env, relay, shares):
    src = random_file(tmp_path / "item.bin", 1024 * 1024 + 7)
    share = shares(p2p_env, src, "--max-downloads", "1", "--force-relay")
    link = share.wait_link()
    refused = curl(p2p_env, relay, "-o", "/dev/null", "-w", "%{http_code}", link + "/offer")
    assert refused.stdout == b"403", refused
    out_dir = tmp_path / "got"
    out_dir.mkdir()
    result = run_download(p2p_env, link, "--output", str(out_dir))
    assert result.returncode == 0, result.stdout + result.stderr
    assert "WebRTC not supported, using HTTP download..." in result.stdout
    assert read(out_dir / "item.bin") == read(src)
    assert share.finish() == 0, share.lines
    assert finish_lines(share) == [], share.lines


def test_encrypted_transfer_broken_after_k_frames_resumes_at_chunk_k(tmp_path, p2p_env, shares):
    k = 3
    src = random_file(tmp_path / "secret.bin", 7 * CHUNK + 1000)
    share = shares(p2p_env, src, "--e2ee")
    link = share.wait_link()
    out_dir = tmp_path / "got"
    out_dir.mkdir()
    # The stall fires once the k-th whole frame is written.
    broken = with_vars(p2p_env, WEBRTC_CLI_SIMULATE_STALL="True",
                       WEBRTC_CLI_STALL_AFTER_BYTES=str(k * CHUNK - 1))
    result = run_download(broken, link, "--output", str(out_dir))
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Debug: Simulated network stall at %d bytes" % (k * CHUNK) in result.stderr
    # A decryptor started at any other chunk would fail its authentication tags.
    assert resumed_at(result) == k * CHUNK, result.stderr
    assert read(out_dir / "secret.bin") == read(src)
    assert finish_lines(share) == [], share.lines


def test_ctrl_c_during_webrtc_transfer_ends_without_fallback(tmp_path, p2p_env, shares):
    size = 256 * 1024 * 1024
    src = tmp_path / "big.bin"
    block = os.urandom(1024 * 1024)
    with open(src, "wb") as f:
        for _ in range(size // len(block)):
            f.write(block)
    share = shares(p2p_env, src)
    link = share.wait_link()
    out_dir = tmp_path / "got"
    out_dir.mkdir()
    target = out_dir / "big.bin"
    proc = subprocess.Popen([str(BIN / "qbm"), "--cli", "download", link, "--output",
                             str(out_dir)], env=p2p_env.vars, cwd=p2p_env.home,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        end = time.monotonic() + LIMIT_S
        while time.monotonic() < end and proc.poll() is None:
            if target.exists() and target.stat().st_size > 0:
                break
            time.sleep(0.05)
        assert proc.poll() is None, "download ended before it could be interrupted"
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, out + err
    assert "Exiting on user request" in out or "Exiting on user request" in err, out + err
    assert "WebRTC download failed" not in err, err
    assert "HTTP download" not in err and "HTTP fallback" not in err, err
    assert 0 < target.stat().st_size < size
    # No HTTP body was asked for.
    assert share.interrupt() == 0
    assert not any("Downloading by user" in l for l in share.lines), share.lines


STALL = {"WEBRTC_CLI_SIMULATE_STALL": "True", "WEBRTC_CLI_STALL_AFTER_BYTES": "50000"}


@pytest.mark.parametrize("replaced", [False, True], ids=["unchanged", "replaced"])
def test_peer_resume_after_the_share_restarts_continues_only_the_same_item(tmp_path, p2p_env,
                                                                           relay, shares, replaced):
    size = 4 * 1024 * 1024 + 11
    src = random_file(tmp_path / "item.bin", size)
    share = shares(p2p_env, src)
    link = share.wait_link()
    out_dir = tmp_path / "got"
    out_dir.mkdir()
    broken = run_download(with_vars(p2p_env, DISABLE_HTTP_FALLBACK="True", **STALL), link,
                          "--output", str(out_dir))
    assert broken.returncode == 1, broken.stdout + broken.stderr
    assert 50000 <= (out_dir / "item.bin").stat().st_size < size
    assert share.interrupt() == 0

    if replaced:
        stamp = src.stat()
        random_file(tmp_path / "other.bin", size)
        os.replace(tmp_path / "other.bin", src)
        os.utime(src, ns=(stamp.st_atime_ns, stamp.st_mtime_ns))
    again = shares(p2p_env, src)
    new_link = again.wait_link()

    # The sender itself continues only bytes of the item it shares now.
    etag = curl(p2p_env, relay, "-sI", new_link + "/download").stdout.decode()
    etag = re.search(r"(?im)^etag: (\S+)", etag).group(1)
    for remembered, offset in ((etag, 1000), ('"0123456789abcdef"', 0)):
        offer = curl(p2p_env, relay, "-G", new_link + "/offer", "--data-urlencode", "offset=1000",
                     "--data-urlencode", f"etag={remembered}")
        assert json.loads(offer.stdout)["offset"] == offset, offer.stdout

    resumed = run_download(with_vars(p2p_env, DISABLE_HTTP_FALLBACK="True"), new_link,
                           "--output", str(out_dir), "--resume")
    assert resumed.returncode == 0, resumed.stdout + resumed.stderr
    assert read(out_dir / "item.bin") == read(src)
    changed = "The remote item changed since the partial download: starting over"
    if replaced:
        assert changed in resumed.stdout, resumed.stdout
    else:
        assert changed not in resumed.stdout, resumed.stdout
        assert "Resuming WebRTC download from" in resumed.stdout, resumed.stdout
    assert again.interrupt() == 0


def test_deflated_folder_broken_peer_to_peer_is_fetched_whole_over_http(tmp_path, p2p_env, shares):
    folder = tmp_path / "album"
    (folder / "sub").mkdir(parents=True)
    random_file(folder / "a.bin", 3 * CHUNK + 5)
    (folder / "sub" / "notes.txt").write_text("héllo\n" * 20000, encoding="utf-8")
    share = shares(with_vars(p2p_env, READER_FOLDER_COMPRESSION="deflate"), folder)
    link = share.wait_link()
    out_dir = tmp_path / "got"
    out_dir.mkdir()
    for case, extra in (("whole", {}), ("broken", STALL)):
        result = run_download(with_vars(p2p_env, **extra), link, "--output", str(out_dir))
        assert result.returncode == 0, (case, result.stdout + result.stderr)
        if case == "whole":
            assert "WebRTC download failed" not in result.stderr, result.stderr
        else:
            assert "Simulated network stall" in result.stderr, result.stderr
            # Nothing can be asked for from a byte on: the archive is fetched from its start.
            assert resumed_at(result) is None, result.stderr
        with zipfile.ZipFile(out_dir / "album.zip") as z:
            assert z.testzip() is None, case
            members = {n.split("/", 1)[1]: n for n in z.namelist() if "/" in n}
            assert z.read(members["a.bin"]) == read(folder / "a.bin"), case
    assert share.interrupt() == 0


def test_bar_keeps_its_label_and_speed_when_the_attempt_falls_back_to_http(tmp_path, p2p_env,
                                                                          shares):
    size = 4 * 1024 * 1024 + 11
    src = random_file(tmp_path / "item.bin", size)
    share = shares(p2p_env, src, "--max-downloads", "1")
    link = share.wait_link()
    out_dir = tmp_path / "got"
    out_dir.mkdir()
    result = run_download(with_vars(p2p_env, WEBRTC_CLI_SIMULATE_STALL="True"), link,
                          "--output", str(out_dir))
    assert result.returncode == 0, result.stdout + result.stderr
    assert read(out_dir / "item.bin") == read(src)
    assert resumed_at(result) is not None, result.stderr  # both paths moved bytes
    drawn = [part for line in result.stderr.splitlines() for part in line.split("\r")]
    bars = [(m, part) for m, part in ((re.match(r"^([^:]+): +(\d+)%\|", p), p) for p in drawn)
            if m and int(m.group(2)) > 0]
    assert bars, result.stderr
    assert {m.group(1) for m, _ in bars} == {"Downloading"}, [part for _, part in bars]
    assert all(re.search(r", [0-9.]+[KMG]?( Bytes)?/sec\]", part) for _, part in bars), bars
    assert share.finish() == 0, share.lines


def test_command_line_program_links_no_webrtc_library():
    """The stack's libraries load with its module, not with every start of qbm."""
    listed = subprocess.run(["ldd", str(BIN / "qbm")], capture_output=True, text=True, check=True)
    for library in ("libnice", "libusrsctp", "libglib", "libgio", "libgupnp", "libsoup"):
        assert library not in listed.stdout, listed.stdout
    module = subprocess.run(["ldd", str(BIN / "qbm-rtc.so")], capture_output=True, text=True,
                            check=True)
    assert "libnice" in module.stdout and "not found" not in module.stdout, module.stdout


@pytest.mark.parametrize("side", ["download", "share"])
def test_without_the_webrtc_module_transfers_use_http(tmp_path, p2p_env, shares, monkeypatch,
                                                      side):
    # A copy of the program with no qbm-rtc.so beside it nor in an install tree above it.
    alone = tmp_path / "alone" / "bin"
    alone.mkdir(parents=True)
    shutil.copy2(BIN / "qbm", alone / "qbm")
    src = random_file(tmp_path / "item.bin", 1024 * 1024 + 5)
    if side == "share":
        monkeypatch.setattr(sharekit, "BIN", alone)
    share = shares(p2p_env, src, "--max-downloads", "1")
    link = share.wait_link()
    monkeypatch.undo()
    out_dir = tmp_path / "got"
    out_dir.mkdir()
    program = alone if side == "download" else BIN
    result = subprocess.run([str(program / "qbm"), "--cli", "download", link, "--output",
                             str(out_dir)], cwd=p2p_env.home, env=p2p_env.vars,
                            capture_output=True, text=True, timeout=LIMIT_S)
    assert result.returncode == 0, result.stdout + result.stderr
    assert read(out_dir / "item.bin") == read(src)
    assert share.finish() == 0, share.lines
    assert sum("Downloading by user" in l for l in share.lines) == 1, share.lines
    assert finish_lines(share) == [], share.lines
    unavailable = "Peer-to-peer transfer is unavailable"
    logged = result.stderr if side == "download" else share.stderr + "\n".join(share.lines)
    assert unavailable in logged, logged[-3000:]
