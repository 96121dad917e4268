"""Fixtures of the share/download end-to-end tests, built on tests/support/sharekit.py."""
import os

import pytest

from sharekit import Env, PrivateNetwork, Relay, Share


@pytest.fixture
def relay(tmp_path):
    r = Relay(tmp_path)
    yield r
    r.close()


@pytest.fixture
def env(tmp_path, relay):
    return Env(tmp_path, relay.port, relay.ca)


@pytest.fixture
def shares():
    started = []

    def start(*args, **kwargs):
        s = Share(*args, **kwargs)
        started.append(s)
        return s

    yield start
    for s in started:
        s.close()


@pytest.fixture
def private_network():
    if os.geteuid() != 0:
        pytest.skip("a private network namespace needs root")
    with PrivateNetwork() as net:
        yield net

