"""TSRCommand against a UDP terminal on 127.0.0.1:5656 and a process named
Tessaro.exe. The port is fixed, so these tests run serially."""

import errno
import os
import subprocess
import sys
import time

import pytest

from quorvaninfo.Tessaro.TSRCommand import TSRCommand

PORT = 5656


@pytest.fixture
def terminal(udp_peer, quick):
    return udp_peer(PORT)


@pytest.fixture
def cmd(running):
    running("Tessaro.exe")
    return TSRCommand()


def sent_nothing_then(peer, cmd):
    """The peer's first request is the probe sent after the failed call."""
    peer.answer("ok")
    assert cmd.FutureRights("probe") == "ok"
    assert peer.requests == [b"probe GetEquity"]


# ---- the class as a script sees it -------------------------------------------


def test_missing_argument_is_the_interpreters_error(cmd, terminal):
    with pytest.raises(TypeError, match=r"Order\(\) missing 1 required positional argument: 'ordertype'"):
        cmd.Order("Capital", "2330", "B", "600", "1", "ROD")
    with pytest.raises(TypeError, match=r"Delete\(\) got an unexpected keyword argument 'order_id'"):
        cmd.Delete("Capital", order_id="1")
    sent_nothing_then(terminal, cmd)


# ---- construction --------------------------------------------------------------


def test_built_while_the_terminal_runs(running, terminal, capsys):
    running("Tessaro.exe")
    obj = TSRCommand()
    assert vars(obj) == {} and capsys.readouterr().out == ""
    assert terminal.wait_requests(1, timeout=0.2) == []


def test_without_the_terminal_the_script_ends_with_status_minus_one(terminal, capsys):
    with pytest.raises(SystemExit) as stop:
        TSRCommand()
    assert stop.value.code == -1
    assert capsys.readouterr().out == "Tessaro尚未開啟\n"
    assert terminal.wait_requests(1, timeout=0.2) == []


def test_exit_in_a_script():
    script = (
        "from quorvaninfo.Tessaro.TSRCommand import TSRCommand\n"
        "print('before')\n"
        "TSRCommand()\n"
        "print('after')\n"
    )
    env = dict(os.environ, PYTHONIOENCODING="utf-8")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, env=env, timeout=60)
    assert done.returncode == 255  # exit status -1
    assert done.stdout.decode() == "before\nTessaro尚未開啟\n"
    assert done.stderr == b""


def test_the_check_is_made_at_construction_only(running, terminal):
    proc = running("Tessaro.exe")
    obj = TSRCommand()
    proc.kill()
    proc.wait()
    terminal.answer("still here")
    assert obj.Delete("Capital", "1") == "still here"


# ---- requests and results ------------------------------------------------------

ORDER = ("2330", "B", "600", "1", "ROD", "LMT")

