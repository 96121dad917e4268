"""What a recipient sees, in headless Chromium: the download page of a file, a folder, an
encrypted share and a share with limits; the transfer's progress, a sender that stops mid-way
(the page says so within seconds, then resumes or reports the loss) and the finished state; the
password page; the pages of an ended share and of a wrong link. Every state is photographed at
desktop width and at 390 px into <build>/artifacts/download-page/.

The module runs in a network namespace of its own (loopback only), with the relay, the shares and
Chromium inside it, so nothing leaves the machine."""

import ctypes
import json
import os
import subprocess
import time

import pytest

from qbmtest import BIN, SOURCE, free_port, sha256_file
from sharekit import curl

MODULES = SOURCE / "tests" / "browser" / "node_modules"
DRIVER = SOURCE / "tests" / "browser" / "page_states.mjs"
SHOTS = BIN.parent / "artifacts" / "download-page"
CLONE_NEWNET = 0x40000000
MIB = 1024 * 1024
# The sender stops: the page must say so (or have resumed) within this many seconds.
NOTICE_LIMIT_S = 15

pytestmark = pytest.mark.skipif(not (MODULES / "playwright-core").is_dir(),
                                reason="run `npm ci` in tests/browser first")


@pytest.fixture(scope="module", autouse=True)
def private_network():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        pytest.fail(f"cannot create a network namespace: {os.strerror(ctypes.get_errno())}")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    SHOTS.mkdir(parents=True, exist_ok=True)


def start_share(env, shares, item, *extra):
    env.vars["WEBRTC_ICE_SERVERS"] = ""
    env.vars["DISABLE_WEBRTC"] = "True"  # these pages are about HTTP; peer to peer has its own
    port = free_port()
    share = shares(env, item, "--port", str(port), *extra)
    link = share.wait_link()
    uid = link.rstrip("/").rsplit("/", 1)[-1]
    fragment = f"#{share.fragment}" if share.fragment else ""
    return share, f"http://127.0.0.1:{port}/{uid}{fragment}"


def drive(name, scenario, url, **extra):
    config = {"modules": str(MODULES), "shots": str(SHOTS), "name": name,
              "scenario": scenario, "url": url, **extra}
    run = subprocess.run(["node", str(DRIVER), json.dumps(config)], capture_output=True,
                         text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-4000:]
    result = json.loads(run.stdout.strip().splitlines()[-1])
    assert all(os.path.getsize(f) > 0 for f in result["shots"]), result["shots"]
    return result


def assert_readable_on_phone(shown):
    assert shown["viewport"] == "width=device-width, initial-scale=1", shown
    assert shown["fitsPhone"], shown


def make_folder(root):
    folder = root / "holiday photos"
    (folder / "day 2").mkdir(parents=True)
    for rel, size in (("a.jpg", 3000), ("b.jpg", 5000), ("day 2/c.jpg", 7000)):
        (folder / rel).write_bytes(os.urandom(size))
    return folder


OFFERS = [
    # name, how the item is made, extra share options, expected meta line, expected badges
    ("file", lambda t: t / "report.pdf", [], "2.00 MB", []),
    ("folder", make_folder, [], "folder, 3 files", []),
    ("encrypted", lambda t: t / "secret.bin", ["--e2ee"], "2.00 MB",
     ["End-to-end encrypted"]),
    ("limits", lambda t: t / "report.pdf", ["--max-downloads", "3", "--timeout", "3600"],
     "2.00 MB", ["3 downloads left", "Available for 59 min"]),
]


@pytest.mark.parametrize("name,make,extra,meta,badges", OFFERS, ids=[o[0] for o in OFFERS])
def test_page_shows_the_offer(tmp_path, env, shares, name, make, extra, meta, badges):
    item = make(tmp_path)
    if not item.exists():
        item.write_bytes(os.urandom(2 * MIB))
    _, url = start_share(env, shares, item, *extra)
    shown = drive(name, "view", url)
    assert shown["httpStatus"] == 200
    assert shown["heading"] in (item.name, item.name + ".zip")
    assert meta in shown["meta"], shown
    # The time-out badge counts down: compare its stable start only.
    assert [b[:len(e)] for b, e in zip(shown["badges"], badges)] == badges, shown
    assert len(shown["badges"]) == len(badges), shown
    assert ("curl or wget" in shown["text"]) == ("--e2ee" in extra), shown
    assert_readable_on_phone(shown)
    # The footer's sentence reads as one line, its closing period right after the link.
    assert "file sharing app at quillbeam.org." in shown["footer"], shown
    assert "\n." not in shown["footer"], shown


