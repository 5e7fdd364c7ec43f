"""provex_db against the strategy-test service: login, _check, the request
error map by phase, the upload and its queue, and ticks by day."""

import hashlib
import urllib.parse

import pytest

from peers.strategy import LOGIN, TICK, UPLOAD
from peers.web import Reply

DIGEST = hashlib.sha512("secret".encode()).hexdigest()
EXAMPLE = ["MXFK7", "2017-11-15", "09:00:00", "10648", "B", "1", "2017-11-15", "09:00:45", "10653", "0", "100",
           "A002_tovi"]


@pytest.fixture
def few_syn_retries():
    """The system's own connect time-out shortened to about 3 seconds (one SYN retry)."""
    knob = "/proc/sys/net/ipv4/tcp_syn_retries"
    try:
        with open(knob) as f:
            saved = f.read()
        with open(knob, "w") as f:
            f.write("1")
    except OSError:
        pytest.skip("the SYN retry count cannot be set here")
    try:
        yield
    finally:
        with open(knob, "w") as f:
            f.write(saved)


class TestLogin:
    @pytest.mark.parametrize(
        "reply, code, line",
        [
            (" 7\n", 1, "登入成功"),
            ("0", 1, "登入成功"),
            ("+12", 1, "登入成功"),
            ("-3", -3, "密碼錯誤"),
            ("-1", -2, "帳號錯誤"),
            ("-2", -2, "帳號錯誤"),
            ("-30", -2, "帳號錯誤"),
            ("abc", -4, "invalid literal for int() with base 10: 'abc'"),
            ("", -4, "invalid literal for int() with base 10: ''"),
            (b"\xff1", -4, "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"),
            (Reply(500, "1"), -6, "HTTP Error 500: Internal Server Error"),
            (Reply(404, "1"), -6, "HTTP Error 404: Not Found"),
            (Reply(close=True), -4, "Remote end closed connection without response"),
            (Reply(body="12345", cut=2), -4, "IncompleteRead(2 bytes read, 3 more expected)"),
        ],
    )
    def test_reply_table(self, pdb, strategy, capsys, reply, code, line):
        strategy.reply(LOGIN, reply)
        assert pdb.login("trader", "secret", strategy.host) == code
        assert capsys.readouterr().out == line + "\n"
        # The state is the last login's, whatever the answer.
        assert (pdb._host, pdb._account, pdb._pwd) == (strategy.host, "trader", DIGEST)

    def test_request_carries_the_digest_only(self, pdb, strategy):
        strategy.reply(LOGIN, "1")
        pdb.login("trader", "pass word&=", strategy.host)
        (req,) = strategy.requests
        assert req.method == "POST" and req.path == LOGIN
        assert req.headers["Content-Type"] == "application/x-www-form-urlencoded"
        digest = hashlib.sha512("pass word&=".encode()).hexdigest()
        assert req.body == b"account=trader&pwd=" + digest.encode()
        assert b"pass" not in req.body.replace(digest.encode(), b"")

    def test_empty_password_is_hashed(self, pdb, strategy):
        strategy.reply(LOGIN, "1")
        pdb.login("", "", strategy.host)
        assert strategy.requests[0].form == {"account": "", "pwd": hashlib.sha512(b"").hexdigest()}

    def test_password_that_is_not_text_fails_at_the_digest(self, pdb, strategy):
        with pytest.raises(AttributeError, match="encode"):
            pdb.login("trader", 1234, strategy.host)
        assert (pdb._host, pdb._account, pdb._pwd) == (strategy.host, "trader", "")
        assert strategy.requests == []

    @pytest.mark.parametrize(
        "host, code, line",
        [
            ("127.0.0.1:1", -6, "<urlopen error [Errno 111] Connection refused>"),
            ("no-such-host.invalid", -1, "host名錯誤"),
            ("", -6, "<urlopen error no host given>"),
        ],
    )
    def test_error_map_before_sending(self, pdb, capsys, host, code, line):
        assert pdb.login("trader", "secret", host) == code
        assert capsys.readouterr().out == line + "\n"
        assert pdb._host == host  # only a connect time-out forgets it

    @pytest.mark.parametrize(
        "suffix, part, found",
        [("/x\x00y", "'/x\\x00y/provex/login.php'", "'\\x00'"), ("\r\nX-A: 1", "'localhost:{port}\\r\\nX-A: 1'", "'\\r'"),
         (" x", "'localhost:{port} x'", "' '"), ("/\x7f", "'/\\x7f/provex/login.php'", "'\\x7f'")],
    )
    def test_control_characters_in_the_url_send_nothing(self, pdb, strategy, capsys, suffix, part, found):
        # A NUL used to cut the URL short and send the login elsewhere on the host.
        strategy.reply(LOGIN, "0", always=True)
        assert pdb.login("trader", "secret", strategy.host + suffix) == -6
        part = part.format(port=strategy.host.rsplit(":", 1)[1])
        assert capsys.readouterr().out == f"URL can't contain control characters. {part} (found at least {found})\n"
        assert strategy.requests == []

    def test_connect_time_out_forgets_the_host(self, pdb, hung_host, capsys):
        assert pdb.login("trader", "secret", hung_host) == -5
        assert capsys.readouterr().out == "連線逾時\n"
        assert (pdb._host, pdb._account, pdb._pwd) == ("", "trader", DIGEST)
        assert pdb._check() == -4
        assert capsys.readouterr().out == ""

    def test_system_connect_time_out_is_a_time_out(self, pdb, hung_host, capsys, few_syn_retries):
        # The system gives up on the connection (ETIMEDOUT) before our 5-second bound.
        assert pdb.login("trader", "secret", hung_host) == -5
        assert capsys.readouterr().out == "連線逾時\n"
        assert pdb._host == ""

    def test_waiting_for_the_reply_times_out(self, pdb, strategy, capsys):
        strategy.reply(LOGIN, Reply(body="1", delay=8))
        assert pdb.login("trader", "secret", strategy.host) == -4
        assert capsys.readouterr().out == "timed out\n"
        assert pdb._host == strategy.host