REQUESTS = [
    # Order: stock brokers get "ROD" for daytrade "0" and "LMT" for an empty anc.
    ("Order", ("Capital", *ORDER), {}, ["\nOK 1\n"], "Capital 2330 B 600 1 ROD LMT ROD LMT", "OK 1"),
    ("Order", ("Simulator_Stock", *ORDER), {}, ["ok"], "Simulator_Stock 2330 B 600 1 ROD LMT ROD LMT", "ok"),
    ("Order", ("Masterlink_Stock", *ORDER), {}, ["ok"], "Masterlink_Stock 2330 B 600 1 ROD LMT ROD LMT", "ok"),
    ("Order", ("Yuanta", *ORDER), {}, ["ok"], "Yuanta 2330 B 600 1 ROD LMT ROD LMT", "ok"),
    ("Order", ("Kgi", *ORDER), {}, ["ok"], "Kgi 2330 B 600 1 ROD LMT ROD LMT", "ok"),
    ("Order", ("Capital", *ORDER, "1", "LMT"), {}, ["ok"], "Capital 2330 B 600 1 ROD LMT 1 LMT", "ok"),
    ("Order", ("Capital", *ORDER, "", ""), {}, ["ok"], "Capital 2330 B 600 1 ROD LMT  LMT", "ok"),
    ("Order", ("Capital", *ORDER, "0", "MKT"), {}, ["ok"], "Capital 2330 B 600 1 ROD LMT ROD MKT", "ok"),
    # Any other broker, case-sensitive: passed on untouched, no blank at the end.
    ("Order", ("Capital_Future", "TXFA4", "S", "17000", "2", "IOC", "MKT"), {}, ["ok"],
     "Capital_Future TXFA4 S 17000 2 IOC MKT 0", "ok"),
    ("Order", ("capital", *ORDER), {}, ["ok"], "capital 2330 B 600 1 ROD LMT 0", "ok"),
    ("Order", ("Capital_Future", *ORDER, "", ""), {}, ["ok"], "Capital_Future 2330 B 600 1 ROD LMT", "ok"),
    ("Order", (" Capital", *ORDER), {}, ["ok"], "Capital 2330 B 600 1 ROD LMT 0", "ok"),
    ("Order", ("\u3000\tCapital_Future", *ORDER, "0", "x\u3000\n"), {}, ["ok"],
     "Capital_Future 2330 B 600 1 ROD LMT 0 x", "ok"),
    ("Order", (), dict(anc="", daytrade="0", ordertype="LMT", timetype="ROD", qty="1", price="600", bs="B",
                       prodid="2330", broker="Yuanta"), ["ok"], "Yuanta 2330 B 600 1 ROD LMT ROD LMT", "ok"),
    ("Order", ("Capital", *ORDER), {}, ["a\r\nb\r\n"], "Capital 2330 B 600 1 ROD LMT ROD LMT", "a\r\nb\r"),
    ("Delete", ("Capital", "A0001"), {}, ["刪單成功\n"], "Capital Delete A0001", "刪單成功"),
    ("Delete", (), dict(orderid="A0001", broker="Kgi"), ["over"], "Kgi Delete A0001", "over"),
    # GetInStock: the broker alone, or broker-prodid, hyphens at both ends removed.
    ("GetInStock", ("Capital",), {}, ["2330,1000", "over"], "Capital", ["2330,1000"]),
    ("GetInStock", ("Capital", "2330"), {}, ["2330,1000\n2317,50", "over"], "Capital-2330", ["2330,1000", "2317,50"]),
    ("GetInStock", ("-Capital-", "-"), {}, ["over"], "Capital", []),
    ("GetInStock", ("", ""), {}, ["over"], "", []),
    ("GetInStock", (), dict(prodid="2330", broker="Yuanta"), ["", "over"], "Yuanta-2330", []),
    ("FutureRights", ("Capital_Future",), {}, ["\n100,200\n"], "Capital_Future GetEquity", "100,200"),
    ("FutureRights", (), dict(broker="Kgi"), [""], "Kgi GetEquity", ""),
    # AddQuote: blanks removed from the codes, append by truthiness, reply dropped.
    ("AddQuote", ("Capital", " 2330, 2317 ,TXF A4"), {}, ["ok"], "Capital AddQuote 2330,2317,TXFA4 0", None),
    ("AddQuote", ("Capital", "2330", 1), {}, ["error: no such"], "Capital AddQuote 2330 1", None),
    ("AddQuote", ("Capital", "2330", "no"), {}, ["ok"], "Capital AddQuote 2330 1", None),
    ("AddQuote", ("Capital", "2330", []), {}, ["ok"], "Capital AddQuote 2330 0", None),
    ("AddQuote", ("Capital", "2330\t2317"), {}, ["ok"], "Capital AddQuote 2330\t2317 0", None),
    ("AddQuote", (), dict(append=True, symbols="2330", broker="Kgi"), ["ok"], "Kgi AddQuote 2330 1", None),
]


@pytest.mark.parametrize("method, args, kwargs, answer, request_text, result", REQUESTS)
def test_requests_and_results(cmd, terminal, method, args, kwargs, answer, request_text, result):
    terminal.answer(*answer)
    assert getattr(cmd, method)(*args, **kwargs) == result
    assert terminal.texts() == [request_text]


