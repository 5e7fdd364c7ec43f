import contextlib
import signal

import pytest

from peers.process import named_process
from peers.udp import UdpPeer
from peers.strategy import StrategyPeer
from peers.web import Authority, WebPeer, silent_listener
from peers.zmq import ZmqPublisher

# A shell without job control starts background commands with Ctrl-C
# ignored; the Ctrl-C tests need the interpreter's own handler.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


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


@pytest.fixture(scope="session")
def authority(tmp_path_factory):
    """A certificate authority made for this session (trustme)."""
    return Authority(tmp_path_factory.mktemp("authority"))


@pytest.fixture
def web(authority, monkeypatch):
    """The web service over HTTPS on loopback, certified for localhost by the
    session's authority, which QUORVANINFO_CA_FILE names; QUORVANINFO_WEB_HOST
    points at it and the HTTP waits are short."""
    with WebPeer(authority.server_context()) as peer:
        monkeypatch.setenv("QUORVANINFO_WEB_HOST", peer.host)
        monkeypatch.setenv("QUORVANINFO_CA_FILE", authority.ca_file)
        monkeypatch.setenv("QUORVANINFO_CONNECT_TIMEOUT", "5")
        monkeypatch.setenv("QUORVANINFO_HTTP_TIMEOUT", "5")
        yield peer


@pytest.fixture
def web_peer(authority):
    """web_peer(*names, tls=True) -> another service on loopback; its
    certificate names `names` (default localhost), or plain HTTP."""
    with contextlib.ExitStack() as stack:

        def start(*names, tls=True):
            return stack.enter_context(WebPeer(authority.server_context(*names) if tls else None))

        yield start


@pytest.fixture
def strategy():
    """The strategy-test service over plain HTTP on loopback."""
    with StrategyPeer() as peer:
        yield peer


@pytest.fixture
def hung_host():
    """host:port of a listener whose accept queue is full: a connect times out."""
    sock, port, fillers = silent_listener()
    try:
        yield f"127.0.0.1:{port}"
    finally:
        for c in fillers:
            c.close()
        sock.close()


@pytest.fixture
def quick(monkeypatch):
    """Every wait of the package shortened, so a test of silence is quick."""
    for name in ("QUORVANINFO_COMMAND_TIMEOUT", "QUORVANINFO_STATUS_TIMEOUT", "QUORVANINFO_LAST_QUOTE_TIMEOUT",
                 "QUORVANINFO_CONNECT_TIMEOUT", "QUORVANINFO_HTTP_TIMEOUT", "QUORVANINFO_TICK_TIMEOUT"):
        monkeypatch.setenv(name, "0.3")
