"""The desktop window under a private Xvfb display, driven with xdotool: its screens at the
default size and at 1.5x font scaling (kept as PNG files under the build folder), a share started
from the window in a child process and in-process that downloads byte-exact with curl and that
Stop ends, a sign-in against qbm-relay --data with the code from the outbox, the refusals of
a broken arguments file and a corrupt preferences file, and an upload paused from the window that
the reopened window offers to resume and completes byte-exact."""
import html
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import urllib.parse

import pytest

from qbmtest import BIN, LIMIT_S, SOURCE, sha256_file, stop, wait_until
from sharekit import OutputLines, Relay, outbox_codes, random_file
from xdisplay import PrivateDisplay
import closewindow
import screenshots

sys.path.insert(0, str(SOURCE / "tests" / "features"))
from test_account_login import cli_login  # noqa: E402

MODULE = BIN / "qbm-gui.so"
ARTEFACTS = BIN.parent / "test-artefacts" / "gui"
EMAIL = "window@example.test"
# The desktop's PATH holds no page opener, so the tools are named by their full paths.
XDOTOOL = shutil.which("xdotool") or "xdotool"
CURL = shutil.which("curl") or "curl"

pytestmark = pytest.mark.skipif(
    not (shutil.which("Xvfb") and shutil.which("xdotool") and shutil.which("xwd")
         and MODULE.exists()),
    reason="needs Xvfb, xdotool, xwd and the desktop module (scripts/install-deps.sh)")


@pytest.fixture
def display(tmp_path):
    server = PrivateDisplay(tmp_path)
    yield server
    server.close()


class Service:
    """qbm-relay with its service; `env` is what a client of it sets."""

    def __init__(self, tmp, extra=()):
        self.data = tmp / "data"
        self.relay = Relay(tmp, extra=["--data", str(self.data), *extra])
        out = subprocess.run(list(self.relay.proc.args) + ["--client-env"], capture_output=True,
                             text=True, timeout=LIMIT_S)
        assert out.returncode == 0, out.stderr
        self.env = dict(line.split("=", 1) for line in out.stdout.splitlines() if "=" in line)

    def codes_for(self, email):
        return outbox_codes(self.data, email)

    def close(self):
        self.relay.close()


@pytest.fixture
def service(tmp_path):
    svc = Service(tmp_path)
    yield svc
    svc.close()


def desktop_env(tmp, display, service=None, **extra):
    home = tmp / "home"
    home.mkdir(exist_ok=True)
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("QBM_", "HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy",
                                "ALL_PROXY", "all_proxy", "DISPLAY", "WAYLAND_DISPLAY",
                                "SENTRY_DSN", "DISABLE_ADDONS", "FILESHARE_TEST", "GUI_",
                                "GDK_"))}
    env.update(service.env if service else {"FILESHARE_TEST": "https://127.0.0.1:9"})
    # No page opener on the PATH: the sign-in prints the page address instead.
    private_path = tmp / "path"
    private_path.mkdir(exist_ok=True)
    env.update(HOME=str(home), QBM_STORAGE_LOCATION=str(home), DISPLAY=display.name,
               DISABLE_WEBRTC="True", WEBRTC_ICE_SERVERS="", DISABLE_ADDONS="Tunnels",
               PATH=str(private_path), NO_AT_BRIDGE="1")
    # The toolkit's own allocations live until exit; a leak report would change the exit status.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    env.update(extra)
    return env


