"""GetCandle, GetIndicator and MarketSnapshot: the session check before each
query, endpoints, the form, and how each reply is split."""

import dataclasses
import inspect
import urllib.error

import pytest

from peers.web import Reply
from quorvaninfo.Tessaro import MarketSnapshot, TSRGetCandle

CANDLE_LOGIN = "/assets/api/zedra/tsr_candle_login.php"
SNAPSHOT_LOGIN = "/assets/api/zedra/tsr_login.php"
NO_SESSION = "請先登入或開啟Tessaro\n"
CANDLE = "/assets/download/getCandle.php"
INDICATOR = "/assets/download/getIndicator.php"
SNAPSHOT = "/assets/api/zedra/marketinfo/marketsnapshot.php"


@dataclasses.dataclass
class Query:
    """One query under the contract that all three share."""

    name: str
    module: object  # the module whose login state and session check it uses
    login: str  # that module's login path
    path: str
    call: object  # module -> what the query hands back (a generator is drawn by ask())
    reply: str
    result: object  # what it makes of `reply`
    no_session: object  # what it gives without a session
    refused_prints: str  # what a refused login of the stored account prints

    @property
    def other(self):
        return MarketSnapshot if self.module is TSRGetCandle else TSRGetCandle


QUERIES = [
    Query("GetCandle", TSRGetCandle, CANDLE_LOGIN, CANDLE, lambda m: m.GetCandle(1, "p", "t", "d"),
          "x", ["x"], "0", NO_SESSION),
    Query("GetIndicator", TSRGetCandle, CANDLE_LOGIN, INDICATOR, lambda m: m.GetIndicator(1, "p", "t", "d", "D", "SMA"),
          "x", ["x"], ["0"], NO_SESSION),
    # Its session check prints before "-1" only: a refused stored account prints nothing.
    Query("MarketSnapshot", MarketSnapshot, SNAPSHOT_LOGIN, SNAPSHOT, lambda m: m.MarketSnapshot("t", "a"),
          "x", [["x"]], "0", ""),
]


def ask(query):
    """The query's answer; a generator's items as a list."""
    result = query.call(query.module)
    return list(result) if inspect.isgenerator(result) else result


def paths(web):
    return [r.path for r in web.requests]


@pytest.fixture(params=QUERIES, ids=lambda q: q.name)
def query(request, tsr):
    """Each query, both modules' login state empty."""
    return request.param


def store_account(query, web):
    """An account stored in the query's module that the service accepts at every session check."""
    query.module._email, query.module._passwd = "u@x.tw", "pw"
    web.reply(query.login, "1", always=True)


class TestSessionCheckBeforeEachQuery:
    def test_no_session(self, query, web, capsys):
        result = query.call(query.module)
        if inspect.isgenerator(result):
            # nothing runs before the first item is asked for
            assert capsys.readouterr().out == "" and web.requests == []
            result = list(result)
        assert result == query.no_session
        assert capsys.readouterr().out == NO_SESSION
        assert web.requests == []

    def test_refused_stored_account_is_no_session(self, query, web, capsys):
        query.module._email, query.module._passwd = "u", "bad"
        web.reply(query.login, "2")
        assert ask(query) == query.no_session
        assert capsys.readouterr().out == query.refused_prints
        assert paths(web) == [query.login]

    def test_login_again_before_each_query(self, query, web):
        store_account(query, web)
        web.reply(query.path, query.reply, query.reply, query.reply)
        for _ in range(3):
            assert ask(query) == query.result
        assert paths(web) == [query.login, query.path] * 3

    def test_only_its_own_modules_account_counts(self, query, web):
        query.other._email, query.other._passwd = "u", "p"
        assert ask(query) == query.no_session
        assert web.requests == []

    def test_session_check_looked_up_at_each_call(self, query, web, monkeypatch):
        web.reply(query.path, query.reply)
        monkeypatch.setattr(query.module, "GetStatus", lambda: "1")
        assert ask(query) == query.result
        monkeypatch.setattr(query.module, "GetStatus", lambda: 1)  # not the text "1"
        assert ask(query) == query.no_session
        assert paths(web) == [query.path]

    @pytest.mark.parametrize(
        "reply, error",
        [(Reply(500), urllib.error.HTTPError), (Reply(404), urllib.error.HTTPError), (b"\xfe", UnicodeDecodeError)],
        ids=["500", "404", "not-utf8"],
    )
    def test_request_errors_pass(self, query, web, reply, error):
        store_account(query, web)
        web.reply(query.path, reply)
        items = None
        with pytest.raises(error):
            result = query.call(query.module)
            if inspect.isgenerator(result):
                items = result
                next(items)
        if items is not None:
            assert list(items) == []  # the error finished it