def test_str_subclasses_are_text(cmd, terminal):
    class Text(str):
        pass

    terminal.answer("ok").answer("A1,成交", "over")
    assert cmd.Order(Text("Capital"), *map(Text, ORDER)) == "ok"
    assert cmd.GetAccount(Text("Capital"), Text("A1")) == ["A1,成交"]
    assert terminal.texts() == ["Capital 2330 B 600 1 ROD LMT ROD LMT", "Capital A1"]


def test_equality_is_the_arguments_own(cmd, terminal):
    # A value that equals "Capital" and "0" is treated as those, as `==` decides.
    class Loose(str):
        def __eq__(self, other):
            return other in ("Capital", "0", "All") or str.__eq__(self, other)

        __hash__ = str.__hash__

    terminal.answer("ok").answer("A1,x", "B2,y", "over")
    assert cmd.Order(Loose("Yuanta2"), *ORDER, Loose("9")) == "ok"
    assert cmd.GetAccount("Capital", Loose("Z")) == ["A1,x", "B2,y"]
    assert terminal.texts() == ["Yuanta2 2330 B 600 1 ROD LMT ROD LMT", "Capital Z"]


# ---- list replies and their filters ----------------------------------------------

ACCOUNT = ["A1,成交,2330,B,600", "A2,委託,2317,S,120", "A1,委託,2330,B,600", "A3,刪單,2454,B,900", "over"]

FILTERS = [
    ("GetAccount", "All", ACCOUNT, ACCOUNT[:4]),
    ("GetAccount", "A1", ACCOUNT, [ACCOUNT[0], ACCOUNT[2]]),
    ("GetAccount", "A9", ACCOUNT, []),
    ("GetAccount", "all", ACCOUNT, []),
    ("MatchAccount", "All", ACCOUNT, [ACCOUNT[0]]),
    ("MatchAccount", "A2", ACCOUNT, []),
    ("GetUnfinished", "All", ACCOUNT, [ACCOUNT[1], ACCOUNT[2]]),
    ("GetUnfinished", "A1", ACCOUNT, [ACCOUNT[2]]),
    # A data line that is exactly "over" ends GetAccount; the other two read on.
    ("GetAccount", "All", ["A1,成交", "x\nover\nA2,成交", "over"], ["A1,成交", "x"]),
    ("MatchAccount", "All", ["A1,成交", "x\nover\nA2,成交", "over"], ["A1,成交", "A2,成交"]),
    # "over" with a line feed does not end the reading; it is a line of its own.
    ("GetAccount", "All", ["A1,委託", "over\n", "A2,委託", "over"], ["A1,委託"]),
    ("GetUnfinished", "All", ["A1,委託", "over\n", "A2,委託", "over"], ["A1,委託", "A2,委託"]),
    # A line without a comma is its own order id.
    ("GetAccount", "A1", ["A1", "A1 委託", "A1,", "over"], ["A1", "A1,"]),
    ("GetUnfinished", "A1 委託", ["A1", "A1 委託", "over"], ["A1 委託"]),
    # Only the reply's outer line feeds go; carriage returns stay.
    ("GetAccount", "All", ["", "A1,成交\r\n", "", "over"], ["A1,成交\r", "", ""]),
    ("GetAccount", "All", ["over"], []),
]


@pytest.mark.parametrize("method, orderid, datagrams, lines", FILTERS)
def test_list_replies_and_filters(cmd, terminal, method, orderid, datagrams, lines):
    terminal.answer(*datagrams)
    assert getattr(cmd, method)("Capital", orderid) == lines
    assert terminal.texts() == [f"Capital {orderid}"]


def test_in_stock_drops_only_a_last_over(cmd, terminal):
    terminal.answer("over\n", "over").answer("2330,1\r\n", "over")
    assert cmd.GetInStock("Capital") == ["over", ""]
    assert cmd.GetInStock("Capital") == ["2330,1\r", ""]


def test_results_are_new_lists(cmd, terminal):
    terminal.answer("A1,成交", "over").answer("A1,成交", "over")
    first = cmd.MatchAccount("Capital", "All")
    first.append("mine")
    assert cmd.MatchAccount("Capital", "All") == ["A1,成交"]


# ---- text arguments ----------------------------------------------------------------

