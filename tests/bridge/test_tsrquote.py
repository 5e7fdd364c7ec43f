import gc
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from feedtools import interrupt_later, later, thread_count, wait_until
from quorvaninfo.Tessaro import TSRQuote as module
from quorvaninfo.Tessaro.TSRQuote import TSRQuote

BROKERS = {
    "Simulator": 17788,
    "Capital": 17789,
    "Yuanta": 17792,
    "Kgi": 17791,
    "Kgi_Future": 17790,
    "Masterlink_Future": 17794,
    "Capital_Future": 17789,
    "Concord_Future": 17793,
    "Simulator_Stock": 17795,
    "Sinopac_Future": 17796,
    "Yuanta_Future": 17797,
    "Masterlink_Stock": 17798,
}


@pytest.fixture
def quote(running):
    running("Tessaro.exe")
    return TSRQuote()


@pytest.fixture
def last(udp_peer):
    """The Simulator broker's last-quote port."""
    return udp_peer(17788 + 1000)


@pytest.fixture
def pub(zmq_publisher):
    """The Simulator broker's quote feed."""
    return zmq_publisher(17788)


def test_broker_ports_in_the_terminals_order():
    assert list(module.broker_port.items()) == list(BROKERS.items())


def test_import_contacts_nothing_and_prints_nothing():
    code = "import quorvaninfo.Tessaro.TSRQuote as m; print(sorted(k for k in vars(m) if not k.startswith('__')))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30)
    assert (out.returncode, out.stdout, out.stderr) == (0, "['TSRQuote', 'broker_port']\n", "")


def test_constructor_ends_the_script_without_the_terminal(capsys):
    with pytest.raises(SystemExit) as stop:
        TSRQuote()
    assert stop.value.code == -1
    assert capsys.readouterr().out == "Tessaro尚未開啟\n"


def test_constructor_sets_only_context(quote, capsys):
    assert vars(quote) == {"context": None}
    assert capsys.readouterr().out == ""


def test_describe_is_lazy(quote, last, pub):
    gc.collect()  # the feed's types are not in the namespace, yet stay alive
    feed = quote.Describe("Nope", "match", "TXF")
    assert iter(feed) is feed and callable(feed.close)
    assert vars(quote) == {"context": None}
    # An unknown broker fails only at the first pull, with the flag already set.
    with pytest.raises(KeyError) as err:
        next(feed)
    assert err.value.args == ("Nope",)
    assert quote.is_quote is True
    with pytest.raises(StopIteration):
        next(feed)
    assert last.requests == [] and pub.count("+", "match") == 0


def test_snapshot_then_live(quote, last, pub):
    last.answer("m,TXF,100,1").answer("").answer("m,MXF").answer("one field").answer("m,TXO,5,6,")
    pub.on_subscribe("match", ("match", "l,TXF,101,2"), ("match", "l,MXF,7,8"))
    feed = quote.Describe("Simulator", "match", "TXF,MXF,2330,X,TXO")
    assert next(feed) == ["m", "TXF", "100", "1"]
    assert last.texts() == ["match_TXF"]  # one query at a time, as pulled
    assert next(feed) == ["m", "TXO", "5", "6", ""]
    assert last.texts() == ["match_TXF", "match_MXF", "match_2330", "match_X", "match_TXO"]
    assert next(feed) == ["l", "TXF", "101", "2"]
    assert next(feed) == ["l", "MXF", "7", "8"]
    assert quote.port == 17788 and quote.table == "match"
    assert quote.prod_list == ["TXF", "MXF", "2330", "X", "TXO"]
    assert quote.is_quote is True
    assert not quote.context.closed and not quote.zsocket.closed
    feed.close()
    assert quote.context.closed and quote.zsocket.closed
    assert pub.wait_for("-", "match")


