"""Replies read whole are bounded by QUORVANINFO_MAX_REPLY_MB after decoding:
past it a query stops reading and fails with OSError(EMSGSIZE) naming the
setting, and under it a reply costs about twice its size at most. A hostile
service's replies are built here: long bodies with and without a length, a
gzip bomb small on the wire, and a download reset in the middle."""

import errno
import gzip
import os
import zlib

import pytest
import requests

from peers.web import Reply
from support.memory import MEASURED, MiB, peak

CANDLE_LOGIN = "/assets/api/zedra/tsr_candle_login.php"
SNAPSHOT_LOGIN = "/assets/api/zedra/tsr_login.php"
CANDLE = "/assets/download/getCandle.php"
INDICATOR = "/assets/download/getIndicator.php"
SERVER_BARS = "/assets/download/getSomeCandle.php"
SNAPSHOT = "/assets/api/zedra/marketinfo/marketsnapshot.php"
VERSION = "/api/skylet_1/tsrpy/tsrpy.txt"
TICK = "/assets/api/zedra/getdata.php"
SETTING = "QUORVANINFO_MAX_REPLY_MB"


@pytest.fixture
def logged_in(tsr, snapshot, web):
    """Both web modules with a stored account the service accepts."""
    for module in (tsr, snapshot):
        module._email, module._passwd = "u@x.tw", "pw"
    web.reply(CANDLE_LOGIN, "1", always=True)
    web.reply(SNAPSHOT_LOGIN, "1", always=True)
    return tsr


def queries():
    from quorvaninfo.Tessaro import MarketSnapshot, TSRGetCandle as tsr

    return [
        pytest.param(CANDLE, lambda: tsr.GetCandle(1, "p", "t", "d"), id="GetCandle"),
        pytest.param(INDICATOR, lambda: list(tsr.GetIndicator(1, "p", "t", "d", "D", "SMA", "5")), id="GetIndicator"),
        pytest.param(SERVER_BARS, lambda: tsr._GetTACandle("a", "b", "p", "Future", "0", 5), id="_GetTACandle"),
        pytest.param(SNAPSHOT, lambda: MarketSnapshot.MarketSnapshot("t", "a"), id="MarketSnapshot"),
        pytest.param(CANDLE_LOGIN, lambda: tsr.Login("u", "p"), id="Login"),
        pytest.param(SNAPSHOT_LOGIN, lambda: MarketSnapshot.Login("u", "p"), id="MarketSnapshot.Login"),
    ]


def too_long(err):
    assert err.errno == errno.EMSGSIZE and SETTING in str(err) and type(err) is OSError


@pytest.mark.parametrize("path, query", queries())
@pytest.mark.parametrize("chunked", [False, True], ids=["length", "chunked"])
def test_one_byte_past_the_bound(logged_in, web, monkeypatch, path, query, chunked):
    monkeypatch.setenv(SETTING, "1")
    web.reply(path, Reply(body=b"1" * (MiB + 1), chunked=chunked))
    with pytest.raises(OSError) as err:
        query()
    too_long(err.value)


