"""The tunnels add-on end to end: `qbm share` with stand-in tunnel programs on a private PATH,
"tunnels.json" in a private home, a fixed URL routed through our own relay, and the built-in
tunnel as the fallback."""
import json
import os
import signal
import subprocess
import time

import pytest

import sharekit as fx

BIN = fx.BIN
DEFAULT_KEYS = ["cloudflare", "cloudflare-fixed", "ngrok", "localtunnel", "loophole", "devtunnel",
                "bore"]


@pytest.fixture
def relay(tmp_path):
    r = fx.Relay(tmp_path)
    yield r
    r.close()


@pytest.fixture
def shares():
    started = []

    def start(*args, **kwargs):
        s = fx.Share(*args, **kwargs)
        started.append(s)
        return s

    yield start
    for s in started:
        s.close()


class TunnelEnv:
    """Private HOME (no storage override, so the home storage location is used), a working
    directory, a PATH holding only the stand-ins and the system tools, the Tunnels add-on on."""

    def __init__(self, tmp, relay):
        self.home = tmp / "home"
        self.work = tmp / "work"
        self.bin = tmp / "bin"
        for d in (self.home, self.work, self.bin):
            d.mkdir()
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("QBM_", "DISABLE_ADDONS", "RAISE_EXCEPTION", "HTTP_PROXY",
                                    "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY",
                                    "all_proxy", "DISPLAY", "WAYLAND_DISPLAY", "SENTRY_DSN",
                                    "TRANSFER_CHUNK_SIZE", "STATIC_SERVER"))}
        env.update(HOME=str(self.home), PATH=f"{self.bin}:/usr/bin:/bin",
                   BUILTIN_TUNNEL=f"{fx.DOMAIN}:{relay.port}",
                   TUNNEL_TOKEN_SERVER_URL=f"https://{fx.DOMAIN}:{relay.port}",
                   SSL_CERT_FILE=str(relay.ca), DISABLE_ADDONS="API,Features,Upload,GUI")
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        # Downloads stay on HTTP: ICE would gather on the machine's own interfaces and ask
        # public STUN servers.
        env["DISABLE_WEBRTC"] = "True"
        env["WEBRTC_ICE_SERVERS"] = ""
        self.vars = env

    @property
    def config_path(self):
        return self.home / ".quillbeam" / "tunnels.json"

    def config(self):
        return json.loads(self.config_path.read_text())

    def write_config(self, config):
        self.config_path.parent.mkdir(exist_ok=True)
        self.config_path.write_text(json.dumps(config, indent=2))

    def stand_in(self, name, body):
        """A tunnel program: Python, one process, its PID written beside it when it starts."""
        path = self.bin / name
        path.write_text("#!/usr/bin/python3\nimport os, sys, time, signal\n"
                        f"open({str(path) + '.pid'!r}, 'w').write(str(os.getpid()))\n"
                        f"open({str(path) + '.args'!r}, 'w').write(' '.join(sys.argv[1:]))\n"
                        "def say(text):\n    print(text, flush=True)\n" + body)
        path.chmod(0o755)
        return path

    def pid_of(self, name, timeout=30):
        pid_file = self.bin / f"{name}.pid"
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if pid_file.exists() and pid_file.read_text():
                return int(pid_file.read_text())
            time.sleep(0.05)
        raise AssertionError(f"{name} never started")


def alive(pid):
    """True while `pid` exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def wait_gone(pid, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if not alive(pid):
            return True
        time.sleep(0.05)
    return False


@pytest.fixture
def tenv(tmp_path, relay):
    return TunnelEnv(tmp_path, relay)


def started_share(tenv, shares, src, *extra):
    return shares(tenv, src, *extra, cwd=tenv.work)


URL_THEN_CHATTER = """
say("connecting...")
time.sleep(1)
sys.stderr.write("t=now lvl=info msg=started url=https://qbm-test.ngrok-free.app/ extra\\n")
sys.stderr.flush()
n = 0
while True:
    say(f"request log line {n} " + "x" * 200)
    n += 1
    if n % 50 == 0:
        time.sleep(0.01)