@pytest.mark.parametrize("broker", ["Capital", "Capital_Future"])
def test_capital_brokers_share_a_port(quote, udp_peer, zmq_publisher, broker):
    last = udp_peer(17789 + 1000).answer("q,2330,1")
    pub = zmq_publisher(17789)
    pub.on_subscribe("match", ("match", "q,2330,2"))
    feed = quote.Describe(broker, "match", "2330")
    assert next(feed) == ["q", "2330", "1"] and next(feed) == ["q", "2330", "2"]
    assert quote.port == 17789 and last.texts() == ["match_2330"]


def test_live_filter(quote, last, pub):
    last.answer("").answer("")
    pub.on_subscribe(
        "match",
        ("match", "a,TXF"),  # two fields: not handed out
        ("match", "b,2317,1"),  # not wanted
        ("match", "c,MXF,1"),  # wanted is " MXF", with its blank
        ("matchX", "d,TXF,1"),  # prefix topic
        ("match", "e,TXF,,"),
        ("match", "成交,TXF,一"),
    )
    feed = quote.Describe("Simulator", "match", "TXF, MXF")
    assert next(feed) == ["d", "TXF", "1"]
    assert quote.prod_list == ["TXF", " MXF"]
    assert next(feed) == ["e", "TXF", "", ""]
    assert next(feed) == ["成交", "TXF", "一"]


@pytest.mark.parametrize(
    "message",
    [("match", "no comma"), ("match", b"x,TXF,\xff"), ("match", "x,TXF,1", "third"), ("match",)],
    ids=["no-comma", "invalid-utf8", "three-frames", "one-frame"],
)
def test_unreadable_message_ends_the_feed(quote, last, pub, message):
    last.answer("")
    # The unreadable message belongs to no wanted product: it ends the feed all the same.
    pub.on_subscribe("match", ("match", "a,TXF,1"), message, ("match", "b,TXF,2"))
    feed = quote.Describe("Simulator", "match", "TXF")
    assert next(feed) == ["a", "TXF", "1"]
    with pytest.raises(StopIteration):
        next(feed)
    assert quote.zsocket.closed and quote.context.closed
    assert quote.is_quote is True
    with pytest.raises(StopIteration):
        next(feed)


def test_end_before_the_first_pull_has_no_effect(quote, last, pub):
    last.answer("a,TXF,1")
    pub.on_subscribe("match", ("match", "b,TXF,2"))
    feed = quote.Describe("Simulator", "match", "TXF")
    quote.EndDescribe()
    assert next(feed) == ["a", "TXF", "1"] and next(feed) == ["b", "TXF", "2"]


def test_end_during_the_snapshot(quote, last, pub):
    last.answer("a,TXF,1").answer("b,MXF,2")
    feed = quote.Describe("Simulator", "match", "TXF,MXF")
    assert next(feed) == ["a", "TXF", "1"]
    quote.EndSubscribe()
    assert quote.is_quote is False
    assert list(feed) == [["b", "MXF", "2"]]
    # No live part: no socket, no subscription.
    assert "zsocket" not in vars(quote) and quote.context is None
    assert not pub.wait_for("+", "match", timeout=0.3)


def test_end_between_live_pulls(quote, last, pub):
    last.answer("")
    pub.on_subscribe("match", ("match", "a,TXF,1"), ("match", "b,TXF,2"))
    feed = quote.Describe("Simulator", "match", "TXF")
    assert next(feed) == ["a", "TXF", "1"]
    quote.EndDescribe()
    with pytest.raises(StopIteration):
        next(feed)
    assert quote.zsocket.closed and quote.context.closed


@pytest.mark.parametrize("end", ["EndDescribe", "EndSubscribe"])
def test_end_from_another_thread_releases_a_waiting_pull(quote, last, pub, end):
    last.answer("")
    before = thread_count()
    feed = quote.Describe("Simulator", "match", "TXF")
    timer = later(0.3, getattr(quote, end))
    start = time.monotonic()
    with pytest.raises(StopIteration):
        next(feed)
    assert 0.25 < time.monotonic() - start < 1.5
    timer.join()
    assert quote.zsocket.closed and quote.context.closed
    assert pub.wait_for("-", "match")
    assert wait_until(lambda: thread_count() == before)


