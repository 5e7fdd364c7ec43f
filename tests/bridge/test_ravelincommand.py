"""RavelinCommand against a UDP practice program on 127.0.0.1:10005. The port
is fixed, so these tests run serially."""

import errno
import time

import pytest

from quorvaninfo.Ravelin.RavelinCommand import RavelinCommand

PORT = 10005
REFUSED = "LMT for ROD, MKT for IOC/FOK"


@pytest.fixture
def practice(udp_peer, quick):
    return udp_peer(PORT)


@pytest.fixture
def cmd():
    return RavelinCommand()


def sent_nothing_then(peer, cmd):
    """The peer's first request is the probe sent after the call under test."""
    peer.answer("ok")
    assert cmd.Test_FutureRights(None) == "ok"
    assert peer.requests == [b"FutureRights"]


# ---- construction --------------------------------------------------------------


@pytest.mark.parametrize("with_program", [True, False])
def test_built_whether_or_not_the_program_runs(running, practice, capsys, with_program):
    if with_program:
        running("Ravelin.exe")
    obj = RavelinCommand()
    assert vars(obj) == {} and capsys.readouterr().out == ""
    assert practice.wait_requests(1, timeout=0.2) == []


def test_without_the_program_a_request_meets_the_closed_port(cmd, quick):
    with pytest.raises(ConnectionRefusedError):
        cmd.Test_Delete("Capital", "A1")


# ---- requests and results ------------------------------------------------------

REQUESTS = [
    # Test_Order: order type before time in force, Buy/Sell, day-trade flag swapped, nothing stripped.
    ("Test_Order", ("Capital", "2330", "B", "600", "1", "ROD", "LMT"), {}, ["\nok\n"],
     "Order 2330 Buy 600 1 LMT ROD 1", "ok"),
    ("Test_Order", ("Capital", "2330", "S", "600", "1", "ROD", "LMT"), {}, ["ok"],
     "Order 2330 Sell 600 1 LMT ROD 1", "ok"),
    ("Test_Order", ("Capital", "TXFA4", "B", "0", "2", "IOC", "MKT", "1"), {}, ["ok"],
     "Order TXFA4 Buy 0 2 MKT IOC 0", "ok"),
    ("Test_Order", ("Capital", "TXFA4", "b", "0", "2", "FOK", "MKT", "2"), {}, ["ok"],
     "Order TXFA4 Sell 0 2 MKT FOK 2", "ok"),
    ("Test_Order", (None, " 2330", "B ", "600", "1", "ROD", "LMT", ""), {}, ["ok"],
     "Order  2330 Sell 600 1 LMT ROD ", "ok"),
    ("Test_Order", (), dict(daytrade="0", ordertype="LMT", timetype="ROD", qty="1", price="600", bs="B",
                            prodid="2330", broker=5), ["ok"], "Order 2330 Buy 600 1 LMT ROD 1", "ok"),
    ("Test_Delete", ("Capital", "A1"), {}, ["\n刪單成功"], "Delete A1", "刪單成功"),
    ("Test_MayDay", (None, "All"), {}, ["ok"], "MayDay All", "ok"),
    ("Test_CancelALL", (3.5, "2330"), {}, ["ok"], "CancelALL 2330", "ok"),
    ("Test_FutureRights", ("Capital",), {}, ["\n100,200\n"], "FutureRights", "100,200"),
    ("Test_FutureRights", (), dict(broker=None), ["over"], "FutureRights", "over"),
    ("Test_GetInStock", ("Capital",), {}, ["2330,1\n2317,2\nover"], "GetInStock all", ["2330,1", "2317,2", "over"]),
    ("Test_GetInStock", ("Capital",), {}, [""], "GetInStock all", [""]),
    ("Test_GetUnfinished", ("Capital", "All"), {}, ["A1,委託\r\nA2,委託"], "GetUnfinished All", ["A1,委託\r", "A2,委託"]),
    ("Test_MatchAccount", ("Capital", "A1"), {}, ["A1,成交\nA2,成交"], "MatchAccount A1", ["A1,成交", "A2,成交"]),
    ("Test_AddQuote", ("Capital", " 2330, 2317 "), {}, ["ok"], "AddQuote  2330, 2317 ", ["ok"]),
    ("Test_AddQuote", (), dict(orderid="2330", broker="x"), [""], "AddQuote 2330", [""]),
    # Only one datagram is read: "over" means nothing here.
    ("Test_GetUnfinished", ("Capital", "All"), {}, ["A1,委託", "over"], "GetUnfinished All", ["A1,委託"]),
]