class TestCheck:
    def test_without_login_sends_nothing(self, pdb, capsys):
        assert pdb._check() == -4
        assert capsys.readouterr().out == ""

    @pytest.mark.parametrize("reply, result", [("5\n", 5), ("-3", -3), (" 0 ", 0), ("12345678901234567890", 12345678901234567890)])
    def test_passes_the_service_number_on(self, pdb, logged_in, capsys, reply, result):
        logged_in.reply(LOGIN, reply)
        assert pdb._check() == result
        assert capsys.readouterr().out == ""
        assert logged_in.requests[0].form == {"account": "trader", "pwd": hashlib.sha512(b"secret").hexdigest()}

    def test_reports_failures_by_the_map(self, pdb, logged_in, capsys):
        logged_in.reply(LOGIN, "x", Reply(503, ""))
        assert pdb._check() == -4
        assert pdb._check() == -6
        assert capsys.readouterr().out == "invalid literal for int() with base 10: 'x'\nHTTP Error 503: Service Unavailable\n"
        pdb._host = "127.0.0.1:1"
        assert pdb._check() == -6 and pdb._host == "127.0.0.1:1"


def upload_fields(req):
    return urllib.parse.parse_qsl(req.body.decode(), keep_blank_values=True)


class TestUpload:
    @pytest.mark.parametrize(
        "reply, code, line",
        [
            ("1", 1, "上傳成功"),
            (" 1\r\n", 1, "上傳成功"),
            ("100", 100, "上傳失敗"),
            ("101", 101, "資料庫連線錯誤"),
            ("102\n", 102, "資料庫執行錯誤"),
            ("-1", 103, "伺服器執行錯誤"),
            ("", 103, "伺服器執行錯誤"),
            ("1,", 103, "伺服器執行錯誤"),
            (Reply(500, "1"), -6, "HTTP Error 500: Internal Server Error"),
            (b"\xfe", -4, "'utf-8' codec can't decode byte 0xfe in position 0: invalid start byte"),
        ],
    )
    def test_reply_table(self, pdb, strategy, capsys, reply, code, line):
        strategy.reply(UPLOAD, reply)
        url = f"http://{strategy.host}{UPLOAD}"
        assert pdb._upload({"item": "a b", "n": 3}, url) == code
        assert capsys.readouterr().out == line + "\n"
        assert strategy.requests[0].body == b"item=a+b&n=3"

    def test_connect_time_out(self, pdb, hung_host, capsys):
        pdb._host = hung_host
        assert pdb._upload({"a": "1"}, f"http://{hung_host}{UPLOAD}") == -5
        assert capsys.readouterr().out == "連線逾時\n"
        assert pdb._host == hung_host