def test_nothing_published_keeps_the_feed_waiting(quote, last, pub):
    last.answer("")
    feed = quote.Describe("Simulator", "match", "TXF")
    later(1.5, pub.send, "match", "a,TXF,1")
    start = time.monotonic()
    assert next(feed) == ["a", "TXF", "1"]
    assert time.monotonic() - start > 1.4


def test_ctrl_c_reaches_a_waiting_pull(quote, last, pub):
    last.answer("")
    feed = quote.Describe("Simulator", "match", "TXF")
    timer = interrupt_later(0.3)
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        next(feed)
    assert time.monotonic() - start < 1.5
    timer.join()
    assert quote.zsocket.closed and quote.context.closed
    with pytest.raises(StopIteration):
        next(feed)


@pytest.mark.parametrize("how", ["close", "discard"])
def test_closed_or_discarded_feed_releases_socket_and_context(quote, last, pub, how):
    last.answer("")
    before = thread_count()
    pub.on_subscribe("match", ("match", "a,TXF,1"))
    feed = quote.Describe("Simulator", "match", "TXF")
    assert next(feed) == ["a", "TXF", "1"]
    assert thread_count() > before
    if how == "close":
        feed.close()
        with pytest.raises(StopIteration):
            next(feed)
    else:
        del feed
    assert pub.wait_for("-", "match")
    assert quote.zsocket.closed and quote.context.closed
    assert wait_until(lambda: thread_count() == before)
    assert quote.is_quote is True


def test_feed_kept_on_its_object_is_collected(quote, last, pub):
    last.answer("")
    pub.on_subscribe("match", ("match", "a,TXF,1"))
    other = TSRQuote()
    other.feed = other.Describe("Simulator", "match", "TXF")
    assert next(other.feed) == ["a", "TXF", "1"]
    del other
    gc.collect()
    assert pub.wait_for("-", "match")


def test_close_before_the_first_pull(quote, last, pub):
    feed = quote.Describe("Simulator", "match", "TXF")
    feed.close()
    assert list(feed) == []
    assert last.requests == [] and vars(quote) == {"context": None}


def test_a_new_feed_is_not_ended_by_the_last_one(quote, last, pub):
    # A feed started right after another ended lives on past the old one's
    # one-second poll.
    last.answer("").answer("")
    pub.on_subscribe("match", ("match", "a,TXF,1"))
    first = quote.Describe("Simulator", "match", "TXF")
    assert next(first) == ["a", "TXF", "1"]
    quote.EndDescribe()
    assert list(first) == []
    pub.on_subscribe("match", ("match", "b,TXF,2"), delay=1.8)
    second = quote.Describe("Simulator", "match", "TXF")
    assert next(second) == ["b", "TXF", "2"]
    assert not quote.zsocket.closed
    second.close()


def test_wanted_products_are_read_from_the_object(quote, last, pub):
    last.answer("")
    pub.on_subscribe("match", ("match", "a,TXF,1"), ("match", "b,MXF,2"), ("match", "c,TXF,3"))
    feed = quote.Describe("Simulator", "match", "TXF")
    assert next(feed) == ["a", "TXF", "1"]
    quote.prod_list = {"MXF"}
    assert next(feed) == ["b", "MXF", "2"]


def test_pull_from_two_threads_is_refused(quote, last, pub):
    last.answer("")
    feed = quote.Describe("Simulator", "match", "TXF")
    errors = []

    def meddle():
        time.sleep(0.3)
        for action in (feed.close, lambda: next(feed)):
            try:
                action()
            except ValueError as e:
                errors.append(str(e))
        quote.EndDescribe()

    thread = threading.Thread(target=meddle)
    thread.start()
    assert list(feed) == []
    thread.join()
    assert errors == ["generator already executing"] * 2


def test_failed_live_setup_ends_quietly(quote):
    quote.port, quote.table, quote.prod_list, quote.is_quote = "no port", "match", ["TXF"], True
    assert list(quote.ReceiveMQ()) == []
    assert quote.zsocket.closed and quote.context.closed