@pytest.mark.parametrize("method, args, kwargs, answer, request_text, result", REQUESTS)
def test_requests_and_results(cmd, practice, method, args, kwargs, answer, request_text, result):
    practice.answer(*answer)
    assert getattr(cmd, method)(*args, **kwargs) == result
    assert practice.texts() == [request_text]


@pytest.mark.parametrize(
    "orderid, reply, lines",
    [
        ("All", "A1,成交\nA2,委託\nover\nA3,x", ["A1,成交", "A2,委託", "over", "A3,x"]),
        ("A1", "A1,成交\nA2,委託\nA1,委託", ["A1,成交", "A1,委託"]),
        ("A9", "A1,成交\nA2,委託", []),
        ("A1", "A1\nA1 x\nA1,", ["A1", "A1,"]),
        ("All", "", [""]),
        ("A1", "", []),
        ("over", "A1\nover", ["over"]),
    ],
)
def test_get_account_filters_every_line(cmd, practice, orderid, reply, lines):
    practice.answer(reply)
    assert cmd.Test_GetAccount("Capital", orderid) == lines
    assert practice.texts() == [f"OnAccount {orderid}"]


def test_broker_never_reaches_a_request(cmd, practice):
    for broker in ("Capital", "Yuanta", None, 1, b"x"):
        practice.answer("ok")
        assert cmd.Test_Delete(broker, "A1") == "ok"
    assert practice.texts() == ["Delete A1"] * 5


# ---- the pair of order type and time in force -----------------------------------


@pytest.mark.parametrize(
    "timetype, ordertype",
    [("IOC", "LMT"), ("FOK", "LMT"), ("ROD", "MKT"), ("ROD", "lmt"), ("ioc", "MKT"), ("ROD ", "LMT"),
     ("ROD", 1), (None, "LMT"), ("LMT", "ROD")],
)
def test_refused_pair_sends_nothing(cmd, practice, timetype, ordertype):
    # Arguments that would fail the request are never looked at.
    assert cmd.Test_Order("Capital", 2330, "B", 600, 1, timetype, ordertype, 0) == REFUSED
    sent_nothing_then(practice, cmd)


@pytest.mark.parametrize(
    "ot, tt, accepted",
    [("LMT", "ROD", True), ("MKT", "IOC", True), ("MKT", "FOK", True), ("LMT", "FOK", False),
     ("MKT", "mkt", False), (b"LMT", b"ROD", False), (None, "ROD", False)],
)
def test_is_match_type(cmd, ot, tt, accepted):
    assert cmd._RavelinCommand__IsMatchType(ot, tt) is accepted


def test_the_pair_test_is_looked_up_on_the_instance(cmd, practice):
    seen = []
    cmd._RavelinCommand__IsMatchType = lambda ot, tt: seen.append((ot, tt)) or 1
    practice.answer("ok")
    assert cmd.Test_Order("Capital", "2330", "B", "600", "1", "IOC", "LMT") == "ok"
    assert practice.texts() == ["Order 2330 Buy 600 1 LMT IOC 1"]
    cmd._RavelinCommand__IsMatchType = lambda ot, tt: ""
    assert cmd.Test_Order("Capital", "2330", "B", "600", "1", "ROD", "LMT") == REFUSED
    assert seen == [("LMT", "IOC")]


def test_values_compare_as_their_own_equality(cmd, practice):
    class Loose(str):
        def __eq__(self, other):
            return other in ("B", "0", "ROD", "LMT") or str.__eq__(self, other)

        __hash__ = str.__hash__

    practice.answer("ok")
    assert cmd.Test_Order("Capital", "2330", Loose("S"), "600", "1", Loose("x"), Loose("y"), Loose("1")) == "ok"
    assert practice.texts() == ["Order 2330 Buy 600 1 y x 1"]


# ---- text arguments ----------------------------------------------------------------