TYPE_ERRORS = [
    ("Order", ("Capital", "2330", "B", "600", 1, "ROD", "LMT"), "sequence item 4: expected str instance, int found"),
    ("Order", (b"Capital", *ORDER), "sequence item 0: expected str instance, bytes found"),
    ("Order", ("Capital_Future", *ORDER, 0), "sequence item 7: expected str instance, int found"),
    ("Order", ("Capital", *ORDER, "0", None), "sequence item 8: expected str instance, NoneType found"),
    ("Order", ("Capital", "2330", "B", 600.0, "1", "ROD", "LMT"), "sequence item 3: expected str instance, float found"),
    ("Delete", ("Capital", 12), "sequence item 2: expected str instance, int found"),
    ("GetAccount", ("Capital", b"All"), "sequence item 1: expected str instance, bytes found"),
    ("MatchAccount", (None, "All"), "sequence item 0: expected str instance, NoneType found"),
    ("GetUnfinished", ("Capital", 1), "sequence item 1: expected str instance, int found"),
    ("GetInStock", ("Capital", 2330), "sequence item 2: expected str instance, int found"),
    ("FutureRights", (b"Capital",), "sequence item 0: expected str instance, bytes found"),
    ("AddQuote", ("Capital", 2330), "sequence item 2: expected str instance, int found"),
    ("AddQuote", ("Capital", b"2330 2317", True), "sequence item 2: expected str instance, bytes found"),
    ("_TSRCommand__SendMsg", (b"Capital GetEquity", 0), "__SendMsg() argument 'msg' must be str, not bytes"),
]


@pytest.mark.parametrize("method, args, message", TYPE_ERRORS)
def test_non_text_fails_before_sending(cmd, terminal, method, args, message):
    with pytest.raises(TypeError) as err:
        getattr(cmd, method)(*args)
    assert str(err.value) == message
    sent_nothing_then(terminal, cmd)


def test_text_without_utf8_fails_before_sending(cmd, terminal):
    with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
        cmd.Delete("Capital", "\ud800")
    sent_nothing_then(terminal, cmd)


def test_truth_of_append_may_fail(cmd, terminal):
    class NoTruth:
        def __bool__(self):
            raise ValueError("no truth value")

    with pytest.raises(ValueError, match="no truth value"):
        cmd.AddQuote("Capital", "2330", NoTruth())
    sent_nothing_then(terminal, cmd)


# ---- the private methods ------------------------------------------------------------


@pytest.mark.parametrize(
    "flag, datagrams, result",
    [
        (0, ["\nx\n"], "x"),
        (False, ["x", "over"], "x"),
        (0.0, ["x"], "x"),
        (1, ["x", "", "over"], "x\n\nover"),
        (2, ["over"], "over"),
        ("0", ["x", "over"], "x\nover"),
        (None, ["x", "over"], "x\nover"),
    ],
)
def test_send_msg_flag_is_compared_with_zero(cmd, terminal, flag, datagrams, result):
    terminal.answer(*datagrams)
    assert cmd._TSRCommand__SendMsg(" raw 委託 ", flag) == result
    assert terminal.requests == [" raw 委託 ".encode()]


@pytest.mark.parametrize(
    "ot, tt, accepted",
    [
        ("LMT", "ROD", True),
        ("MKT", "IOC", True),
        ("MKT", "FOK", True),
        ("LMT", "IOC", False),
        ("MKT", "ROD", False),
        ("lmt", "ROD", False),
        ("LMT", " ROD", False),
        (1, "ROD", False),
        (None, None, False),
    ],
)
def test_is_match_type(cmd, ot, tt, accepted):
    assert cmd._TSRCommand__IsMatchType(ot, tt) is accepted
    assert cmd._TSRCommand__IsMatchType(tt=tt, ot=ot) is accepted


