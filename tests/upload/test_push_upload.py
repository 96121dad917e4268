"""Push uploads against qbm-relay --data over TLS with the dev CA and a logged-in client: a file
and a folder in both request forms (multipart POST and raw PUT), downloaded byte-exact with
`qbm download` and curl; a pause at 50 % and a resume that sends only the chunks not recorded;
an uploader killed half way and resumed; faults the service injects (502 answers, a reset, a
wrong checksum echoed) with the client's retry texts; and an encrypted push opened with the key
in the link, with the key typed, and refused with a wrong key."""
import hashlib
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import time
import zipfile

import pytest

from qbmtest import BIN, LIMIT_S, SOURCE, sha256_file
from sharekit import random_file

sys.path.insert(0, str(SOURCE / "tests" / "features"))
sys.path.insert(0, str(SOURCE / "tests" / "upload"))
from test_account_login import Service, cli_login, client_env  # noqa: E402
from test_pull_upload import curl, published_link, upload_env  # noqa: E402

MIB = 1024 * 1024
STORED = re.compile(r"push chunk (already )?stored: (\S+) (\d+)")
WRONG_KEY_TEXT = "Encryption key verification failed - incorrect key provided"


def transfer_limit(size):
    """A hang guard for moving `size` bytes: generous enough that a slow, busy machine never
    reaches it (a floor of 256 KiB/s on top of the usual limit)."""
    return LIMIT_S + size // (256 * 1024)


def own_storage(home, tmp_path):
    """A copy of the logged-in storage for one test, so that a resume state a failed test leaves
    behind cannot reach another."""
    mine = tmp_path / "storage"
    shutil.copytree(home, mine, ignore=shutil.ignore_patterns("resume"))
    return mine


def logged_in_service(tmp, *extra):
    service = Service(tmp, extra=list(extra))
    home = tmp / "home"
    home.mkdir()
    cli_login(service, client_env(service, home))
    return service, home


@pytest.fixture(scope="module")
def post_relay(tmp_path_factory):
    """Multipart chunks of 1 MiB."""
    service, home = logged_in_service(tmp_path_factory.mktemp("push-post"), "--push-method",
                                      "POST", "--push-chunk-size", str(MIB))
    yield service, home
    service.close()


@pytest.fixture(scope="module")
def put_relay(tmp_path_factory):
    """Raw chunks, sized by the client's table."""
    service, home = logged_in_service(tmp_path_factory.mktemp("push-put"), "--push-method", "PUT")
    yield service, home
    service.close()


@pytest.fixture
def post_service(post_relay, tmp_path):
    service, home = post_relay
    return service, own_storage(home, tmp_path)


@pytest.fixture
def put_service(put_relay, tmp_path):
    service, home = put_relay
    return service, own_storage(home, tmp_path)


def chunk_lines(service, since=0):
    """(already stored?, uid, index) of the service's chunk log lines after offset `since`."""
    return [(bool(m.group(1)), m.group(2), int(m.group(3)))
            for m in STORED.finditer(service.relay.log_text()[since:])]


def log_size(service):
    return len(service.relay.log_text())


def resume_states(home):
    folder = pathlib.Path(home) / "resume"
    return [json.loads(p.read_text()) for p in folder.glob("*.json")] if folder.exists() else []


def download_both(service, home, link, out_dir, name):
    """The item's bytes through `qbm download` and through curl (they must agree)."""
    out_dir.mkdir()
    got = subprocess.run([str(BIN / "qbm"), "--cli", "download", link, "--output", str(out_dir)],
                         env=upload_env(service, home), capture_output=True, text=True,
                         timeout=transfer_limit(64 * MIB), stdin=subprocess.DEVNULL)
    assert got.returncode == 0, got.stdout + got.stderr
    by_qbm = (out_dir / name).read_bytes()
    by_curl = curl(service, "-f", link.split("?")[0] + "/download")
    assert by_curl.returncode == 0 and by_curl.stdout == by_qbm
    return by_qbm


def push(service, home, item, *extra, **env):
    size = sum(p.stat().st_size for p in pathlib.Path(item).rglob("*") if p.is_file()) \
        if pathlib.Path(item).is_dir() else pathlib.Path(item).stat().st_size
    return subprocess.run([str(BIN / "qbm"), "--cli", "share", str(item), "--upload", "1 day",
                           *extra], env=upload_env(service, home, UPLOAD_METHOD="push",
                                                   UPLOAD_NO_RETRY="True", **env),
                          capture_output=True, text=True, timeout=transfer_limit(size),
                          stdin=subprocess.DEVNULL)