def test_check_leaving_ends_only_the_feed_it_watches(quote, last, pub):
    last.answer("")
    feed = quote.Describe("Simulator", "match", "TXF")
    pub.on_subscribe("match", ("match", "a,TXF,1"))
    assert next(feed) == ["a", "TXF", "1"]
    watcher = threading.Thread(target=quote._TSRQuote__CheckLeaving)
    watcher.start()
    later(0.2, quote.EndDescribe)
    start = time.monotonic()
    assert list(feed) == []
    assert time.monotonic() - start < 1.5
    watcher.join(2)
    assert not watcher.is_alive()


SCRIPT = """
import sys
from quorvaninfo.Tessaro.TSRQuote import TSRQuote
quote = TSRQuote()
feed = quote.Describe("Simulator", "match", "TXF")
print(next(feed), flush=True)
if sys.argv[1] == "drop":
    del feed
"""


@pytest.mark.parametrize("how", ["keep", "drop"])
def test_script_with_an_unended_feed_exits(quote, last, pub, how):
    last.answer("")
    pub.on_subscribe("match", ("match", "a,TXF,1"))
    start = time.monotonic()
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(SCRIPT), how], capture_output=True, text=True,
                         timeout=20)
    assert (out.returncode, out.stdout) == (0, "['a', 'TXF', '1']\n"), out.stderr
    assert time.monotonic() - start < 10


def test_describe_last(quote, last):
    last.answer("match,TXFL1,100,1\n").answer("").answer("whole text").answer("x,TXFL1,,")
    assert quote.DescribeLast("Simulator", "match", "TXFL1") == ["match", "TXFL1", "100", "1\n"]
    assert quote.SubscribeLast("Simulator", "match", "TXFL1") == [""]
    assert quote.DescribeLast("Simulator", "match", "TXFL1") == ["whole text"]
    assert quote.DescribeLast(broker="Simulator", table="match", prod="TXFL1") == ["x", "TXFL1", "", ""]
    # Nothing cached: one request per call.
    assert last.texts() == ["match_TXFL1"] * 4


def test_describe_last_failures(quote, last, quick):
    with pytest.raises(KeyError):
        quote.DescribeLast("Nope", "match", "TXF")
    with pytest.raises(TypeError, match="can only concatenate str"):
        quote.DescribeLast("Simulator", "match", 2330)
    assert last.requests == []
    start = time.monotonic()
    with pytest.raises(TimeoutError):
        quote.DescribeLast("Simulator", "match", "TXF")
    assert 0.25 < time.monotonic() - start < 2
    last.answer(b"x,TXF,\xff")
    with pytest.raises(UnicodeDecodeError):
        quote.DescribeLast("Simulator", "match", "TXF")
    with pytest.raises(ConnectionRefusedError):
        quote.DescribeLast("Kgi", "match", "TXF")


def test_a_failing_snapshot_fails_the_pull(quote, last, pub, quick):
    feed = quote.Describe("Simulator", "match", "TXF")
    with pytest.raises(TimeoutError):
        next(feed)
    assert list(feed) == [] and "zsocket" not in vars(quote)


def test_last_quote_bound_setting(quote, last, monkeypatch):
    monkeypatch.setenv("QUORVANINFO_LAST_QUOTE_TIMEOUT", "soon")
    with pytest.raises(ValueError, match="QUORVANINFO_LAST_QUOTE_TIMEOUT"):
        quote.DescribeLast("Simulator", "match", "TXF")


def test_loaded_again_under_its_plain_name():
    import importlib.util

    spec = importlib.util.spec_from_file_location("TSRQuote", module.__file__)
    alone = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(alone)
    assert alone.__name__ == "TSRQuote" and alone.TSRQuote is not TSRQuote
    assert alone.broker_port == module.broker_port
    feed = object.__new__(alone.TSRQuote).Describe("Capital", "match", "2330")
    assert iter(feed) is feed and type(feed) is type(TSRQuote.Describe(object.__new__(TSRQuote), "a", "b", "c"))
    feed.close()
