"""The link copied by `qbm share` stays in the clipboard after qbm has ended: a real xclip
against a private Xvfb display, the share served through our own relay."""
import os
import pathlib
import shutil
import subprocess
import time

import pytest

import sharekit as fx
from xdisplay import PrivateDisplay

pytestmark = pytest.mark.skipif(not (shutil.which("Xvfb") and shutil.which("xclip")),
                                reason="needs Xvfb and xclip (scripts/install-deps.sh)")


@pytest.fixture
def relay(tmp_path):
    r = fx.Relay(tmp_path)
    yield r
    r.close()


@pytest.fixture
def display(tmp_path):
    """A private X display's name; ending it also ends every client still connected to it."""
    server = PrivateDisplay(tmp_path, screen="640x480x24")
    yield server.name
    server.close()


def selection_holders(display):
    """PIDs of this user's xclip processes connected to `display` (read from /proc only)."""
    pids = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if (entry / "comm").read_text().strip() != "xclip":
                continue
            environ = (entry / "environ").read_bytes().split(b"\0")
        except OSError:
            continue
        if f"DISPLAY={display}".encode() in environ:
            pids.append(int(entry.name))
    return pids


def sockets_of(pid):
    found = []
    for fd in pathlib.Path(f"/proc/{pid}/fd").iterdir():
        try:
            if os.readlink(fd).startswith("socket:"):
                found.append(fd.name)
        except OSError:
            pass
    return found


def read_clipboard(env):
    return subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=env,
                          capture_output=True, text=True, timeout=fx.LIMIT_S)


def test_the_link_stays_in_the_clipboard_after_qbm_ends(tmp_path, relay, display):
    env = fx.Env(tmp_path, relay.port, relay.ca)
    env.vars["DISPLAY"] = display
    src = fx.random_file(tmp_path / "a.bin", 1000)
    share = fx.Share(env, src)
    try:
        link = share.wait_link()
        share.wait_for(lambda l: l == "The link has been copied to the clipboard.", "copy line")
        assert share.interrupt() == 0
    finally:
        share.close()

    pasted = read_clipboard(env.vars)
    assert pasted.returncode == 0, pasted.stderr
    assert pasted.stdout == link

    # The process serving the selection holds nothing of qbm's: its X connection is its only
    # socket (the tunnel's sockets went away with qbm).
    holders = selection_holders(display)
    assert len(holders) == 1, holders
    assert len(sockets_of(holders[0])) == 1, sockets_of(holders[0])

    # It steps aside when another program takes the clipboard.
    subprocess.run(["xclip", "-selection", "clipboard"], input="other", env=env.vars,
                   text=True, timeout=fx.LIMIT_S, check=True)
    end = time.monotonic() + fx.LIMIT_S
    while holders[0] in selection_holders(display) and time.monotonic() < end:
        time.sleep(0.05)
    assert holders[0] not in selection_holders(display)
    assert read_clipboard(env.vars).stdout == "other"
