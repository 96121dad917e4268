"""Runs inside the network namespace test_web_login.py made: relay, `qbm login --mode web` and
headless Chromium; prints one JSON line with what the test checks."""
import json
import os
import pathlib
import re
import subprocess
import sys

from qbmtest import wait_until
from test_account_login import EMAIL, Console, Service, client_env, run_qbm

HERE = pathlib.Path(__file__).parent


def main(tmp, modules):
    service = Service(tmp)
    try:
        home = tmp / "home"
        home.mkdir()
        env = client_env(service, home)
        # A private PATH without the system's page opener: the page address is printed instead.
        private_path = tmp / "path"
        private_path.mkdir()
        env["PATH"] = str(private_path)
        login = Console(env, "login", "--mode", "web")
        login.wait_for("Please manually visit: ")
        visit = wait_until(lambda: re.search(r"Please manually visit: (\S+)\n", login.text()),
                           "the page address").group(1)
        browser = subprocess.run(["node", str(HERE / "web_login.mjs"), modules, visit, EMAIL,
                                  str(service.data / "outbox.jsonl")],
                                 capture_output=True, text=True, timeout=300)
        if browser.returncode != 0:
            print(browser.stdout + browser.stderr, file=sys.stderr)
        status, out, err = login.finish()
        after = run_qbm(env, "status")
        print(json.dumps({"visit": visit, "server": service.client_env["FILESHARE_TEST"],
                          "status": status, "cli": out, "stderr": err[-2000:],
                          "browser": browser.stdout[-2000:], "status_after": after.stdout}))
    finally:
        service.close()


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1]), sys.argv[2])
