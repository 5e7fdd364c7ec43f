import gc
import subprocess
import sys
import time

import pytest

from feedtools import interrupt_later, later, thread_count, wait_until
from quorvaninfo.Ravelin import RavelinQuote as module
from quorvaninfo.Ravelin.RavelinQuote import RavelinQuote



@pytest.fixture
def quote(running):
    running("Ravelin.exe")
    return RavelinQuote()


@pytest.fixture
def pub(zmq_publisher):
    return zmq_publisher(7788)


def test_import_prints_nothing():
    code = "import quorvaninfo.Ravelin.RavelinQuote"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30)
    assert (out.returncode, out.stdout, out.stderr) == (0, "", "")


def test_constructor_fails_with_the_commands_error(running, capsys):
    running("Tessaro.exe")
    with pytest.raises(subprocess.CalledProcessError) as err:
        RavelinQuote()
    assert (err.value.returncode, err.value.cmd) == (1, "tasklist | findstr Ravelin")
    assert capsys.readouterr().out == ""


def test_constructor_sets_no_field(quote):
    assert vars(quote) == {}


@pytest.mark.parametrize(
    "table, topic",
    [("match", "I020"), ("commission", "I030"), ("updn5", "I080"), ("I020", "I020"), ("Match", "Match"),
     ("tick", "tick")],
)
def test_topics(quote, pub, table, topic):
    pub.on_subscribe(topic, (topic, "a,TXF,1"))
    feed = quote.Describe(42, table, "TXF")
    assert (quote.port, quote.table, quote.prod_list) == (7788, topic, ["TXF"])
    assert next(feed) == ["a", "TXF", "1"]
    assert pub.events[0] == ("+", topic.encode())


def test_describe_sets_fields_and_opens_nothing_until_pulled(quote, pub):
    feed = quote.Subscribe("Nope", "match", "TXF,MXF")
    assert vars(quote) == {"port": 7788, "table": "I020", "prod_list": ["TXF", "MXF"]}
    assert iter(feed) is feed and callable(feed.close)
    assert not pub.wait_for("+", "I020", timeout=0.3)
    # The first pull sets the flag, after its socket is up: an End before it does nothing.
    quote.EndDescribe()
    pub.on_subscribe("I020", ("I020", "a,MXF,1"))
    assert next(feed) == ["a", "MXF", "1"]
    assert quote.is_quote is True


def test_filter_and_skipped_messages(quote, pub):
    pub.on_subscribe(
        "I020",
        ("I020", "a,TXF"),  # two fields: handed out
        ("I020", "no comma"),
        ("I020", b"b,TXF,\xff"),
        ("I020", "c,TXF,1", "third"),
        ("I020",),
        ("I020", "d,2330,1"),
        ("I020X", "e,TXF,1"),
        ("I020", "成交,TXF,一"),
    )
    feed = quote.Describe("", "match", "TXF")
    assert next(feed) == ["a", "TXF"]
    assert next(feed) == ["e", "TXF", "1"]
    assert next(feed) == ["成交", "TXF", "一"]


def test_end_between_pulls(quote, pub):
    pub.on_subscribe("I020", ("I020", "a,TXF,1"), ("I020", "b,TXF,2"))
    feed = quote.Describe("", "match", "TXF")
    assert next(feed) == ["a", "TXF", "1"]
    quote.EndSubscribe()
    assert list(feed) == []
    assert pub.wait_for("-", "I020")


def test_end_from_another_thread_takes_effect_while_waiting(quote, pub):
    before = thread_count()
    feed = quote.Describe("", "match", "TXF")
    timer = later(0.3, quote.EndDescribe)
    start = time.monotonic()
    assert list(feed) == []
    assert 0.25 < time.monotonic() - start < 1.5
    timer.join()
    assert pub.wait_for("-", "I020")
    assert wait_until(lambda: thread_count() == before)


def test_ctrl_c_passes(quote, pub):
    feed = quote.Describe("", "match", "TXF")
    timer = interrupt_later(0.3)
    with pytest.raises(KeyboardInterrupt):
        next(feed)
    timer.join()
    assert pub.wait_for("-", "I020")
    assert list(feed) == []


@pytest.mark.parametrize("how", ["close", "discard"])
def test_closed_or_discarded_feed_ends(quote, pub, how):
    before = thread_count()
    pub.on_subscribe("I020", ("I020", "a,TXF,1"), ("I020", "b,TXF,2"))
    feed = quote.Describe("", "match", "TXF")
    assert next(feed) == ["a", "TXF", "1"]
    if how == "close":
        feed.close()
        assert list(feed) == []
    else:
        del feed
    assert pub.wait_for("-", "I020")
    assert wait_until(lambda: thread_count() == before)
    assert quote.is_quote is True


def test_feed_kept_on_its_object_is_collected(quote, pub):
    pub.on_subscribe("I020", ("I020", "a,TXF,1"))
    other = RavelinQuote()
    other.feed = other.Describe("", "match", "TXF")
    assert next(other.feed) == ["a", "TXF", "1"]
    del other
    gc.collect()
    assert pub.wait_for("-", "I020")


def test_failed_setup_reaches_the_caller(quote):
    quote.Describe("", "match", "TXF")
    quote.port = "no port"
    with pytest.raises(OSError):
        next(quote.ReceiveMQ())
    quote.port, quote.table = 7788, b"I020"
    with pytest.raises(TypeError):
        next(quote.ReceiveMQ())
    assert "is_quote" not in vars(quote)


@pytest.mark.parametrize("method", ["DescribeLast", "SubscribeLast"])
def test_describe_last_returns_the_first_wanted_record(quote, pub, method):
    before = thread_count()
    pub.on_subscribe("I080", ("I080", "a,2330,1"), ("I080", "b,TXF"), ("I080", "c,TXF,2"))
    assert getattr(quote, method)("Nope", "updn5", "TXF") == ["b", "TXF"]
    assert quote.is_quote is False and quote.table == "I080"
    assert pub.wait_for("-", "I080")
    assert wait_until(lambda: thread_count() == before)


def test_describe_last_ends_other_feeds_of_the_object(quote, pub):
    pub.on_subscribe("I020", ("I020", "a,TXF,1"), ("I020", "b,TXF,2"))
    feed = quote.Describe("", "match", "TXF")
    assert next(feed) == ["a", "TXF", "1"]
    pub.on_subscribe("I030", ("I030", "c,TXF,1"))
    assert quote.DescribeLast("", "commission", "TXF") == ["c", "TXF", "1"]
    assert list(feed) == []


def test_describe_last_has_a_bound(quote, pub, quick):
    start = time.monotonic()
    with pytest.raises(TimeoutError):
        quote.DescribeLast("", "match", "TXF")
    assert 0.25 < time.monotonic() - start < 2
    assert pub.wait_for("-", "I020")


def test_loaded_again_under_its_plain_name():
    import importlib.util

    spec = importlib.util.spec_from_file_location("RavelinQuote", module.__file__)
    alone = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(alone)
    assert alone.__name__ == "RavelinQuote" and alone.RavelinQuote is not RavelinQuote
    feed = object.__new__(alone.RavelinQuote).Describe("", "match", "2330")
    assert iter(feed) is feed
    feed.close()
