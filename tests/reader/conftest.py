"""Shared helpers for the reader's end-to-end tests: the zipcat tool and real ZIP readers."""

import os
import pathlib
import subprocess

import shutil

import pytest

BIN_DIR = pathlib.Path(os.environ.get("QBM_BIN_DIR", ""))
ZIPCAT = BIN_DIR / "zipcat"
# UTF-8 names must survive the readers' own locale handling.
SEVEN_ZIP = shutil.which("7z") or shutil.which("7zz") or "7z"
TOOL_ENV = dict(os.environ, LC_ALL="C.UTF-8", LANG="C.UTF-8")


@pytest.fixture(autouse=True)
def _isolated_home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.setenv("QBM_STORAGE_LOCATION", str(tmp_path / "storage"))


def zipcat(*args, check=True):
    """Runs zipcat and returns the completed process (stdout as bytes)."""
    assert ZIPCAT.exists(), f"zipcat not built at {ZIPCAT}"
    proc = subprocess.run([str(ZIPCAT), *map(str, args)], capture_output=True, env=TOOL_ENV)
    if check:
        assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    return proc


def run_tool(*args):
    proc = subprocess.run(list(map(str, args)), capture_output=True, env=TOOL_ENV)
    assert proc.returncode == 0, (args, proc.stdout[-2000:], proc.stderr[-2000:])
    return proc
