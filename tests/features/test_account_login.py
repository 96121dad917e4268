"""Logging in against qbm-relay --data over TLS with the dev CA: the console login with the code
from the relay's outbox, the credential file re-read by later processes (status, logout), and
re-authorisation after the service key was rotated."""
import json
import os
import signal
import pathlib
import stat
import subprocess
import threading

import pytest

from qbmtest import BIN, LIMIT_S, stop, wait_until
from sharekit import Relay, outbox_codes

EMAIL = "a@example.test"


class Service:
    """qbm-relay with its service on a DATA directory; `env` is what a client of it sets."""

    def __init__(self, tmp, extra=(), port=None):
        self.data = tmp / "data"
        self.tmp = tmp
        self.relay = Relay(tmp, extra=["--data", str(self.data), *extra], port=port)
        self.client_env = self._client_env()

    def _client_env(self):
        args = list(self.relay.proc.args) + ["--client-env"]
        out = subprocess.run(args, capture_output=True, text=True, timeout=LIMIT_S)
        assert out.returncode == 0, out.stderr
        return dict(line.split("=", 1) for line in out.stdout.splitlines() if "=" in line)

    def codes_for(self, email):
        return outbox_codes(self.data, email)

    def close(self):
        self.relay.close()


def client_env(service, home):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("QBM_", "HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy",
                                "ALL_PROXY", "all_proxy", "DISPLAY", "WAYLAND_DISPLAY",
                                "SENTRY_DSN", "DISABLE_ADDONS", "FILESHARE_TEST"))}
    env.update(service.client_env if service else {})
    env.update(HOME=str(home), QBM_STORAGE_LOCATION=str(home), DISABLE_WEBRTC="True",
               WEBRTC_ICE_SERVERS="", DISABLE_ADDONS="Upload,Tunnels,GUI")
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    return env