@pytest.fixture
def logged_in(tsr, web):
    """A stored account that the web service accepts on every session check."""
    tsr._email, tsr._passwd = "u@x.tw", "pw"
    web.reply(CANDLE_LOGIN, "1", always=True)
    return tsr


def queries(web, path):
    return [r for r in web.requests if r.path == path]


class TestGetCandle:
    @pytest.mark.parametrize("ktype,path", [("D", "/assets/download/getCandle.php"), ("M", "/assets/download/getCandlem.php")])
    def test_endpoint_and_form(self, logged_in, web, ktype, path):
        web.reply(path, "a,b\nc,d\n\n")
        assert logged_in.GetCandle(10, "2330", "1", 0, ktype) == ["a,b", "c,d"]
        assert [r.path for r in web.requests] == [CANDLE_LOGIN, path]
        assert web.requests[1].fields == [("numbers", "10"), ("product", "2330"), ("type", "1"), ("day_night", "0")]

    def test_default_ktype_and_keywords(self, logged_in, web):
        web.reply("/assets/download/getCandle.php", "x")
        assert logged_in.GetCandle(numbers=1, product="p", type="t", day_night="d") == ["x"]

    @pytest.mark.parametrize(
        "reply,lines",
        [("", [""]), ("\n\na\r\nb\r\n\n", ["a\r", "b\r"]), ("a\n\nb", ["a", "", "b"]), (" a \n", [" a "])],
    )
    def test_reply_lines(self, logged_in, web, reply, lines):
        web.reply("/assets/download/getCandle.php", reply)
        assert logged_in.GetCandle(1, "p", "t", "d") == lines

    @pytest.mark.parametrize("ktype", ["d", "W", 1, None])
    def test_other_ktype_is_an_invalid_address(self, logged_in, web, ktype):
        with pytest.raises(ValueError, match="unknown url type: ''"):
            logged_in.GetCandle(1, "p", "t", "d", ktype)
        assert [r.path for r in web.requests] == [CANDLE_LOGIN]


