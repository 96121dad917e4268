"""An installed copy works on its own: `cmake --install` of the test build into a temporary
prefix, then `qbm --version` and a share run from that prefix with the source tree (and the
build inside it) hidden behind an empty mount, through a relay that is the installed one too.
The download page must come from the installed static files. Loopback only."""
import os
import queue
import subprocess
import threading
import time
import uuid

import pytest

from qbmtest import BIN, LIMIT_S, SOURCE, free_port, stop, wait_for_port
from sharekit import DOMAIN, Env, random_file

BUILD = BIN.resolve().parent
BROWSER_UA = ("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/120.0.0.0 Safari/537.36")


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    root = tmp_path_factory.mktemp("installed")
    result = subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(root)],
                            capture_output=True, text=True, timeout=LIMIT_S)
    assert result.returncode == 0, result.stdout + result.stderr
    return root


def hidden_source(command):
    """`command` with the source tree out of reach: an empty tmpfs over it in a private mount
    namespace (needs root), so nothing of the tree or its build can be read."""
    if os.geteuid() != 0:
        pytest.skip("hiding the source tree needs a private mount namespace (root)")
    return ["unshare", "-m", "--propagation", "private", "sh", "-c",
            'mount -t tmpfs none "$0" && exec "$@"', str(SOURCE.resolve()), *command]


def test_install_layout(prefix):
    expected = ["bin/qbm", "bin/qbm-relay", "share/quillbeam/static/index.html",
                "share/man/man1/qbm.1", "share/man/man1/qbm-relay.1",
                "share/bash-completion/completions/qbm", "lib/systemd/system/qbm-relay.service",
                "share/quillbeam/qbm-relay.default"]
    missing = [path for path in expected if not (prefix / path).is_file()]
    assert missing == []
    # The WebRTC module, where qbm looks for it from bin/ (the library directory may be multiarch).
    assert list(prefix.glob("lib*/**/quillbeam/qbm-rtc.so")), sorted(prefix.glob("lib*/**"))
    assert os.access(prefix / "bin/qbm", os.X_OK)
    # The pages are made from the help: every option of it is there, the password variable too.
    page = (prefix / "share/man/man1/qbm.1").read_text()
    for word in ("\\-\\-auth\\-password", "QBM_AUTH_PASSWORD", ".SH DOWNLOAD"):
        assert word in page, word
    assert "\\-\\-dev\\-ca" in (prefix / "share/man/man1/qbm-relay.1").read_text()
    completion = prefix / "share/bash-completion/completions/qbm"
    check = subprocess.run(["bash", "-c", f'source "{completion}" && complete -p qbm qbm-relay'],
                           capture_output=True, text=True)
    assert check.returncode == 0 and "_qbm" in check.stdout, check.stderr
    unit = (prefix / "lib/systemd/system/qbm-relay.service").read_text()
    assert "EnvironmentFile=/etc/default/qbm-relay" in unit


def test_installed_copy_serves_its_own_page_with_the_source_out_of_reach(prefix, tmp_path):
    marker = f"installed-copy-{uuid.uuid4().hex}"
    index = prefix / "share/quillbeam/static/index.html"
    index.write_text(index.read_text() + f"\n<!-- {marker} -->\n")

    env = Env(tmp_path, 0, tmp_path / "ca.pem").vars  # relay port and CA set below
    # Every add-on enabled, so the display shows built and missing ones; a request that tried to
    # leave the machine would meet a dead loopback proxy.
    every_addon = dict(env, DISABLE_ADDONS="", HTTP_PROXY="http://127.0.0.1:9",
                       HTTPS_PROXY="http://127.0.0.1:9")
    version = subprocess.run(hidden_source([str(prefix / "bin/qbm"), "--version"]),
                             env=every_addon, cwd=tmp_path, capture_output=True, text=True,
                             timeout=LIMIT_S)
    assert version.returncode == 0, version.stdout + version.stderr
    assert version.stdout.startswith("Quillbeam v"), version.stdout
    assert "  API          [OK] Loaded" in version.stdout, version.stdout
    assert "  Upload       [OK] Loaded" in version.stdout
    assert "[FAIL]" not in version.stdout

    port = free_port()
    relay = subprocess.Popen(
        hidden_source([str(prefix / "bin/qbm-relay"), "--domain", f"{DOMAIN}:{port}",
                       "--dev-ca", str(tmp_path / "ca")]),
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    share = None
    try:
        wait_for_port(port, relay)
        ca = tmp_path / "ca" / "ca.pem"
        env.update(BUILTIN_TUNNEL=f"{DOMAIN}:{port}",
                   TUNNEL_TOKEN_SERVER_URL=f"https://{DOMAIN}:{port}", SSL_CERT_FILE=str(ca))
        src = random_file(tmp_path / "data.bin", 200_000)
        share = subprocess.Popen(
            hidden_source([str(prefix / "bin/qbm"), "--cli", "share", str(src)]), env=env,
            cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        link = first_link(share)
        page = subprocess.run(["curl", "-sS", "--cacert", str(ca), "-A", BROWSER_UA, link],
                              capture_output=True, text=True, timeout=LIMIT_S)
        assert marker in page.stdout, page.stdout[-500:] + page.stderr
        got = tmp_path / "got.bin"
        body = subprocess.run(["curl", "-sS", "--cacert", str(ca), "-o", str(got),
                               link.rstrip("/") + "/download"], capture_output=True,
                              timeout=LIMIT_S)
        assert body.returncode == 0, body.stderr
        assert got.read_bytes() == src.read_bytes()
    finally:
        if share is not None:
            stop(share)
        stop(relay)


def first_link(proc):
    """The first https:// line a running share prints (read on a helper thread, so a share that
    prints nothing fails the test after LIMIT_S instead of hanging it)."""
    lines = queue.Queue()

    def pump():
        for line in proc.stdout:
            lines.put(line.rstrip("\n"))
        lines.put(None)

    threading.Thread(target=pump, daemon=True).start()
    seen = []
    end = time.monotonic() + LIMIT_S
    while time.monotonic() < end:
        try:
            line = lines.get(timeout=0.5)
        except queue.Empty:
            continue
        if line is None:
            break
        seen.append(line)
        if line.startswith("https://"):
            return line.split("#", 1)[0]
    raise AssertionError(f"no link: {seen}")