def test_progress_stall_resume_and_done(tmp_path, env, shares):
    item = tmp_path / "big.bin"
    with open(item, "wb") as f:
        f.truncate(300 * MIB)
    share, url = start_share(env, shares, item)
    saved = tmp_path / "saved.bin"
    result = drive("transfer", "transfer", url, pid=share.proc.pid, end="resume", out=str(saved))
    progress = result["progress"]
    assert "%" in progress["percent"] and " of 300.00 MB" in progress["percent"], progress
    assert progress["speed"].endswith("/s"), progress
    assert progress["timeLeft"].endswith(" left"), progress
    assert result["noticeAfterMs"] < NOTICE_LIMIT_S * 1000, result
    assert "sender" in result["notice"], result
    done = result["done"]
    assert done["status"].startswith("Download complete"), done
    assert done["button"] == "Downloaded ✓" and done["buttonDisabled"], done
    assert done["again"], done
    assert sha256_file(saved) == sha256_file(item)


def test_sender_gone_mid_download_is_reported(tmp_path, env, shares):
    item = tmp_path / "big.bin"
    with open(item, "wb") as f:
        f.truncate(300 * MIB)
    share, url = start_share(env, shares, item)
    result = drive("sender-gone", "transfer", url, pid=share.proc.pid, end="kill")
    assert result["noticeAfterMs"] < NOTICE_LIMIT_S * 1000, result
    assert "The connection to the sender was lost" in result["notice"], result
    # No internal words reach the person reading the page.
    for word in ("worker", ".js", "http://", "fetch"):
        assert word not in result["notice"], result


def test_password_page(tmp_path, env, shares):
    item = tmp_path / "minutes.txt"
    item.write_bytes(os.urandom(300 * 1024))
    _, url = start_share(env, shares, item, "--auth-password", "tulip:42", "--max-downloads", "1")
    result = drive("password", "password", url, password="tulip:42", wrongPassword="rose")
    before = result["before"]
    assert result["httpStatus"] == 401
    assert before["heading"] == "This share needs a password", before
    assert before["passwordFields"] == 1 and before["visibleInputs"] == 1, before
    assert_readable_on_phone(before)
    assert "not right" in result["wrong"]
    assert result["after"]["heading"] == item.name, result
    assert result["state"] == "complete"


def test_unknown_link_page(tmp_path, env, shares):
    item = tmp_path / "report.pdf"
    item.write_bytes(b"x" * 1000)
    _, url = start_share(env, shares, item)
    wrong = url.rsplit("/", 1)[0] + "/no-such-share"
    shown = drive("unknown", "view", wrong)
    assert shown["httpStatus"] == 404
    assert shown["heading"] == "Nothing is shared here", shown
    assert_readable_on_phone(shown)


def test_ended_share_page(tmp_path, env, relay, shares):
    item = tmp_path / "report.pdf"
    item.write_bytes(b"x" * 1000)
    share, _ = start_share(env, shares, item)
    link = share.link
    assert share.interrupt() is not None
    tunnel_port = link.split("://", 1)[1].split(".", 1)[0]
    # The relay forgets the tunnel once the share's control connection has closed.
    deadline = time.monotonic() + 60
    while curl(env, relay, "-o", "/dev/null", "-w", "%{http_code}", link).stdout != b"404":
        assert time.monotonic() < deadline, relay.log_text()[-2000:]
        time.sleep(0.1)
    shown = drive("ended", "view", link)
    assert shown["httpStatus"] == 404
    assert shown["heading"] == "This share has ended", shown
    assert f"No tunnel on port {tunnel_port}." in shown["text"], shown
    assert_readable_on_phone(shown)