@pytest.mark.parametrize("which", ["post_service", "put_service"])
def test_push_of_a_file_and_a_folder(request, tmp_path, which):
    service, home = request.getfixturevalue(which)
    report = random_file(tmp_path / "a report.bin", 9 * MIB + 123)
    folder = tmp_path / "album"
    (folder / "inner").mkdir(parents=True)
    random_file(folder / "one.jpg", 3 * MIB + 1)
    random_file(folder / "inner" / "two.raw", 2 * MIB + 7)
    (folder / "notes.txt").write_text("kept as they are\n")

    since = log_size(service)
    run = push(service, home, report)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "Starting upload..." in run.stdout
    assert "] All chunks uploaded successfully, waiting for server verification..." in run.stdout
    assert "Retrying..." not in run.stdout
    link = published_link(run.stdout)
    assert download_both(service, home, link, tmp_path / "got-file", "a report.bin") == \
        report.read_bytes()
    chunks = 10 if which == "post_service" else 3  # 1 MiB from the service, 4 MiB from the table
    stored = [index for again, _, index in chunk_lines(service, since) if not again]
    assert sorted(stored) == list(range(1, chunks + 1))
    assert resume_states(home) == []  # removed after success

    run = push(service, home, folder)
    assert run.returncode == 0, run.stdout + run.stderr
    link = published_link(run.stdout)
    archive = tmp_path / "album.zip"
    archive.write_bytes(download_both(service, home, link, tmp_path / "got-folder", "album.zip"))
    with zipfile.ZipFile(archive) as z:
        assert z.read("album/one.jpg") == (folder / "one.jpg").read_bytes()
        assert z.read("album/inner/two.raw") == (folder / "inner" / "two.raw").read_bytes()
        assert z.read("album/notes.txt") == b"kept as they are\n"


def test_push_of_300_mib(put_service, tmp_path):
    service, home = put_service
    big = random_file(tmp_path / "big.bin", 300 * MIB)
    run = push(service, home, big)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "Progress: 75/75 chunks." in run.stdout
    link = published_link(run.stdout)
    (tmp_path / "got").mkdir()
    got = subprocess.run([str(BIN / "qbm"), "--cli", "download", link, "--output",
                          str(tmp_path / "got")], env=upload_env(service, home),
                         capture_output=True, text=True, timeout=transfer_limit(300 * MIB),
                         stdin=subprocess.DEVNULL)
    assert got.returncode == 0, got.stdout + got.stderr
    assert sha256_file(tmp_path / "got" / "big.bin") == sha256_file(big)
    whole = subprocess.run(["curl", "-sSf", "--cacert", str(service.relay.ca),
                            link.split("?")[0] + "/download"], capture_output=True,
                           timeout=transfer_limit(300 * MIB))
    assert hashlib.sha256(whole.stdout).hexdigest() == sha256_file(big)


def test_pause_then_resume_sends_only_missing_chunks(tmp_path):
    # Two workers, and chunks 6 and 7 answered 502 once: both workers then sit in a long retry
    # delay, so no chunk after the fifth can be stored before the pause at 50 % lands, however
    # slowly the machine runs; the pause ends the delays.
    service, home = logged_in_service(tmp_path, "--push-method", "POST", "--push-chunk-size",
                                      str(MIB), "--upload-faults", "502:6:1,502:7:1")
    try:
        paused_then_resumed(service, home, tmp_path)
    finally:
        service.close()


def paused_then_resumed(service, home, tmp_path):
    item = random_file(tmp_path / "paused.bin", 10 * MIB)
    since = log_size(service)
    run = push(service, home, item, "--pause", "50", UPLOAD_CONCURRENCY="2",
               UPLOAD_DEFAULT_INITIAL_RETRY_DELAY_SECONDS="60",
               UPLOAD_DEFAULT_RETRY_JITTER_SECONDS="0")
    assert run.returncode == 0, run.stdout + run.stderr
    assert "Pause requested at 50.0%, allowing in-flight chunks to complete..." in run.stdout
    assert "Upload paused at 50.0% (5/10 chunks completed)" in run.stdout
    assert "Use --resume to continue upload" in run.stdout
    [state] = resume_states(home)
    recorded = {int(k) for k in state["results"]}
    assert recorded == set(range(1, 6))
    first = chunk_lines(service, since)
    uid = state["uid"]
    assert {index for _, u, index in first if u == uid} >= recorded

    middle = log_size(service)
    run = push(service, home, item, "--resume")
    assert run.returncode == 0, run.stdout + run.stderr
    assert f"Resuming upload: {len(recorded)}/10 chunks already completed" in run.stdout
    second = [(again, index) for again, u, index in chunk_lines(service, middle) if u == uid]
    assert sorted(index for _, index in second) == sorted(set(range(1, 11)) - recorded)
    # Each chunk was stored once over both runs.
    stored = [index for again, u, index in first + [(a, uid, i) for a, i in second]
              if u == uid and not again]
    assert sorted(stored) == list(range(1, 11))
    link = published_link(run.stdout)
    assert download_both(service, home, link, tmp_path / "got", "paused.bin") == item.read_bytes()
    assert resume_states(home) == []