class TestCommit:
    def test_needs_a_login_first(self, pdb, strategy, capsys):
        assert pdb.insert_to_server_db(*EXAMPLE) == 1
        assert pdb.commit() == -4
        assert capsys.readouterr().out == "請先登入\n"
        assert len(pdb.sql_group) == 1 and strategy.requests == []
        pdb.sql_group = []
        assert pdb.commit() == -4

    def test_rejected_login_is_passed_on(self, pdb, logged_in, capsys):
        logged_in.reply(LOGIN, "-3")
        pdb.insert_to_server_db(*EXAMPLE)
        assert pdb.commit() == -3
        assert capsys.readouterr().out == "請先登入\n"
        assert logged_in.paths() == [LOGIN] and len(pdb.sql_group) == 1

    def test_empty_queue(self, pdb, logged_in, capsys):
        assert pdb.commit() == 0
        assert capsys.readouterr().out == "未輸入帳務\n"
        assert logged_in.paths() == [LOGIN]

    def test_one_trade(self, pdb, logged_in, capsys):
        logged_in.reply(UPLOAD, "1")
        pdb.insert_to_server_db(*EXAMPLE)
        queue = pdb.sql_group
        assert pdb.commit() == 1
        assert capsys.readouterr().out == "上傳成功\n"
        assert logged_in.paths() == [LOGIN, UPLOAD]
        keys = ["item", "odate", "otime", "oprice", "bors", "number", "cdate", "ctime", "cprice", "tax", "fee", "pid",
                "id"]
        assert upload_fields(logged_in.requests[1]) == list(zip(keys, EXAMPLE + ["trader"]))
        assert pdb.sql_group == [] and pdb.sql_group is not queue  # a new list

    @pytest.mark.parametrize(
        "pids, sent",
        [
            (["P1", "P2"], "P1,P2"),
            (["", "X", ""], ",X,"),  # every trade keeps its place
            (["X", "", "Y"], "X,,Y"),
            (["", ""], ","),
        ],
    )
    def test_fields_join_every_value(self, pdb, logged_in, pids, sent):
        logged_in.reply(UPLOAD, "1")
        for pid in pids:
            values = list(EXAMPLE)
            values[11] = pid
            pdb.insert_to_server_db(*values)
        pdb.commit()
        fields = dict(upload_fields(logged_in.requests[1]))
        assert fields["pid"] == sent
        assert fields["item"] == ",".join(["MXFK7"] * len(pids))

    def test_values_travel_as_their_text(self, pdb, logged_in):
        logged_in.reply(UPLOAD, "1", "1")
        values = list(EXAMPLE)
        values[3], values[5], values[9] = 10648.5, 1, 0
        pdb.insert_to_server_db(*values)
        assert pdb.commit() == 1
        fields = dict(upload_fields(logged_in.requests[1]))
        assert (fields["oprice"], fields["number"], fields["tax"]) == ("10648.5", "1", "0")
        pdb.insert_to_server_db(*EXAMPLE)
        assert pdb.commit() == 1  # a later commit is not held up by the number

    @pytest.mark.parametrize(
        "reply, code, kept",
        [
            ("1", 1, False),
            ("100", 100, True),
            ("101", 101, True),
            ("102", 102, True),
            ("what", 103, False),  # the service may have stored them
            (Reply(500, ""), -6, True),
            (Reply(close=True), -4, False),
        ],
    )
    def test_queue_is_kept_when_nothing_was_stored(self, pdb, logged_in, capsys, reply, code, kept):
        logged_in.reply(UPLOAD, reply)
        pdb.insert_to_server_db(*EXAMPLE)
        queue = pdb.sql_group
        assert pdb.commit() == code
        assert (pdb.sql_group is queue and len(queue) == 1) if kept else pdb.sql_group == []
        assert logged_in.paths().count(UPLOAD) == 1

    def test_unresolved_host_keeps_the_queue(self, pdb, logged_in, capsys, monkeypatch):
        pdb.insert_to_server_db(*EXAMPLE)
        monkeypatch.setattr(pdb, "_check", lambda: 0)
        pdb._host = "no-such-host.invalid"
        assert pdb.commit() == -1
        assert capsys.readouterr().out == "host名錯誤\n"
        assert len(pdb.sql_group) == 1

    @pytest.mark.parametrize(
        "results, calls, kept",
        [
            ([-5, -5, -5], 3, True),
            ([-5, 1], 2, False),
            ([-5, -5, 100], 3, True),
            ([-6], 1, True),
            ([-4], 1, False),
        ],
    )
    def test_retries_on_connect_time_outs_only(self, pdb, logged_in, monkeypatch, results, calls, kept):
        seen = []

        def fake(post_fields, url):
            seen.append((dict(post_fields), url))
            return results[len(seen) - 1]

        monkeypatch.setattr(pdb, "_upload", fake)
        pdb.insert_to_server_db(*EXAMPLE)
        assert pdb.commit() == results[calls - 1]
        assert len(seen) == calls and len(pdb.sql_group) == (1 if kept else 0)
        assert seen[0][1] == f"http://{logged_in.host}{UPLOAD}" and seen[0][0]["pid"] == "A002_tovi"

    def test_time_out_then_success_over_the_wire(self, pdb, logged_in, capsys, hung_host, monkeypatch):
        real = pdb._upload
        urls = iter([f"http://{hung_host}{UPLOAD}", f"http://{logged_in.host}{UPLOAD}"])
        monkeypatch.setattr(pdb, "_upload", lambda fields, url: real(fields, next(urls)))
        logged_in.reply(UPLOAD, "1")
        pdb.insert_to_server_db(*EXAMPLE)
        assert pdb.commit() == 1
        assert capsys.readouterr().out == "連線逾時\n上傳成功\n"


