import hashlib

import pytest

from quorvaninfo.Tessaro import MarketSnapshot, TSRGetCandle

STATUS_PORT = 5656


def digest(password):
    return hashlib.sha512(password.encode()).hexdigest()


@pytest.fixture(params=[TSRGetCandle, MarketSnapshot], ids=["TSRGetCandle", "MarketSnapshot"])
def module(request):
    """Each web module, with an empty login state for the test (and after it)."""
    for mod in (TSRGetCandle, MarketSnapshot):
        mod._email = mod._passwd = ""
    yield request.param
    for mod in (TSRGetCandle, MarketSnapshot):
        mod._email = mod._passwd = ""


@pytest.fixture
def tsr():
    TSRGetCandle._email = TSRGetCandle._passwd = ""
    MarketSnapshot._email = MarketSnapshot._passwd = ""
    yield TSRGetCandle
    TSRGetCandle._email = TSRGetCandle._passwd = ""
    MarketSnapshot._email = MarketSnapshot._passwd = ""


@pytest.fixture
def snapshot(tsr):
    return MarketSnapshot


@pytest.fixture
def terminal(running, udp_peer, monkeypatch):
    """A running terminal whose status port answers as scripted: terminal(*answers)."""
    monkeypatch.setenv("QUORVANINFO_STATUS_TIMEOUT", "0.5")
    running("Tessaro.exe")
    peer = udp_peer(STATUS_PORT)

    def answer(*datagrams):
        for d in datagrams:
            peer.answer(d)
        return peer

    return answer


LOGIN_PATH = {"TSRGetCandle": "/assets/api/zedra/tsr_candle_login.php", "MarketSnapshot": "/assets/api/zedra/tsr_login.php"}


def login_path(module):
    return LOGIN_PATH[module.__name__.rsplit(".", 1)[1]]