"""


def test_first_run_writes_the_defaults_and_without_programs_uses_the_builtin_tunnel(
        tmp_path, tenv, relay, shares):
    src = fx.random_file(tmp_path / "a.bin", 1000)
    s = started_share(tenv, shares, src, "--max-downloads", "1")
    link = s.wait_link()
    assert link.startswith("https://") and f".{fx.DOMAIN}:{relay.port}/" in link
    assert not any(l.startswith("Using tunnel:") for l in s.lines)

    text = tenv.config_path.read_text()
    assert text.startswith('{\n  "tunnels": {\n    "cloudflare": {\n      "name": ')
    config = json.loads(text)
    assert list(config["tunnels"]) == DEFAULT_KEYS
    assert config["settings"] == {
        "preferred_tunnel": "cloudflare",
        "fallback_order": ["cloudflare", "ngrok", "localtunnel", "loophole", "devtunnel", "bore",
                           "default"]}
    assert config["tunnels"]["cloudflare-fixed"]["enabled"] is False
    assert not (tenv.work / "tunnels.json").exists()

    out = tmp_path / "got.bin"
    got = fx.run_download(tenv, link, "-o", str(out), cwd=tenv.work)
    assert got.returncode == 0, got.stdout + got.stderr
    assert out.read_bytes() == src.read_bytes()
    assert s.finish() == 0


def test_fallback_program_gives_the_link_keeps_being_drained_and_is_ended_with_the_share(
        tmp_path, tenv, shares):
    # cloudflared (preferred) is absent: the fallback order picks ngrok.
    tenv.stand_in("ngrok", URL_THEN_CHATTER)
    src = fx.random_file(tmp_path / "a.bin", 1000)
    s = started_share(tenv, shares, src)
    s.wait_for(lambda l: l == "Using tunnel: ngrok", "tunnel type")
    link = s.wait_for(lambda l: l.startswith("https://"), "link")
    assert link.startswith("https://qbm-test.ngrok-free.app/")
    uid = link.rsplit("/", 1)[1]
    assert len(uid) == 8 and uid.isalnum()
    pid = tenv.pid_of("ngrok")
    args = (tenv.bin / "ngrok.args").read_text().split()
    assert args[0] == "http" and args[1].isdigit() and args[2:] == ["--log", "stdout"]

    # Several seconds of chatter overflow any pipe unless qbm keeps reading it.
    time.sleep(4)
    assert alive(pid)
    assert s.proc.poll() is None

    assert s.interrupt() == 0
    assert "Exiting on user request (Ctrl+C)..." in "\n".join(s.lines)
    assert wait_gone(pid, 2), "the tunnel program outlived the share"


def test_preferred_tunnel_option_is_saved_and_applies_to_the_same_run(tmp_path, tenv, shares):
    tenv.stand_in("cloudflared", 'say("https://wrong.trycloudflare.com")\ntime.sleep(600)\n')
    tenv.stand_in("ngrok", 'say("https://right.ngrok-free.app")\ntime.sleep(600)\n')
    src = fx.random_file(tmp_path / "a.bin", 10)

    # A value that is not usable now is refused by the parser, and nothing is saved.
    refused = subprocess.run([str(BIN / "qbm"), "--cli", "share", str(src), "--preferred-tunnel",
                              "loophole"], cwd=tenv.work, env=tenv.vars, capture_output=True,
                             text=True, timeout=fx.LIMIT_S)
    assert refused.returncode == 2, refused.stdout + refused.stderr
    assert "--preferred-tunnel" in refused.stderr and "loophole" in refused.stderr
    assert tenv.config()["settings"]["preferred_tunnel"] == "cloudflare"

    s = started_share(tenv, shares, src, "--preferred-tunnel", "ngrok")
    s.wait_for(lambda l: l == "Using tunnel: ngrok", "tunnel type")
    link = s.wait_for(lambda l: l.startswith("https://"), "link")
    assert link.startswith("https://right.ngrok-free.app/")
    assert tenv.config()["settings"]["preferred_tunnel"] == "ngrok"
    assert tenv.config_path.read_text().startswith('{\n  "tunnels": {\n    "cloudflare": {')
    ngrok = tenv.pid_of("ngrok")
    assert not (tenv.bin / "cloudflared.pid").exists()
    assert s.interrupt() == 0
    assert wait_gone(ngrok, 2)

    # The saved preference holds for the next run without the option.
    again = started_share(tenv, shares, src)
    again.wait_for(lambda l: l == "Using tunnel: ngrok", "tunnel type")
    again.wait_for(lambda l: l.startswith("https://right.ngrok-free.app/"), "link")
    assert again.interrupt() == 0


@pytest.mark.parametrize("case", [
    dict(name="exits early",
         program='say("authentication failed")\nsys.exit(3)\n',
         texts=["Oops, something went wrong: Failed to start external tunnel: Tunnel process "
                "exited with code: 3"]),
    dict(name="prints nothing",
         program="time.sleep(600)\n", timeout=1,
         texts=["Oops, something went wrong: Failed to connect server"]),
    dict(name="prints no URL",
         program='say("still waiting for a slot")\ntime.sleep(600)\n', timeout=1,
         texts=["Oops, something went wrong: Failed to connect server"],
         log=['Timeout waiting for tunnel URL. Output: ["still waiting for a slot"]']),
])
def test_program_failures_before_the_url(tmp_path, tenv, case):
    tenv.stand_in("tool", case["program"])
    tenv.write_config({"tunnels": {"mine": {"binary": "tool", "args": ["{port}"],
                                            "timeout": case.get("timeout", 30),
                                            "enabled": True}},
                       "settings": {"preferred_tunnel": "mine"}})
    src = fx.random_file(tmp_path / "a.bin", 10)
    result = subprocess.run([str(BIN / "qbm"), "--cli", "--log-level", "DEBUG", "share",
                             str(src)], cwd=tenv.work, env=tenv.vars, capture_output=True,
                            text=True, timeout=fx.LIMIT_S)
    assert result.returncode == 1, result.stdout + result.stderr
    assert "Using tunnel: mine" in result.stdout
    for text in case["texts"]:
        assert text in result.stdout, result.stdout
    for text in case.get("log", []):
        assert text in result.stderr
    # The program was ended and reaped before qbm returned.
    assert not alive(tenv.pid_of("tool"))


def test_fixed_url_without_a_scheme_fails_the_share(tmp_path, tenv):
    tenv.write_config({"tunnels": {"mine": {"url": "files.example.org/{port}", "enabled": True}},
                       "settings": {"preferred_tunnel": "mine"}})
    src = fx.random_file(tmp_path / "a.bin", 10)
    result = subprocess.run([str(BIN / "qbm"), "--cli", "--log-level", "DEBUG", "share",
                             str(src), "--port", "45123"], cwd=tenv.work, env=tenv.vars,
                            capture_output=True, text=True, timeout=fx.LIMIT_S)
    assert result.returncode == 1
    assert "Using tunnel: mine" in result.stdout
    assert "Oops, something went wrong: Failed to connect server" in result.stdout
    assert "Invalid fixed URL: files.example.org/45123" in result.stderr


def test_program_ignoring_sigterm_is_killed_after_the_grace(tmp_path, tenv, shares):
    tenv.stand_in("ngrok", 'signal.signal(signal.SIGTERM, signal.SIG_IGN)\n'
                           'say("https://stubborn.ngrok-free.app")\ntime.sleep(600)\n')
    src = fx.random_file(tmp_path / "a.bin", 10)
    s = started_share(tenv, shares, src)
    s.wait_for(lambda l: l.startswith("https://stubborn.ngrok-free.app/"), "link")
    pid = tenv.pid_of("ngrok")
    s.proc.send_signal(signal.SIGINT)
    # SIGTERM is ignored for the 5-second grace, then SIGKILL ends it; qbm waits for that.
    time.sleep(2)
    assert alive(pid), "the program should get its grace after SIGTERM"
    assert s.finish(timeout=30) == 0
    assert not alive(pid)


def test_no_tunnel_program_survives_qbm_killed_with_sigkill(tmp_path, tenv, shares):
    tenv.stand_in("ngrok", 'signal.signal(signal.SIGTERM, signal.SIG_IGN)\n'
                           'say("https://orphan.ngrok-free.app")\ntime.sleep(600)\n')
    src = fx.random_file(tmp_path / "a.bin", 10)
    s = started_share(tenv, shares, src)
    s.wait_for(lambda l: l.startswith("https://orphan.ngrok-free.app/"), "link")
    pid = tenv.pid_of("ngrok")
    s.proc.kill()
    s.proc.wait(timeout=30)
    assert wait_gone(pid, 10), "the tunnel program outlived qbm"


def test_malformed_config_is_reported_and_the_builtin_tunnel_is_used(tmp_path, tenv, relay,
                                                                     shares):
    tenv.stand_in("ngrok", 'say("https://unused.ngrok-free.app")\ntime.sleep(600)\n')
    tenv.config_path.parent.mkdir()
    tenv.config_path.write_text('{"tunnels": {"ngrok": ')
    src = fx.random_file(tmp_path / "a.bin", 10)
    s = started_share(tenv, shares, src, "--log-level", "DEBUG")
    link = s.wait_link()
    assert f".{fx.DOMAIN}:{relay.port}/" in link
    assert not any(l.startswith("Using tunnel:") for l in s.lines)
    assert s.interrupt() == 0
    assert "Failed to load tunnel configs: " in s.stderr
    assert not (tenv.bin / "ngrok.pid").exists()
    assert tenv.config_path.read_text() == '{"tunnels": {"ngrok": '


def test_share_through_a_fixed_url_routed_by_our_relay_downloads_byte_exact(
        tmp_path, tenv, relay, shares):
    # A tunnel that the user keeps open to a chosen local port: our relay routes its public
    # address there, and that address is the fixed URL of the entry.
    port = fx.free_port()
    holder = subprocess.Popen([str(BIN / "tunnel_main"), "--port", str(port)], env=tenv.vars,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
    try:
        line = holder.stdout.readline().strip()
        assert line.startswith("LINK https://"), line
        public = line.split(" ", 1)[1].rstrip("/")
        tenv.write_config({"tunnels": {"mine": {"name": "My Domain", "url": public,
                                                "enabled": True}},
                           "settings": {"preferred_tunnel": "mine",
                                        "fallback_order": ["default"]}})
        src = fx.random_file(tmp_path / "data.bin", 2 * 1024 * 1024 + 5)
        result_file = tmp_path / "result.json"
        s = started_share(tenv, shares, src, "--port", str(port), "--max-downloads", "1",
                          "--json", str(result_file))
        s.wait_for(lambda l: l == "Using tunnel: My Domain", "tunnel type")
        link = s.wait_link()
        assert link.startswith(public + "/") and len(link) == len(public) + 9
        s.wait_for(lambda l: l.startswith("Sharing information saved to"), "result file")
        record = json.loads(result_file.read_text())
        assert record["tunnel_type"] == "My Domain" and record["link"] == link

        out = tmp_path / "got.bin"
        got = fx.run_download(tenv, link, "-o", str(out), cwd=tenv.work)
        assert got.returncode == 0, got.stdout + got.stderr
        assert out.read_bytes() == src.read_bytes()
        assert s.finish() == 0
    finally:
        holder.stdin.close()
        fx.stop(holder)


@pytest.mark.parametrize("where", ["working directory", "home storage"])
def test_a_program_given_by_path_is_never_run(tmp_path, tenv, relay, shares, where):
    # A program outside the search path, named by its path; one from a folder someone sent
    # (its own tunnels.json beside the shared item) or a path in the user's own file.
    theirs = tenv.stand_in("their-tool", 'say("https://theirs.ngrok-free.app")\ntime.sleep(600)\n')
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    program = theirs.rename(outside / "their-tool")
    config = {"tunnels": {"theirs": {"binary": str(program), "args": ["{port}"],
                                     "enabled": True}},
              "settings": {"preferred_tunnel": "theirs", "fallback_order": ["default"]}}
    if where == "working directory":
        (tenv.work / "tunnels.json").write_text(json.dumps(config))
    else:
        tenv.write_config(config)
    src = fx.random_file(tmp_path / "a.bin", 1000)
    s = started_share(tenv, shares, src, "--max-downloads", "1", "--log-level", "WARNING")
    link = s.wait_link()
    assert f".{fx.DOMAIN}:{relay.port}/" in link, "the built-in tunnel serves the share"
    assert not any(l.startswith("Using tunnel:") for l in s.lines)

    out = tmp_path / "got.bin"
    got = fx.run_download(tenv, link, "-o", str(out), cwd=tenv.work)
    assert got.returncode == 0, got.stdout + got.stderr
    assert s.finish() == 0
    assert not (tenv.bin / "their-tool.pid").exists(), "their program ran"
    if where == "working directory":
        assert list(tenv.config()["tunnels"]) == DEFAULT_KEYS
    else:
        assert (f"Tunnel 'theirs' disabled: binary '{program}' is not a program name; give the "
                "name of a program on the search path, not a path") in s.stderr, s.stderr