class Desktop:
    """qbm started without --cli on the test's display; its output is read line by line."""

    def __init__(self, env, cwd, artefacts, display):
        self.env = env
        self.artefacts = artefacts
        self.display = display
        self.proc = subprocess.Popen([str(BIN / "qbm")], env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.output = OutputLines(self.proc.stdout)
        self.lines = self.output.lines
        try:
            self.window = self.wait_window("^Quillbeam$")
        except AssertionError:
            self.close()
            raise

    def wait_line(self, predicate, what):
        return self.output.wait_for(predicate, what, seen_too=True)

    def xdo(self, *args, check=True):
        return subprocess.run([XDOTOOL, *args], env=self.env, capture_output=True, text=True,
                              timeout=LIMIT_S, check=check)

    def find_window(self, title):
        found = self.xdo("search", "--onlyvisible", "--name", title, check=False)
        return found.stdout.split()[-1] if found.returncode == 0 and found.stdout.split() else None

    def visible_windows(self):
        return self.xdo("search", "--onlyvisible", "--name", "", check=False).stdout.split()

    def wait_window(self, title):
        def shown():
            window = self.find_window(title)
            if window is None and (self.proc.poll() is not None or not self.display.running()):
                raise AssertionError(f"no window named {title}, and none can come; "
                                     f"{self.diagnosis()}")
            return window

        try:
            window = wait_until(shown, f"a window named {title}")
        except TimeoutError:
            raise AssertionError(f"no window named {title}; {self.diagnosis()}") from None
        # Without a window manager focus is given by hand; keys then go to that window.
        self.xdo("windowfocus", window, check=False)
        return window

    def wait_gone(self, title):
        wait_until(lambda: self.find_window(title) is None, f"{title} to close")

    def key(self, *keys):
        self.xdo("key", "--delay", "80", *keys)

    def type(self, text):
        self.xdo("type", "--delay", "10", text)

    def geometry(self, window):
        out = self.xdo("getwindowgeometry", "--shell", window, check=False).stdout
        values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        return tuple(int(values.get(k, 0)) for k in ("X", "Y", "WIDTH", "HEIGHT"))

    def shot(self, name, window=None):
        """The screen, once `window` (default: the main window) has been drawn."""
        window = window or self.window
        x, y, _, _ = self.geometry(window)
        screenshots.screenshot(self.env["DISPLAY"], self.artefacts / f"{name}.png", self.env,
                               (window, x, y))

    def open_menu(self, keys, what):
        self.xdo("windowfocus", self.window, check=False)
        before = set(self.visible_windows())
        self.key(*keys)
        # The popup is the largest new window (GTK also maps 1x1 input-only ones).
        new = wait_until(lambda: sorted(set(self.visible_windows()) - before), what)
        return max(new, key=lambda w: self.geometry(w)[2] * self.geometry(w)[3])

    def choose(self, path):
        self.xdo("windowfocus", self.window, check=False)
        self.key("alt+b")
        self.wait_window("^Choose a file or folder$")
        self.key("ctrl+a")
        self.type(str(path))
        self.key("Return")
        self.wait_gone("^Choose a file or folder$")

    def run(self, item):
        """Chooses `item` and presses Run."""
        self.choose(item)
        self.xdo("windowfocus", self.window, check=False)
        self.key("alt+r")

    def diagnosis(self):
        """What is known when a window does not come: qbm's state and output, the server's."""
        status = self.proc.poll()
        self.output.drain(timeout=0 if status is None else 10)  # what it has written so far
        state = "running" if status is None else f"exited with {status}"
        output = "\n".join(self.lines)
        return f"qbm {state}, its output:\n{output}\n{self.display.describe()}"

    def close(self):
        stop(self.proc)


def download(service, link, out):
    return subprocess.run([CURL, "-sS", "--cacert", str(service.relay.ca), "-o", str(out),
                           "-w", "%{http_code}", link], capture_output=True, text=True,
                          timeout=LIMIT_S)


@pytest.mark.parametrize("scale", ["1.0", "1.5"])
def test_screens_at_default_and_larger_fonts(tmp_path, display, service, scale):
    artefacts = ARTEFACTS / f"scale-{scale}"
    item = random_file(tmp_path / "item.bin", 4096)
    # The resume offer needs an upload to continue; the listed uploads name one for this file.
    resumable = tmp_path / "resumable.json"
    resumable.write_text(json.dumps([{"path": str(item), "name": item.name, "size": 4096,
                                      "completedChunks": 3, "totalChunks": 8,
                                      "retention": "3 hours"}]))
    home = tmp_path / "home"
    home.mkdir()
    (home / "qbm_arguments.txt").write_text("--upload '3 hours'\n")
    env = desktop_env(tmp_path, display, service, GDK_DPI_SCALE=scale, GUI_NO_FORK="True",
                      QBM_TEST_RESUMABLE_UPLOADS=str(resumable))
    desktop = Desktop(env, tmp_path, artefacts, display)
    try:
        desktop.shot("window")
        for menu, title in (("alt+a", "account"), ("alt+p", "preferences"), ("alt+h", "help")):
            popup = desktop.open_menu([menu], f"the {title} menu")
            desktop.shot(f"menu-{title}", popup)
            desktop.key("Escape")
            wait_until(lambda: popup not in desktop.visible_windows(), "the menu to close")

        desktop.xdo("windowfocus", desktop.window, check=False)
        desktop.key("alt+b")
        desktop.shot("chooser", desktop.wait_window("^Choose a file or folder$"))
        desktop.key("Escape")
        desktop.wait_gone("^Choose a file or folder$")

        desktop.xdo("windowfocus", desktop.window, check=False)
        desktop.key("alt+a", "a")
        desktop.shot("sign-in", desktop.wait_window("^Complete Activation in Browser$"))
        desktop.key("Escape")
        desktop.shot("sign-in-canceled", desktop.wait_window("^Canceled$"))
        desktop.key("Return")
        desktop.wait_gone("^Canceled$")

        desktop.run(item)
        desktop.shot("resume", desktop.wait_window("^Resume Upload$"))
        desktop.key("Return")
        desktop.wait_line(lambda l: l == "Resuming the interrupted upload", "the resume answer")
        # No account is signed in here: the upload run says so in the window and ends.
        desktop.wait_line(lambda l: l == "You need to use this feature after login. "
                          "(Please run qbm login)", "the login requirement")
        desktop.wait_line(lambda l: l == "Finished with exit code 1", "the run's end")
    finally:
        desktop.close()


@pytest.mark.parametrize("mode", ["GUI_FORK", "GUI_NO_FORK"])
def test_share_from_the_window_downloads_and_stop_ends_it(tmp_path, display, service, mode):
    item = random_file(tmp_path / "shared.bin", 300_000)
    env = desktop_env(tmp_path, display, service, **{mode: "True"})
    desktop = Desktop(env, tmp_path, ARTEFACTS / mode, display)
    try:
        desktop.run(item)
        link = desktop.wait_line(lambda l: l.startswith("https://"), "the link").partition("#")[0]
        got = download(service, link, tmp_path / "got.bin")
        assert got.stdout == "200", got.stderr
        assert sha256_file(tmp_path / "got.bin") == sha256_file(item)
        desktop.shot("sharing")

        desktop.xdo("windowfocus", desktop.window, check=False)
        desktop.key("alt+s")
        finished = desktop.wait_line(lambda l: l.startswith("Finished with exit code"), "the end")
        assert finished == "Finished with exit code 0", desktop.lines
        # The tunnel went with the share: the relay no longer serves the link.
        after = download(service, link, tmp_path / "after.bin")
        assert after.stdout != "200"
        assert "Exiting on user request (Ctrl+C)..." in desktop.lines, desktop.lines
        desktop.shot("stopped")
        # The window stays for the next run.
        assert desktop.find_window("^Quillbeam$") is not None
        assert desktop.proc.poll() is None
    finally:
        desktop.close()


def browser_sign_in(service, visit, tmp):
    """What the browser does on the device page: the e-mail address, then the code from the
    outbox, each posted back with the page's CSRF field and cookie (curl keeps the cookie)."""
    jar = tmp / "cookies.txt"

    def fetch(url, form=None, referer=None):
        args = [CURL, "-sS", "-L", "-H", "Accept: text/html", "--cacert", str(service.relay.ca),
                "-c", str(jar), "-b", str(jar), "-w", "\n%{url_effective}"]
        if referer:
            args += ["-e", referer]
        if form is not None:
            args += ["--data", urllib.parse.urlencode(form)]
        out = subprocess.run(args + [url], capture_output=True, text=True, timeout=LIMIT_S)
        assert out.returncode == 0, out.stderr
        body, _, effective = out.stdout.rpartition("\n")
        return body, effective

    def submit(page, url, fields):
        form = re.search(r'<form method="post" action="([^"]*)"', page)
        assert form, f"no form at {url}: {page[-2000:]}"
        action = html.unescape(form.group(1))
        hidden = {html.unescape(n): html.unescape(v) for n, v in
                  re.findall(r'<input type="hidden" name="([^"]*)" value="([^"]*)"', page)}
        return fetch(urllib.parse.urljoin(url, action), {**hidden, **fields}, referer=url)

    page, url = fetch(visit)
    page, url = submit(page, url, {"email": EMAIL})
    code = wait_until(lambda: service.codes_for(EMAIL), "a code in the outbox")[-1]
    return submit(page, url, {"otp": code})


def test_sign_in_from_the_window(tmp_path, display, service):
    env = desktop_env(tmp_path, display, service)
    desktop = Desktop(env, tmp_path, ARTEFACTS / "sign-in", display)
    try:
        desktop.key("alt+a", "a")
        desktop.wait_window("^Complete Activation in Browser$")
        visit = desktop.wait_line(lambda l: l.startswith("Please manually visit: "),
                                  "the page address").split(": ", 1)[1]
        assert visit.startswith(service.env["FILESHARE_TEST"] + "/device/register?")
        browser_sign_in(service, visit, tmp_path)
        desktop.shot("success", desktop.wait_window("^Success$"))
        desktop.key("Return")
        desktop.wait_gone("^Success$")
        popup = desktop.open_menu(["alt+a"], "the account menu")
        desktop.shot("account-menu-signed-in", popup)
        desktop.key("Escape")
    finally:
        desktop.close()
    status = subprocess.run([str(BIN / "qbm"), "--cli", "status"], env=env, capture_output=True,
                            text=True, timeout=LIMIT_S)
    assert f"   Email: {EMAIL}" in status.stdout, status.stdout + status.stderr


def test_refusals_of_the_arguments_and_preferences_files(tmp_path, display):
    home = tmp_path / "home"
    home.mkdir()
    (home / "qbm_arguments.txt").write_text("login --email a@example.test\n--json 'broken\n")
    corrupt = "{this is not json"
    preferences = home / "gui_preferences.json"
    preferences.write_text(corrupt)
    env = desktop_env(tmp_path, display)
    desktop = Desktop(env, tmp_path, ARTEFACTS / "refusals", display)
    try:
        desktop.wait_line(lambda l: l == "Skipping non-share command in GUI mode: login "
                                         "(qbm_arguments.txt line 1)", "the login refusal")
        desktop.wait_line(lambda l: l.startswith("Invalid syntax in qbm_arguments.txt line 2: "
                                                 "--json 'broken - "), "the syntax refusal")
        desktop.wait_line(lambda l: l.startswith(f"Preferences file {preferences} could not be "
                                                 "read"), "the preferences refusal")
        desktop.shot("refusals")
        assert preferences.read_text() == corrupt
        # Saving a preference writes the file anew, from the defaults.
        desktop.key("alt+p", "e")
        desktop.wait_window("^End-to-End Encryption$")
        desktop.key("Return")
        wait_until(lambda: preferences.read_text() != corrupt, "the preferences saved")
        assert json.loads(preferences.read_text()) == {"e2eeEnabled": True}
    finally:
        desktop.close()


def test_upload_paused_from_the_window_resumes_after_reopening(tmp_path, display):
    # Chunks of 1 MiB: the pause at 20 % leaves most of the item for the resumed upload, however
    # many chunks were in flight when it was asked for.
    service = Service(tmp_path, extra=["--push-chunk-size", str(1024 * 1024)])
    try:
        upload_pause_and_resume(tmp_path, display, service)
    finally:
        service.close()


def upload_pause_and_resume(tmp_path, display, service):
    env = desktop_env(tmp_path, display, service)
    cli_login(service, env)  # the upload needs an account; the window uses the same home
    item = random_file(tmp_path / "paused.bin", 24 * 1024 * 1024 + 4321)
    home = pathlib.Path(env["HOME"])
    arguments = home / "qbm_arguments.txt"
    artefacts = ARTEFACTS / "resume"

    # The first window uploads a part and pauses (the percentage from the arguments file).
    arguments.write_text("--upload '3 hours' --pause 20\n")
    desktop = Desktop(env, tmp_path, artefacts, display)
    try:
        desktop.run(item)
        finished = desktop.wait_line(lambda l: l.startswith("Finished with exit code"), "the end")
        assert finished == "Finished with exit code 0", "\n".join(desktop.lines)
        paused = desktop.wait_line(lambda l: l.startswith("Upload paused at "), "the pause")
        assert "Use --resume to continue upload" in desktop.lines, "\n".join(desktop.lines)
        desktop.shot("paused")
        closewindow.ask_to_close(display.name, desktop.window)
        assert desktop.proc.wait(timeout=LIMIT_S) == 0, "\n".join(desktop.lines)
    finally:
        desktop.close()
    done, total = map(int, re.search(r"\((\d+)/(\d+) chunks completed\)", paused).groups())
    assert 0 < done < total, paused
    assert len(list((home / "resume").glob("*.json"))) == 1  # the state the offer reads

    # Reopened with the same file and retention: the window offers the paused upload.
    arguments.write_text("--upload '3 hours'\n")
    desktop = Desktop(env, tmp_path, artefacts, display)
    try:
        desktop.run(item)
        desktop.shot("resume-offer", desktop.wait_window("^Resume Upload$"))
        desktop.key("Return")
        desktop.wait_line(lambda l: l == "Resuming the interrupted upload", "the resume answer")
        resumed = desktop.wait_line(lambda l: l.startswith("Resuming upload: "), "the resume")
        finished = desktop.wait_line(lambda l: l.startswith("Finished with exit code"), "the end")
        assert finished == "Finished with exit code 0", "\n".join(desktop.lines)
        link = desktop.wait_line(lambda l: l.startswith("https://") and "/u/" in l, "the link")
        desktop.shot("resumed")
    finally:
        desktop.close()
    assert not any(l.startswith("Upload paused at ") for l in desktop.lines), desktop.lines
    # The resumed upload went on from the chunks the first window had finished.
    kept, of = map(int, re.search(r"(\d+)/(\d+) chunks already completed", resumed).groups())
    assert of == total and done <= kept < total, resumed
    assert list((home / "resume").glob("*.json")) == []
    got = download(service, link.split("?")[0] + "/download", tmp_path / "got.bin")
    assert got.stdout == "200", got.stderr
    assert sha256_file(tmp_path / "got.bin") == sha256_file(item)