def test_methods_send_through_the_instances_send_msg(cmd, terminal):
    calls = []

    def fake(msg, flag):
        calls.append((msg, flag))
        return "\nA1,成交\nover\nA2,成交"

    cmd._TSRCommand__SendMsg = fake
    assert cmd.Order("Capital", *ORDER) == "\nA1,成交\nover\nA2,成交"
    assert cmd.GetAccount("Capital", "All") == ["", "A1,成交"]
    assert cmd.MatchAccount("Capital", "A2") == ["A2,成交"]
    assert cmd.FutureRights("Capital") == "A1,成交\nover\nA2,成交"
    assert cmd.AddQuote("Capital", "2330") is None
    assert calls == [
        ("Capital 2330 B 600 1 ROD LMT ROD LMT", 0),
        ("Capital All", 1),
        ("Capital A2", 1),
        ("Capital GetEquity", 0),
        ("Capital AddQuote 2330 0", 0),
    ]
    del cmd._TSRCommand__SendMsg
    terminal.answer("real")
    assert cmd.Delete("Capital", "A1") == "real"


def test_a_subclass_send_msg_is_honoured(running, terminal):
    running("Tessaro.exe")

    class Recording(TSRCommand):
        def _TSRCommand__SendMsg(self, msg, flag):
            return super()._TSRCommand__SendMsg("logged " + msg, flag)

    class OwnName(TSRCommand):
        def __SendMsg(self, msg, flag):  # mangled to _OwnName__SendMsg: not the one the methods use
            raise AssertionError("not called")

    terminal.answer("2330,1", "over").answer("ok")
    assert Recording().GetInStock("Capital", "2330") == ["2330,1"]
    assert OwnName().Delete("Capital", "A1") == "ok"
    assert terminal.texts() == ["logged Capital-2330", "Capital Delete A1"]


def test_a_replaced_send_msg_on_the_class_is_honoured(cmd, monkeypatch):
    monkeypatch.setattr(TSRCommand, "_TSRCommand__SendMsg", lambda self, msg, flag: None)
    assert cmd.Delete("Capital", "A1") is None
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'split'"):
        cmd.GetAccount("Capital", "All")
    monkeypatch.setattr(TSRCommand, "_TSRCommand__SendMsg", lambda self, msg, flag: "2330,1\nover")
    assert cmd.GetInStock("Capital") == ["2330,1"]


# ---- the channel's failures ------------------------------------------------------------


def test_nothing_on_the_port_is_refused_at_once(cmd, quick):
    start = time.monotonic()
    with pytest.raises(ConnectionRefusedError):
        cmd.GetAccount("Capital", "All")
    assert time.monotonic() - start < 0.25


@pytest.mark.parametrize(
    "method, args, datagrams",
    [
        ("Order", ("Capital", *ORDER), []),
        ("AddQuote", ("Capital", "2330"), []),
        ("GetAccount", ("Capital", "All"), ["A1,成交", "A2,成交"]),
        ("GetInStock", ("Capital",), ["over\n"]),
    ],
)
def test_silence_or_a_lost_over_times_out(cmd, terminal, method, args, datagrams):
    terminal.answer(*datagrams)
    start = time.monotonic()
    with pytest.raises(TimeoutError, match="timed out"):
        getattr(cmd, method)(*args)
    assert 0.25 < time.monotonic() - start < 2


@pytest.mark.parametrize("datagrams", [["x" * 4097], ["A1,成交", "x" * 5000, "over"]])
def test_an_oversized_datagram_is_an_error(cmd, terminal, datagrams):
    terminal.answer(*datagrams)
    with pytest.raises(OSError) as err:
        cmd.MatchAccount("Capital", "All") if len(datagrams) > 1 else cmd.Delete("Capital", "A1")
    assert err.value.errno == errno.EMSGSIZE


def test_a_datagram_of_4096_bytes_is_whole(cmd, terminal):
    terminal.answer("成" * 1365 + "x")
    assert cmd.Delete("Capital", "A1") == "成" * 1365 + "x"


@pytest.mark.parametrize("datagrams", [[b"ok\xe4\xb8"], [b"A1,\xe6\x88", "over"]])
def test_a_reply_that_is_not_utf8_fails_with_the_codecs_error(cmd, terminal, datagrams):
    terminal.answer(*datagrams)
    with pytest.raises(UnicodeDecodeError) as err:
        cmd.GetAccount("Capital", "All") if len(datagrams) > 1 else cmd.FutureRights("Capital")
    with pytest.raises(UnicodeDecodeError) as expected:
        datagrams[0].decode("utf-8")
    assert str(err.value) == str(expected.value)
