import errno
import time

import pytest

from peers.udp import free_udp_port
from support.interrupt import interrupt_later


@pytest.mark.parametrize(
    "flag, datagrams, result",
    [
        (0, ["\nBuy OK\n"], "Buy OK"),
        (0, ["over"], "over"),
        (0, ["a\r\nb\r\n"], "a\r\nb\r"),
        (1, ["over"], "over"),
        (1, ["line1", "line2", "over"], "line1\nline2\nover"),
        (1, ["text", "", "over"], "text\n\nover"),
        (1, ["", "text", "over"], "text\nover"),
        (1, ["a\r\n", "over\n", "b\nover", "over"], "a\r\n\nover\n\nb\nover\nover"),
        (1, ["成交,1", "over"], "成交,1\nover"),
    ],
)
def test_replies(probe, udp_peer, quick, flag, datagrams, result):
    peer = udp_peer().answer(*datagrams)
    assert probe.command_request(peer.port, "Capital 2330", flag) == result
    assert peer.requests == [b"Capital 2330"]


def test_request_is_one_utf8_datagram(probe, udp_peer, quick):
    peer = udp_peer().answer("ok")
    probe.command_request(peer.port, " 委託 All ", 0)
    assert peer.requests == [" 委託 All ".encode()]


def test_exactly_4096_bytes_is_read_whole(probe, udp_peer, quick):
    peer = udp_peer().answer("x" * 4096)
    assert probe.command_request(peer.port, "q", 0) == "x" * 4096


def test_oversized_datagram_is_an_error(probe, udp_peer, quick):
    peer = udp_peer().answer("x" * 4097)
    with pytest.raises(OSError) as err:
        probe.command_request(peer.port, "q", 0)
    assert err.value.errno == errno.EMSGSIZE


def test_refused_port_fails_at_once(probe, quick):
    start = time.monotonic()
    with pytest.raises(ConnectionRefusedError):
        probe.command_request(free_udp_port(), "q", 0)
    assert time.monotonic() - start < 0.25


@pytest.mark.parametrize("flag, datagrams", [(0, []), (1, ["a", "b"])])
def test_silence_times_out(probe, udp_peer, quick, flag, datagrams):
    # A lost "over" ends in the same error, never in a partial list.
    peer = udp_peer().answer(*datagrams)
    start = time.monotonic()
    with pytest.raises(TimeoutError, match="timed out"):
        probe.command_request(peer.port, "q", flag)
    assert 0.25 < time.monotonic() - start < 2


def test_status_query_has_its_own_bound(probe, udp_peer, monkeypatch):
    monkeypatch.setenv("QUORVANINFO_STATUS_TIMEOUT", "0.2")
    monkeypatch.setenv("QUORVANINFO_COMMAND_TIMEOUT", "30")
    peer = udp_peer()
    start = time.monotonic()
    with pytest.raises(TimeoutError):
        probe.status_query(peer.port, "get_status")
    assert time.monotonic() - start < 2
    peer.answer("1,a@b.c,pw\n")
    assert probe.status_query(peer.port, "get_status") == "1,a@b.c,pw\n"


@pytest.mark.parametrize("raw", [b"\xff", b"ok\xe4\xb8", b"\xed\xa0\x80", b"\xc0\xaf"])
def test_invalid_utf8_raises_the_codec_error(probe, udp_peer, quick, raw):
    peer = udp_peer().answer(raw)
    with pytest.raises(UnicodeDecodeError) as err:
        probe.command_request(peer.port, "q", 0)
    with pytest.raises(UnicodeDecodeError) as expected:
        raw.decode("utf-8")
    assert str(err.value) == str(expected.value)


def test_invalid_utf8_in_list_mode_loses_the_list(probe, udp_peer, quick):
    peer = udp_peer().answer("a", b"\xff", "over")
    with pytest.raises(UnicodeDecodeError):
        probe.command_request(peer.port, "q", 1)


def test_bad_timeout_setting_names_the_variable(probe, udp_peer, monkeypatch):
    monkeypatch.setenv("QUORVANINFO_COMMAND_TIMEOUT", "soon")
    with pytest.raises(ValueError, match="QUORVANINFO_COMMAND_TIMEOUT"):
        probe.command_request(udp_peer().port, "q", 0)


def test_wait_is_interruptible(probe, udp_peer, monkeypatch):
    monkeypatch.setenv("QUORVANINFO_COMMAND_TIMEOUT", "20")
    peer = udp_peer()
    timer = interrupt_later(0.3)
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        probe.command_request(peer.port, "q", 0)
    assert time.monotonic() - start < 3
    timer.join()
