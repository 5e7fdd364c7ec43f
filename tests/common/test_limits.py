"""What a hostile peer, setting or caller can do to the shared helpers: every
wait and every reply has a bound, and a bad call is an exception."""

import errno
import socket
import threading
import time

import urllib.error

import pytest

from peers.udp import FloodPeer
from peers.web import Reply
from quorvaninfo.Ravelin import RavelinCommand
from quorvaninfo.Tessaro import TSRCommand, candle
from support.interrupt import interrupt_later

SETTING = "QUORVANINFO_COMMAND_TIMEOUT"
LARGEST = 1e9


@pytest.mark.parametrize(
    "raw, seconds",
    [("30", 30.0), ("0.5", 0.5), (" 2.5\t", 2.5), ("+4", 4.0), ("1e3", 1000.0), (".5", 0.5), ("5.", 5.0),
     ("1e9", LARGEST), ("1e10", LARGEST), ("9.3e9", LARGEST), ("1e19", LARGEST), ("1e400", LARGEST),
     ("99999999999999999999999", LARGEST)],
)
def test_seconds_are_clamped_to_what_the_waits_hold(probe, monkeypatch, raw, seconds):
    monkeypatch.setenv(SETTING, raw)
    assert probe.seconds(SETTING) == seconds


REPLY_SETTING = "QUORVANINFO_MAX_REPLY_MB"
# Each reader of a number setting: the variable it is tried on, and the
# fallback the probe gives it.
READERS = {"seconds": (SETTING, -1.0), "mebibytes": (REPLY_SETTING, 0)}
REFUSED = {
    "seconds": ["0x2", "0X1p3", "inf", "nan", "infinity", "0", "-1", "1e-400", "1_000", "1,5", "e5", ".", "1e",
                "2 s", "٣"],
    "mebibytes": ["0", "-1", "1.5", "1e3", "0x10", "1_000", "2 MiB", "٣", "+", " "],
}


@pytest.mark.parametrize("reader, raw", [(reader, raw) for reader, values in REFUSED.items() for raw in values])
def test_anything_but_the_form_is_a_value_error_naming_the_variable(probe, monkeypatch, reader, raw):
    name = READERS[reader][0]
    monkeypatch.setenv(name, raw)
    with pytest.raises(ValueError, match=name):
        getattr(probe, reader)(name)


@pytest.mark.parametrize("reader", list(READERS))
def test_unset_and_empty_take_the_default(probe, monkeypatch, reader):
    name, fallback = READERS[reader]
    monkeypatch.delenv(name, raising=False)
    assert getattr(probe, reader)(name) == fallback
    monkeypatch.setenv(name, "")
    assert getattr(probe, reader)(name) == fallback


def late_peer(delay):
    """A peer that answers the first request with "late" after `delay` seconds."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(5)

    def serve():
        with sock:
            try:
                _, addr = sock.recvfrom(65536)
                time.sleep(delay)
                sock.sendto(b"late", addr)
            except OSError:
                pass

    threading.Thread(target=serve, daemon=True).start()
    return sock.getsockname()[1]


@pytest.mark.parametrize("raw", ["1e10", "9.3e9", "1e19"])
def test_a_huge_time_out_waits_and_stays_interruptible(probe, udp_peer, monkeypatch, raw):
    monkeypatch.setenv(SETTING, raw)
    assert probe.command_request(late_peer(0.3), "q", 0) == "late"
    silent = udp_peer()
    timer = interrupt_later(0.3)
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        probe.command_request(silent.port, "q", 1)
    assert 0.25 < time.monotonic() - start < 3
    timer.join()


@pytest.fixture
def flood():
    peers = []
    yield lambda **kw: peers.append(FloodPeer(**kw)) or peers[-1]
    for p in peers:
        p.close()


def test_a_list_reply_that_never_ends_is_bounded_in_size(probe, flood, monkeypatch):
    monkeypatch.setenv(SETTING, "5")
    peer = flood()
    with pytest.raises(OSError) as err:
        probe.command_request(peer.port, "GetAccount", 1)
    assert err.value.errno == errno.EMSGSIZE
    assert "16777216 bytes" in str(err.value)


def test_a_list_reply_that_never_ends_is_bounded_in_time(probe, flood, monkeypatch):
    monkeypatch.setenv(SETTING, "0.2")
    peer = flood(size=10, every=0.05)
    start = time.monotonic()
    with pytest.raises(TimeoutError, match=r"not over within 2 s \(10 times the command time-out\)"):
        probe.command_request(peer.port, "GetAccount", 1)
    assert 1.9 < time.monotonic() - start < 5
    assert peer.sent > 20


# ---- the native callable behind each function ------------------------------


def natives():
    """A function of each kind of module, and the native callable behind it."""
    funcs = [candle.getCandle2, candle.getTACandle, candle.getFutureName, TSRCommand.TSRCommand.Order,
             TSRCommand.TSRCommand.GetAccount, RavelinCommand.RavelinCommand.Test_Order]
    return [pytest.param(f, next(c.cell_contents for c in f.__closure__ if callable(c.cell_contents)),
                         id=f.__qualname__) for f in funcs]


@pytest.mark.parametrize("function, impl", natives())
def test_the_native_callable_checks_its_call(function, impl):
    count = function.__code__.co_argcount
    calls = [(), (candle.__dict__,), (candle.__dict__,) + (0,) * (count - 1),
             (candle.__dict__,) + (0,) * (count + 1), (candle.__dict__,) + (0,) * 20,
             (1,) + (0,) * count, (list(candle.__dict__),) + ("x",) * count]
    for args in calls:
        with pytest.raises(TypeError, match=r"native\(\)"):
            impl(*args)
    with pytest.raises(TypeError):
        impl(candle.__dict__, *(0,) * (count - 1), x=0)


# ---- the bound of a reply read whole ---------------------------------------


@pytest.mark.parametrize(
    "raw, mebibytes",
    [("256", 256), (" 2\t", 2), ("+4", 4), ("007", 7), ("1048576", 1 << 20), ("1099511627776", 1 << 40),
     ("99999999999999999999999", 1 << 40)],
)
def test_reply_bound_is_a_whole_number_of_mebibytes(probe, monkeypatch, raw, mebibytes):
    monkeypatch.setenv(REPLY_SETTING, raw)
    assert probe.mebibytes(REPLY_SETTING) == mebibytes


def test_an_error_status_keeps_its_body_only_up_to_the_bound(probe, web, monkeypatch):
    # The failure is the status, as urllib raises it without reading the body.
    monkeypatch.setenv(REPLY_SETTING, "1")
    web.reply("/p", Reply(500, b"e" * (3 << 20)), Reply(500, b"e" * (3 << 20), chunked=True))
    for _ in range(2):
        with pytest.raises(urllib.error.HTTPError) as err:
            probe.http_fetch(f"https://{web.host}/p", [("a", "1")])
        assert err.value.code == 500 and err.value.read() == b"e" * (1 << 20)


def test_a_streamed_body_is_not_bounded(probe, web, monkeypatch):
    monkeypatch.setenv(REPLY_SETTING, "1")
    body = b"s" * (3 << 20)
    web.reply("/p", Reply(body=body))
    events = probe.http_stream(f"https://{web.host}/p", [("a", "1")], piece=1 << 16)
    assert b"".join(events[1:]) == body