class TestGetIndicator:
    def test_calling_it_runs_nothing(self, logged_in, web, capsys):
        it = logged_in.GetIndicator(1, "p", "t", "d", "X", 5, 6, 7, 8)  # bad ktype, non-text settings
        assert inspect.isgenerator(it)
        assert web.requests == [] and capsys.readouterr().out == ""
        with pytest.raises(TypeError):
            next(it)
        with pytest.raises(StopIteration):
            next(it)

    @pytest.mark.parametrize(
        "params,field",
        [
            (("SMA", "5", "", ""), "SMA,5"),
            (("", "", "", ""), ""),
            (("MACD", "12", "", "9"), "MACD,12,,9"),
            (("KD", "9", "3", "3"), "KD,9,3,3"),
            ((",KD,", "", "", ""), "KD"),
        ],
    )
    def test_spar_field(self, logged_in, web, params, field):
        web.reply(INDICATOR, "")
        list(logged_in.GetIndicator(1, "p", "t", "d", "D", *params))
        assert queries(web, INDICATOR)[0].fields == [
            ("numbers", "1"), ("product", "p"), ("type", "t"), ("day_night", "d"), ("spar", field)]

    @pytest.mark.parametrize("ktype,path", [("D", INDICATOR), ("M", "/assets/download/getIndicatorm.php")])
    def test_endpoint(self, logged_in, web, ktype, path):
        web.reply(path, "1")
        assert list(logged_in.GetIndicator(1, "p", "t", "d", ktype, "SMA")) == ["1"]

    @pytest.mark.parametrize(
        "spar,reply,items",
        [
            ("KD", "[[1, 2],[3,4]]", [["1", " 2"], ["3", "4"]]),
            ("KD", " [[1,2],[3,4],] \n", [["1", "2"], ["3", "4"], [""]]),
            ("KD", "", [[""]]),
            ("MACD", "[1,2,3]\n[4,5,6]\n", [["1,2,3"], ["4,5,6"]]),
            ("BBANDS", "[a]\n [b] ", [["a"], ["b"]]),
            ("BBANDS", "", [[""]]),
            ("SMA", " ,1,2,3, ", ["1,2,3"]),
            ("WMA", "x", ["x"]),
            ("EMA", "", [""]),
            ("RSI", "\n50\n", ["50"]),
            ("kd", "[[1,2]]", []),
            ("", "anything", []),
        ],
    )
    def test_families(self, logged_in, web, spar, reply, items):
        web.reply(INDICATOR, reply)
        assert list(logged_in.GetIndicator(1, "p", "t", "d", "D", spar)) == items
        assert len(queries(web, INDICATOR)) == 1  # the request is made even for no family

    def test_family_of_a_str_subclass(self, logged_in, web):
        class Name(str):
            pass

        web.reply(INDICATOR, "[1,2]")
        assert list(logged_in.GetIndicator(1, "p", "t", "d", "D", Name("KD"))) == [["1", "2"]]

    def test_order_session_then_spar_then_address(self, logged_in, web):
        it = logged_in.GetIndicator(1, "p", "t", "d", "bad", "SMA", 5)
        with pytest.raises(TypeError, match="can only concatenate str"):
            next(it)
        assert [r.path for r in web.requests] == [CANDLE_LOGIN]
        with pytest.raises(ValueError, match="unknown url type"):
            next(logged_in.GetIndicator(1, "p", "t", "d", "bad", "SMA"))


class TestMarketSnapshot:
    @pytest.fixture
    def ms(self, snapshot, web):
        snapshot._email, snapshot._passwd = "m@x.tw", "pm"
        web.reply(SNAPSHOT_LOGIN, "1", always=True)
        return snapshot

    @pytest.mark.parametrize(
        "reply,rows",
        [
            ("", [[""]]),
            ("a,b\r\nc,d\r\n", [["a", "b\r"], ["c", "d\r"]]),
            ("\n\na, b\n\nc\n\n", [["a", " b"], [""], ["c"]]),
            ("-1", [["-1"]]),
        ],
    )
    def test_rows(self, ms, web, reply, rows):
        web.reply(SNAPSHOT, reply)
        assert ms.MarketSnapshot("t", "a1") == rows

    def test_form_and_defaults(self, ms, web):
        web.reply(SNAPSHOT, "x", "y")
        ms.MarketSnapshot("tbl", 1)
        ms.MarketSnapshot(table="tbl", arg1="1", arg2="2", arg3=3)
        forms = [r.fields for r in queries(web, SNAPSHOT)]
        assert forms == [
            [("table", "tbl"), ("arg1", "1"), ("arg2", ""), ("arg3", "")],
            [("table", "tbl"), ("arg1", "1"), ("arg2", "2"), ("arg3", "3")],
        ]
        assert "email" not in forms[0][0]
        assert [r.path for r in web.requests] == [SNAPSHOT_LOGIN, SNAPSHOT] * 2