class TestGettick:
    def test_nothing_runs_until_the_first_item(self, pdb, logged_in, capsys):
        ticks = pdb.gettick(logged_in.host, "k", "20200101", "20200101", "T", "TXF")
        assert type(ticks).__name__ == "generator"
        assert logged_in.requests == [] and capsys.readouterr().out == ""

    def test_without_login(self, pdb, capsys):
        assert list(pdb.gettick("127.0.0.1:1", "k", "20200101", "20200101", "T", "TXF")) == [-4]
        assert capsys.readouterr().out == "please login first\n"

    def test_rejected_login_check(self, pdb, logged_in, capsys):
        logged_in.reply(LOGIN, "-7")
        assert list(pdb.gettick(logged_in.host, "k", "20200101", "20200101", "T", "TXF")) == [-7]
        assert capsys.readouterr().out == "please login first\n"

    def test_one_request_per_day_drawn(self, pdb, logged_in):
        logged_in.ticks({"20200130": "a,b,c\nd,e,f", "20200131": "g", "20200201": "h"})
        ticks = pdb.gettick(logged_in.host, "Future", "20200130", "20200201", "I020", "TXF")
        assert next(ticks) == "20200130,b,c"
        assert [r.form.get("date") for r in logged_in.requests] == [None, "20200130"]
        assert next(ticks) == "20200130,e,f"
        assert len(logged_in.requests) == 2  # the next day waits for the next item
        assert list(ticks) == ["20200131,", "20200201,"]
        tick_requests = logged_in.requests_for(TICK)
        assert [r.fields for r in tick_requests] == [
            [("kind", "Future"), ("date", d), ("table", "I020"), ("product", "TXF")]
            for d in ("20200130", "20200131", "20200201")
        ]

    @pytest.mark.parametrize(
        "table, reply, items",
        [
            ("I020", "a,b,c", ["D,b,c"]),
            ("I030", "a,b,c", ["D,a,b,c"]),
            ("i020", "a,b,c", ["D,a,b,c"]),
            ("I030", "a\n", ["D,a", "D,"]),
            ("I030", "", ["D,"]),
            ("I030", "-2", []),
            ("I030", "-2\n", ["D,"]),
            ("I030", "x\n-2\ny", ["D,x", "D,y"]),
            ("I030", "-2\r\nx\r\n", ["D,-2\r", "D,x\r", "D,"]),
            ("I020", "-2\r\nx,y\r\n", ["D,", "D,y\r", "D,"]),
            ("I030", " a ,b ", ["D, a ,b "]),
            ("I030", "價,格", ["D,價,格"]),
        ],
    )
    def test_row_forms(self, pdb, logged_in, table, reply, items):
        logged_in.ticks({"20200101": reply})
        got = list(pdb.gettick(logged_in.host, "k", "20200101", "20200101", table, "p"))
        assert got == [i.replace("D", "20200101", 1) for i in items]

    def test_range_rule(self, pdb, logged_in, capsys):
        logged_in.ticks({}, missing=Reply(body="r"))
        got = list(pdb.gettick(logged_in.host, "k", "20200220", "20200311", "T", "p"))
        assert len(got) == 21 and got[0] == "20200220,r" and got[-1] == "20200311,r"
        assert "20200229,r" in got
        for sdate, edate in [("20200220", "20200312"), ("20200220", "20200219")]:
            logged_in.requests.clear()
            assert list(pdb.gettick(logged_in.host, "k", sdate, edate, "T", "p")) == [-2]
            assert logged_in.paths() == [LOGIN]
        assert capsys.readouterr().out == "日期範圍不得超過20天\n" * 2

    @pytest.mark.parametrize(
        "sdate, error",
        [
            ("2020-01-01", "time data '2020-01-01' does not match format '%Y%m%d'"),
            ("20200230", "day is out of range for month"),
            (20200101, "strptime() argument 1 must be str, not int"),
        ],
    )
    def test_bad_day(self, pdb, logged_in, capsys, sdate, error):
        assert list(pdb.gettick(logged_in.host, "k", sdate, "20200102", "T", "p")) == [-1]
        assert capsys.readouterr().out == error + "\n時間格式錯誤\n"
        assert logged_in.paths() == [LOGIN]

    def test_failure_on_the_third_day(self, pdb, logged_in, capsys):
        logged_in.ticks({"20200101": "a", "20200102": "b", "20200103": Reply(502, "")})
        got = list(pdb.gettick(logged_in.host, "k", "20200101", "20200105", "T", "p"))
        assert got == ["20200101,a", "20200102,b", -1]
        assert capsys.readouterr().out == "HTTP Error 502: Bad Gateway\n時間格式錯誤\n"
        assert len(logged_in.requests_for(TICK)) == 3

    @pytest.mark.parametrize(
        "host, reply, error",
        [
            ("127.0.0.1:1", None, "<urlopen error [Errno 111] Connection refused>"),
            ("no-such-host.invalid", None, "<urlopen error [Errno -2] Name or service not known>"),
            (None, b"\xff", "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"),
        ],
    )
    def test_request_failures(self, pdb, logged_in, capsys, host, reply, error):
        logged_in.ticks({"20200101": reply})
        got = list(pdb.gettick(host or logged_in.host, "k", "20200101", "20200101", "T", "p"))
        assert got == [-1]
        assert capsys.readouterr().out == error + "\n時間格式錯誤\n"

    def test_bounded_wait(self, pdb, logged_in, capsys, quick):
        logged_in.ticks({"20200101": Reply(body="late", delay=5)})
        assert list(pdb.gettick(logged_in.host, "k", "20200101", "20200101", "T", "p")) == [-1]
        assert capsys.readouterr().out == "timed out\n時間格式錯誤\n"

    def test_host_that_is_not_text_raises_after_the_check(self, pdb, logged_in):
        ticks = pdb.gettick(7, "k", "bad", "bad", "T", "p")
        with pytest.raises(TypeError, match='can only concatenate str'):
            next(ticks)
        assert logged_in.paths() == [LOGIN]
        assert list(ticks) == []

    def test_login_check_goes_to_the_login_host(self, pdb, logged_in, strategy, web_peer):
        other = web_peer(tls=False)
        other.reply(TICK, "z")
        assert list(pdb.gettick(other.host, "k", "20200101", "20200101", "T", "p")) == ["20200101,z"]
        assert logged_in.paths() == [LOGIN] and other.paths() == [TICK]
