import pytest

from quorvaninfo.Tessaro import MarketSnapshot, TSRGetCandle
from webtools import STATUS_PORT

TSR_LOGIN = "/assets/api/zedra/tsr_candle_login.php"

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
def signed_in(tsr, web, tmp_path, monkeypatch):
    """TSRGetCandle with a stored account that the web service accepts, and
    APPDATA in tmp_path/appdata."""
    monkeypatch.setenv("APPDATA", str(tmp_path / "appdata"))
    tsr._email, tsr._passwd = "u@x.tw", "pw"
    web.reply(TSR_LOGIN, "1", always=True)
    return tsr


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