TYPE_ERRORS = [
    ("Test_Order", ("Capital", 2330, "B", "600", "1", "ROD", "LMT"), "sequence item 1: expected str instance, int found"),
    ("Test_Order", ("Capital", "2330", "B", 600, "1", "ROD", "LMT"), "sequence item 3: expected str instance, int found"),
    ("Test_Order", ("Capital", "2330", "B", "600", b"1", "ROD", "LMT"),
     "sequence item 4: expected str instance, bytes found"),
    ("Test_Order", ("Capital", "2330", "B", "600", "1", "ROD", "LMT", 0),
     "sequence item 7: expected str instance, int found"),
    ("Test_Delete", ("Capital", 1), "sequence item 1: expected str instance, int found"),
    ("Test_MayDay", ("Capital", None), "sequence item 1: expected str instance, NoneType found"),
    ("Test_CancelALL", ("Capital", b"A1"), "sequence item 1: expected str instance, bytes found"),
    ("Test_GetAccount", ("Capital", 7), "sequence item 1: expected str instance, int found"),
    ("Test_GetUnfinished", ("Capital", ["A1"]), "sequence item 1: expected str instance, list found"),
    ("Test_MatchAccount", ("Capital", 1.5), "sequence item 1: expected str instance, float found"),
    ("Test_AddQuote", ("Capital", b"2330"), "sequence item 1: expected str instance, bytes found"),
    ("_RavelinCommand__SendMsg", (3, 0), "__SendMsg() argument 'msg' must be str, not int"),
]


@pytest.mark.parametrize("method, args, message", TYPE_ERRORS)
def test_non_text_fails_before_sending(cmd, practice, method, args, message):
    with pytest.raises(TypeError) as err:
        getattr(cmd, method)(*args)
    assert str(err.value) == message
    sent_nothing_then(practice, cmd)


@pytest.mark.parametrize("bs", [None, b"B", 66, ["B"]])
def test_any_side_value_is_accepted(cmd, practice, bs):
    practice.answer("ok")
    assert cmd.Test_Order("Capital", "2330", bs, "600", "1", "ROD", "LMT") == "ok"
    assert practice.texts() == ["Order 2330 Sell 600 1 LMT ROD 1"]


# ---- the private __SendMsg ------------------------------------------------------------


def test_send_msg_is_the_channel_in_both_modes(cmd, practice):
    practice.answer("a", "over").answer("a", "b", "over")
    assert cmd._RavelinCommand__SendMsg("GetInStock all", 0) == "a"
    assert cmd._RavelinCommand__SendMsg(msg="x", flag=1) == "a\nb\nover"
    assert practice.texts() == ["GetInStock all", "x"]


def test_methods_send_through_the_instances_send_msg(practice):
    calls = []

    class Logged(RavelinCommand):
        def _RavelinCommand__SendMsg(self, msg, flag):
            calls.append((msg, flag))
            return super()._RavelinCommand__SendMsg(msg, flag)

    practice.answer("A1,成交\nA2,成交").answer("ok")
    obj = Logged()
    assert obj.Test_GetAccount("Capital", "A2") == ["A2,成交"]
    assert obj.Test_Order("Capital", "2330", "B", "600", "1", "ROD", "LMT") == "ok"
    assert calls == [("OnAccount A2", 0), ("Order 2330 Buy 600 1 LMT ROD 1", 0)]
    obj._RavelinCommand__SendMsg = lambda msg, flag: b"raw"
    with pytest.raises(TypeError, match="a bytes-like object is required, not 'str'"):
        obj.Test_GetInStock("Capital")
    assert obj.Test_FutureRights("Capital") == b"raw"


# ---- the channel's failures ------------------------------------------------------------


def test_nothing_on_the_port_is_refused_at_once(cmd, quick):
    start = time.monotonic()
    with pytest.raises(ConnectionRefusedError):
        cmd.Test_GetInStock("Capital")
    assert time.monotonic() - start < 0.25


@pytest.mark.parametrize("method, args", [("Test_Order", ("x", "2330", "B", "600", "1", "ROD", "LMT")),
                                          ("Test_GetAccount", ("x", "All"))])
def test_silence_times_out(cmd, practice, method, args):
    start = time.monotonic()
    with pytest.raises(TimeoutError, match="timed out"):
        getattr(cmd, method)(*args)
    assert 0.25 < time.monotonic() - start < 2


def test_an_oversized_datagram_is_an_error(cmd, practice):
    practice.answer("x" * 4097)
    with pytest.raises(OSError) as err:
        cmd.Test_GetInStock("Capital")
    assert err.value.errno == errno.EMSGSIZE


def test_a_reply_that_is_not_utf8_fails_with_the_codecs_error(cmd, practice):
    raw = "成交".encode("big5")
    practice.answer(raw)
    with pytest.raises(UnicodeDecodeError) as err:
        cmd.Test_MatchAccount("Capital", "All")
    with pytest.raises(UnicodeDecodeError) as expected:
        raw.decode("utf-8")
    assert str(err.value) == str(expected.value)