@pytest.mark.parametrize("chunked", [False, True], ids=["length", "chunked"])
def test_a_reply_of_the_bound_itself_is_read(logged_in, web, monkeypatch, chunked):
    monkeypatch.setenv(SETTING, "1")
    line = b"x" * (MiB // 2 - 1) + b"\n"
    web.reply(CANDLE, Reply(body=line * 2, chunked=chunked))
    assert logged_in.GetCandle(1, "p", "t", "d") == [line[:-1].decode()] * 2


def test_the_bound_is_read_at_each_request(logged_in, web, monkeypatch):
    web.reply(CANDLE, *[Reply(body=b"x" * (2 * MiB))] * 3)
    monkeypatch.setenv(SETTING, "1")
    with pytest.raises(OSError, match=SETTING):
        logged_in.GetCandle(1, "p", "t", "d")
    monkeypatch.setenv(SETTING, "2")
    assert len(logged_in.GetCandle(1, "p", "t", "d")[0]) == 2 * MiB
    monkeypatch.setenv(SETTING, "0")
    with pytest.raises(ValueError, match=SETTING):
        logged_in.GetCandle(1, "p", "t", "d")


@pytest.mark.parametrize("at", [0, 2 * MiB])
@pytest.mark.parametrize("chunked", [False, True], ids=["length", "chunked"])
def test_a_download_reset_in_the_body_is_what_requests_raises(logged_in, web, tmp_path, monkeypatch, chunked, at):
    # Not bounded (it goes to disk as it comes), but its failures are requests'.
    monkeypatch.setenv("APPDATA", str(tmp_path))
    monkeypatch.setenv(SETTING, "1")
    reset = Reply(body=b"t" * (3 * MiB), reset=at, chunked=chunked)
    web.reply(TICK, reset, reset)
    with pytest.raises(requests.exceptions.ChunkedEncodingError) as ours:
        logged_in._DownloadTick("stock")
    with pytest.raises(requests.exceptions.ChunkedEncodingError) as theirs:
        requests.post(f"https://{web.host}{TICK}", data={"a": "1"}, verify=os.environ["QUORVANINFO_CA_FILE"])
    assert str(ours.value) == str(theirs.value)


def gzip_bomb(path, decoded):
    """A gzip file of `decoded` zero bytes, about a thousandth of that on disk."""
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    zeros = bytes(MiB)
    with open(path, "wb") as f:
        for _ in range(decoded // MiB):
            f.write(packer.compress(zeros))
        f.write(packer.flush())
    return path


# ---- the peak of one process ------------------------------------------------

SESSION = """
from quorvaninfo.Tessaro import MarketSnapshot, TSRGetCandle as tsr
for module in (tsr, MarketSnapshot):
    module._email, module._passwd = "u", "p"
"""


# What the import of version loads besides its request.
VERSION_SETUP = """
import json, subprocess, sys
import requests
from quorvaninfo.Tessaro import MarketSnapshot
"""


def served(web, path, body, tmp_path, **reply):
    """A warm-up reply, then `body` streamed from a file (the test process
    does not hold it either)."""
    big = tmp_path / "body"
    big.write_bytes(body)
    web.reply(path, "warm", Reply(body=big, **reply))
    return len(body)


@pytest.mark.skipif(not MEASURED, reason="the sanitizers hold freed memory back")
class TestPeak:
    @pytest.mark.parametrize("chunked", [False, True], ids=["length", "chunked"])
    def test_a_reply_past_the_bound_is_not_held(self, web, tmp_path, monkeypatch, chunked):
        monkeypatch.setenv(SETTING, "4")
        web.reply(CANDLE_LOGIN, "1", always=True)
        served(web, CANDLE, b"y" * (96 * MiB), tmp_path, chunked=chunked)
        extra, error = peak(SESSION + "tsr.GetCandle(1, 'p', 't', 'd')", "tsr.GetCandle(1, 'p', 't', 'd')")
        assert error[:2] == ["OSError", errno.EMSGSIZE]
        assert extra < 16 * MiB

    @pytest.mark.parametrize(
        "path, call",
        [(CANDLE, "tsr.GetCandle(1, 'p', 't', 'd')"), (SNAPSHOT, "MarketSnapshot.MarketSnapshot('t', 'a')")],
        ids=["GetCandle", "MarketSnapshot"],
    )
    @pytest.mark.parametrize("chunked", [False, True], ids=["length", "chunked"])
    def test_a_reply_costs_at_most_twice_its_size(self, web, tmp_path, path, call, chunked):
        web.reply(CANDLE_LOGIN, "1", always=True)
        web.reply(SNAPSHOT_LOGIN, "1", always=True)
        line = b",".join([b"f" * 4095] * 256) + b"\n"  # a megabyte of long fields
        size = served(web, path, line * 48, tmp_path, chunked=chunked)
        extra, error = peak(SESSION + call, "result = " + call)
        assert error is None
        assert extra < 2.2 * size

    def test_a_gzip_bomb_is_bounded_after_decoding(self, web, tmp_path, monkeypatch):
        monkeypatch.setenv(SETTING, "4")
        bomb = gzip_bomb(tmp_path / "bomb.gz", 512 * MiB)
        assert bomb.stat().st_size < MiB
        web.reply(VERSION, Reply(body=bomb, headers={"Content-Encoding": "gzip"}))
        monkeypatch.setenv("QUORVANINFO_VERSION_HOST", web.host)
        extra, error = peak(VERSION_SETUP, "import quorvaninfo.version")
        assert error[:2] == ["OSError", errno.EMSGSIZE] and SETTING in error[2]
        assert extra < 32 * MiB
        assert "gzip" in web.requests[0].headers["Accept-Encoding"]

    def test_a_decoded_reply_costs_at_most_twice_its_size(self, web, tmp_path, monkeypatch):
        # Its length is not the decoded one: no room is made for it up front.
        text = b"1.2.3 " * (8 * MiB)
        packed = tmp_path / "version.gz"
        packed.write_bytes(gzip.compress(text, 9))
        web.reply(VERSION, Reply(body=packed, headers={"Content-Encoding": "gzip"}))
        monkeypatch.setenv("QUORVANINFO_VERSION_HOST", web.host)
        # The installer that follows the request is not found: the import ends there.
        extra, error = peak(VERSION_SETUP + "sys.executable = '/nonexistent/python'", "import quorvaninfo.version")
        assert error[0] == "FileNotFoundError"
        assert extra < 2.2 * len(text)
