"""The browser login: `qbm login --mode web` without an e-mail address, with the system's page
opener hidden (a private PATH), prints the device registration page; headless Chromium enters the
e-mail address and the code from the relay's outbox there, and the CLI's poll completes the login.
Relay, qbm and Chromium share a network namespace of the test's own with only loopback up."""
import json
import os
import pathlib
import subprocess
import sys

import pytest

SOURCE = pathlib.Path(os.environ.get("QBM_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
MODULES = SOURCE / "tests" / "browser" / "node_modules"
HERE = pathlib.Path(__file__).parent

pytestmark = pytest.mark.skipif(not (MODULES / "playwright-core").is_dir(),
                                reason="run `npm ci` in tests/browser first")


def test_web_login_in_chromium(tmp_path):
    # The scenario runs as a script inside a fresh network namespace.
    cmd = ["unshare", "-n", "--", "sh", "-c", 'ip link set lo up && exec "$0" "$@"',
           sys.executable, str(HERE / "web_login_scenario.py"), str(tmp_path), str(MODULES)]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=600,
                         env={**os.environ, "PYTHONPATH": os.environ.get("PYTHONPATH", "") + os.pathsep + str(HERE)})
    assert out.returncode == 0, out.stdout + out.stderr
    result = json.loads(out.stdout.strip().splitlines()[-1])
    assert result["visit"].startswith(result["server"] + "/device/register?deviceId=")
    assert "&session=" in result["visit"]
    assert result["status"] == 0, result
    assert "Login successful." in result["cli"]
    assert "OTP page should open automatically in browser" in result["cli"]
    # Without an opener the code page counts as not shown either, so its address follows.
    assert result["cli"].count("Please manually visit: ") == 2
    assert f"Please manually visit: {result['server']}/user/login/otp?email=a%40example.test" in result["cli"]
    assert result["status_after"].count("   Email: a@example.test") == 1