def test_killed_uploader_resumes(post_service, tmp_path):
    service, home = post_service
    item = random_file(tmp_path / "killed.bin", 48 * MIB)
    since = log_size(service)
    env = upload_env(service, home, UPLOAD_METHOD="push", UPLOAD_NO_RETRY="True",
                     UPLOAD_CONCURRENCY="1")
    proc = subprocess.Popen([str(BIN / "qbm"), "--cli", "share", str(item), "--upload", "1 day"],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + transfer_limit(48 * MIB)
        while time.monotonic() < deadline and len(chunk_lines(service, since)) < 4:
            assert proc.poll() is None, "the upload ended before it could be killed"
            time.sleep(0.05)
        proc.send_signal(signal.SIGKILL)
    finally:
        proc.wait()
    [state] = resume_states(home)
    assert 0 < len(state["results"]) < 48
    run = push(service, home, item, "--resume")
    assert run.returncode == 0, run.stdout + run.stderr
    link = published_link(run.stdout)
    assert download_both(service, home, link, tmp_path / "got", "killed.bin") == item.read_bytes()


def test_faults_are_retried_with_their_texts(tmp_path):
    service, home = logged_in_service(tmp_path, "--push-method", "PUT", "--push-chunk-size",
                                      str(MIB), "--upload-faults", "502:2:4,reset:3:1,badsum:4:1")
    try:
        item = random_file(tmp_path / "faulty.bin", 5 * MIB)
        # Without the transport's own retry, the reset shows as a failed attempt.
        run = push(service, home, item, UPLOAD_STALL_RESILIENT_TRANSPORT="False")
        out = run.stdout
        assert run.returncode == 0, out + run.stderr
        assert "Chunk #2 attempt 1 failed: HTTP error 502 for chunk 2 after" in out
        assert "Chunk #2 attempt 4 failed: HTTP error 502 for chunk 2 after" in out
        for attempt in range(2, 6):
            assert f"Retrying chunk #2 (attempt {attempt}/5) in " in out
        assert "Chunk #3 attempt 1 failed: Connection error for chunk 3 after" in out
        assert "Chunk #4 attempt 1 failed: Checksum mismatch for chunk 4" in out
        assert "FAILED PERMANENTLY" not in out
        link = published_link(out)
        assert download_both(service, home, link, tmp_path / "got", "faulty.bin") == \
            item.read_bytes()
    finally:
        service.close()


def test_encrypted_push_needs_its_key(post_service, tmp_path):
    service, home = post_service
    secret = random_file(tmp_path / "secret.bin", 3 * MIB + 5)
    run = push(service, home, secret, "--e2ee")
    out = run.stdout
    assert run.returncode == 0, out + run.stderr
    assert "IMPORTANT: ENCRYPTION KEY" in out
    key = re.search(r"^Encryption Key: (\S+)$", out, re.M).group(1)
    link = published_link(out)
    assert "#" not in link and key not in link
    # What the service holds is not the plaintext.
    sealed = curl(service, "-f", link.split("?")[0] + "/download").stdout
    assert sealed and secret.read_bytes()[:4096] not in sealed

    def download(target, url, typed):
        target.mkdir()
        return subprocess.run([str(BIN / "qbm"), "--cli", "download", url, "--output",
                               str(target)], env=upload_env(service, home), input=typed,
                              capture_output=True, text=True, timeout=LIMIT_S)

    with_fragment = download(tmp_path / "fragment", link + "#" + key, "")
    assert with_fragment.returncode == 0, with_fragment.stdout + with_fragment.stderr
    assert "Please enter the encryption key" not in with_fragment.stdout
    assert (tmp_path / "fragment" / "secret.bin").read_bytes() == secret.read_bytes()

    typed = download(tmp_path / "typed", link, key + "\n")
    assert typed.returncode == 0, typed.stdout + typed.stderr
    assert "Please enter the encryption key" in typed.stdout
    assert (tmp_path / "typed" / "secret.bin").read_bytes() == secret.read_bytes()

    wrong = download(tmp_path / "wrong", link, "A" * 43 + "=\n")
    assert wrong.returncode != 0
    assert WRONG_KEY_TEXT in wrong.stdout + wrong.stderr
    assert not (tmp_path / "wrong" / "secret.bin").exists()
