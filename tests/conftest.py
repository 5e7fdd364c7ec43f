import contextlib

import pytest

from peers.process import named_process
from peers.udp import UdpPeer
from peers.zmq import ZmqPublisher


@pytest.fixture
def running():
    """running("Tessaro.exe") -> a live process of that name for this test."""
    with contextlib.ExitStack() as stack:
        yield lambda name: stack.enter_context(named_process(name))


@pytest.fixture
def udp_peer():
    """udp_peer(port) -> a scripted UDP peer on 127.0.0.1:port for this test."""
    with contextlib.ExitStack() as stack:
        yield lambda port=0: stack.enter_context(UdpPeer(port))


@pytest.fixture
def zmq_publisher():
    """zmq_publisher(port) -> a quote publisher bound on 127.0.0.1:port for this test."""
    with contextlib.ExitStack() as stack:
        yield lambda port: stack.enter_context(ZmqPublisher(port))


@pytest.fixture
def quick(monkeypatch):
    """Every wait of the package shortened, so a test of silence is quick."""
    for name in ("QUORVANINFO_COMMAND_TIMEOUT", "QUORVANINFO_STATUS_TIMEOUT", "QUORVANINFO_LAST_QUOTE_TIMEOUT"):
        monkeypatch.setenv(name, "0.3")