class Console:
    """A running qbm whose standard output is collected as it arrives (prompts have no line
    break), with standard input to type into."""

    def __init__(self, env, *args, extra_env=None):
        self.proc = subprocess.Popen([str(BIN / "qbm"), "--cli", *args], env={**env, **(extra_env or {})},
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.out = b""
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                return
            with self.lock:
                self.out += chunk

    def text(self):
        with self.lock:
            return self.out.decode("utf-8", "replace")

    def wait_for(self, needle, count=1):
        def seen():
            if self.text().count(needle) >= count:
                return True
            if self.proc.poll() is not None:
                self.reader.join(timeout=LIMIT_S)
                if self.text().count(needle) < count:
                    raise AssertionError(f"qbm ended without {needle!r}: {self.text()!r} "
                                         f"{self.proc.stderr.read().decode()!r}")
            return False
        return wait_until(seen, f"{needle!r} in output")

    def type(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def finish(self):
        code = self.proc.wait(timeout=LIMIT_S)
        self.reader.join(timeout=LIMIT_S)
        return code, self.text(), self.proc.stderr.read().decode()


def run_qbm(env, *args):
    return subprocess.run([str(BIN / "qbm"), "--cli", *args], env=env, capture_output=True,
                          text=True, timeout=LIMIT_S, stdin=subprocess.DEVNULL)


@pytest.fixture
def service(tmp_path):
    svc = Service(tmp_path)
    yield svc
    svc.close()


def cli_login(service, env):
    login = Console(env, "login", "--email", EMAIL, "--mode", "cli")
    login.wait_for("Enter OTP code: ")
    assert "[CLI-AUTH] Please check your email for OTP code" in login.text()
    login.type("")
    login.wait_for("[ERROR] OTP code cannot be empty. Please try again.")
    code = wait_until(lambda: service.codes_for(EMAIL), "a code in the outbox")[-1]
    wrong = "000000" if code != "000000" else "111111"
    login.type(wrong)
    login.wait_for("   Please try again...")
    login.wait_for("Enter OTP code: ", count=3)
    login.type(code)
    status, out, err = login.finish()
    assert status == 0, out + err
    return out


def test_console_login_status_and_logout(service, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    env = client_env(service, home)

    out = cli_login(service, env)
    assert "[OK] OTP verification successful" in out
    assert out.rstrip().endswith("Login successful.")
    wrong_reply = out.split("[ERROR] OTP code cannot be empty. Please try again.")[1]
    assert "[ERROR] " in wrong_reply  # the service's message for the wrong code
    assert "Please manually visit" not in out  # no browser page in console mode

    credential = home / ".credential"
    assert stat.S_IMODE(credential.stat().st_mode) == 0o600
    stored = json.loads(credential.read_text())
    assert stored["email"] == EMAIL and stored["version"] == 1
    assert stored["serverPublicKey"] and "clientPrivateKey" not in credential.read_text()

    # A second process reads the file back and asks the service for the account.
    status = run_qbm(env, "status")
    assert status.returncode == 0, status.stdout + status.stderr
    assert f"   Email: {EMAIL}" in status.stdout.splitlines()
    assert "   Registered: Yes" in status.stdout.splitlines()

    logout = run_qbm(env, "logout")
    assert logout.returncode == 0
    assert logout.stdout.splitlines() == ["Logging out and clearing credentials", "Logout successful."]
    assert not credential.exists()
    status = run_qbm(env, "status")
    assert status.returncode == 0
    assert status.stdout.splitlines() == ["Authentication Status:", "   User: Not logged in",
                                          "   Email: Not set", "   Registered: No"]


def test_status_and_logout_without_an_account(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    env = client_env(None, home)
    env["FILESHARE_TEST"] = "https://127.0.0.1:9"  # nothing is asked of a service here
    status = run_qbm(env, "status")
    assert status.returncode == 0, status.stderr
    assert status.stdout.splitlines() == ["Authentication Status:", "   User: Not logged in",
                                          "   Email: Not set", "   Registered: No"]
    logout = run_qbm(env, "logout")
    assert logout.returncode == 0
    assert logout.stdout.splitlines()[-1] == "Logout successful."
    bad_mode = run_qbm(env, "login", "--mode", "fax")
    assert bad_mode.returncode == 2


@pytest.mark.parametrize("prompt, status, last_line", [
    ("Email: ", 1, "Login failed!"),  # Ctrl+C at the address answers "no login"
    ("Enter OTP code: ", 0, None),     # at the code it ends the run like any Ctrl+C
])
def test_ctrl_c_at_a_prompt(service, tmp_path, prompt, status, last_line):
    home = tmp_path / "home"
    home.mkdir()
    args = ["login", "--mode", "cli"] + (["--email", EMAIL] if prompt != "Email: " else [])
    login = Console(client_env(service, home), *args)
    login.wait_for(prompt)
    login.proc.send_signal(signal.SIGINT)
    code, out, err = login.finish()
    assert code == status, out + err
    if last_line:
        assert out.rstrip().splitlines()[-1] == last_line
        assert f"💡 No account? Register at {service.client_env['FILESHARE_TEST']}/user/signup" in out
    assert "Login successful." not in out
    assert not (home / ".credential").exists()


def test_version_lists_the_features_add_on(service, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    out = run_qbm(client_env(service, home), "--version")
    assert out.returncode == 0, out.stderr
    assert "  Features     [OK] Loaded" in out.stdout.splitlines()


def test_authorize_after_a_service_key_rotation(service, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    env = client_env(service, home)
    cli_login(service, env)
    before = json.loads((home / ".credential").read_text())["serverPublicKey"]

    service.relay.close()
    rotate = subprocess.run(list(service.relay.proc.args) + ["--rotate-service-key"],
                            capture_output=True, text=True, timeout=LIMIT_S)
    assert rotate.returncode == 0, rotate.stderr
    service.relay = Relay(tmp_path, extra=["--data", str(service.data)],
                          ca_dir=service.relay.ca_dir.name)
    service.client_env = service._client_env()
    env = client_env(service, home)

    out = subprocess.run([str(BIN / "qbm-authorize"), str(home)], env=env, capture_output=True,
                         text=True, timeout=LIMIT_S)
    assert out.returncode == 0, out.stdout + out.stderr
    answer = json.loads(out.stdout)
    assert answer["authorized"] is True
    assert answer["keyFetches"] == 1
    assert answer["serverTime"] is not None
    # The rotation was noticed while the new token was verified; the stored key follows it.
    assert json.loads((home / ".credential").read_text())["serverPublicKey"] != before
