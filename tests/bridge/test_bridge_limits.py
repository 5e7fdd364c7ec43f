"""The command and quote classes under a hostile terminal or setting: every
wait ends, every reply has a bound."""

import errno
import time

import pytest

from peers.udp import FloodPeer
from quorvaninfo.Ravelin.RavelinQuote import RavelinQuote
from quorvaninfo.Tessaro.TSRCommand import TSRCommand


@pytest.fixture
def cmd(running):
    running("Tessaro.exe")
    return TSRCommand()


@pytest.mark.parametrize("method, args", [("GetAccount", ("Capital", "All")), ("MatchAccount", ("Capital", "All")),
                                          ("GetUnfinished", ("Capital", "All")), ("GetInStock", ("Capital",))])
def test_a_list_reply_without_over_is_bounded(cmd, monkeypatch, method, args):
    monkeypatch.setenv("QUORVANINFO_COMMAND_TIMEOUT", "5")
    with FloodPeer(5656):
        with pytest.raises(OSError) as err:
            getattr(cmd, method)(*args)
    assert err.value.errno == errno.EMSGSIZE and "list reply longer than" in str(err.value)


@pytest.mark.parametrize("raw", ["1e10", "9.3e9", "1e19"])
def test_describe_last_with_a_huge_bound_waits_for_the_record(running, zmq_publisher, monkeypatch, raw):
    monkeypatch.setenv("QUORVANINFO_LAST_QUOTE_TIMEOUT", raw)
    running("Ravelin.exe")
    quote = RavelinQuote()
    pub = zmq_publisher(7788)
    # The record comes well after the subscription, not at once.
    pub.on_subscribe("I020", ("I020", "a,TXF,1"), delay=0.3)
    start = time.monotonic()
    assert quote.DescribeLast("", "match", "TXF") == ["a", "TXF", "1"]
    assert time.monotonic() - start >= 0.25
