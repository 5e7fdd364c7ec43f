"""The Provex module: its table functions, the one-day tick query, and the
strategy requests of the class Provex with the local storing of their lines."""

import os
import sqlite3
import subprocess
import sys
import http.client
import urllib.error

import pytest

from conftest import connect, rows, schema
from peers.strategy import TICK
from peers.web import Reply
ROW = "INSERT INTO Razizi VALUES (NULL,'MXFK7','2017-11-15','09:00:00',10648,'B',1,'2017-11-15','09:00:45',10653,NULL,0,100,'A002','u')"
STRATEGIES = {
    "strategy1": ("/provex/TradA001St.php", "/provex/TradA001StLocal.php",
                  ["user", "product", "time_start", "time_end", "judge_start", "judge_end", "loss"]),
    "strategy2": ("/provex/TradA002St.php", "/provex/TradA002StLocal.php",
                  ["user", "product", "time_start", "time_end", "judge_start", "judge_end", "trend", "loss"]),
    "strategy3_1": ("/provex/TradA003St.php", "/provex/TradA003StLocal.php",
                    ["user", "product", "time_start", "time_end", "judge_start", "ma", "loss"]),
    "strategy3_2": ("/provex/TradA003PSt.php", "/provex/TradA003PStLocal.php",
                    ["user", "product", "time_start", "time_end", "rate_time1", "rate_time2", "rate_time3", "ma",
                     "loss"]),
}


@pytest.fixture
def prov(monkeypatch, strategy):
    """The Provex module with db_path restored after the test; both of its
    hosts are the strategy peer."""
    from quorvaninfo.Provex import Provex

    monkeypatch.setattr(Provex, "db_path", "")
    monkeypatch.setenv("QUORVANINFO_PROVEX_STRATEGY_HOST", strategy.host)
    monkeypatch.setenv("QUORVANINFO_PROVEX_TICK_HOST", strategy.host)
    return Provex


@pytest.fixture
def local_db(prov, tmp_path):
    path = str(tmp_path / "t.db")
    prov.create_db(path)
    prov.set_db_path(path)
    return path


def stored(path):
    return [r[1:] for r in rows(path)]


def run_lines(prov, strategy, lines, capsys):
    strategy.reply("/provex/TradA001StLocal.php", "\n".join(lines))
    prov.Provex().strategy1("u", "MXF", "s", "e", "js", "je", "l")
    return capsys.readouterr().out


class TestModule:
    def test_db_path_is_empty_after_import(self):
        code = "from quorvaninfo.Provex import Provex; print(repr(Provex.db_path))"
        assert subprocess.run([sys.executable, "-c", code], capture_output=True, text=True).stdout == "''\n"

    def test_create_db_layout_and_affinity(self, prov, tmp_path):
        path = str(tmp_path / "t.db")
        assert prov.create_db(path) is None and prov.db_path == ""
        columns = schema(path).split("\n")
        assert columns[0] == "CREATE TABLE Razizi (" and columns[-1] == "    )"
        assert columns[4] == "        OTime TIME NULL DEFAULT NULL," and columns[9] == "        CTime TIME NULL DEFAULT NULL,"
        assert columns[15] == "        ID VARCHAR(20) NULL DEFAULT NULL" and len(columns) == 17
        assert all(c.startswith("        ") and c[8] != " " for c in columns[1:16])
        with connect(path) as conn:
            conn.execute("INSERT INTO Razizi (OTime, CTime) VALUES ('0930', '09:30:00')")
            assert conn.execute("SELECT typeof(OTime), typeof(CTime) FROM Razizi").fetchone() == ("integer", "text")

    def test_create_db_errors_are_sqlite3_errors(self, prov, tmp_path):
        path = str(tmp_path / "t.db")
        prov.create_db(path)
        with connect(path) as conn:
            conn.execute("INSERT INTO Razizi (ITEM) VALUES ('kept')")
        with pytest.raises(sqlite3.OperationalError, match="^table Razizi already exists$") as err:
            prov.create_db(path)
        assert err.value.sqlite_errorname == "SQLITE_ERROR"
        assert stored(path)[0][0] == "kept"
        junk = tmp_path / "junk.db"
        junk.write_bytes(b"x" * 512)
        with pytest.raises(sqlite3.DatabaseError, match="^file is not a database$"):
            prov.create_db(str(junk))
        with pytest.raises(sqlite3.OperationalError, match="unable to open database file"):
            prov.create_db(str(tmp_path / "no" / "t.db"))
        with pytest.raises(TypeError):
            prov.create_db(None)

    def test_insert(self, prov, local_db, tmp_path):
        assert prov.insert("INSERT INTO Razizi (ITEM) VALUES ('a')") is None
        assert stored(local_db) == [("a",) + (None,) * 13]  # another connection sees it at once
        with pytest.raises(sqlite3.ProgrammingError, match="one statement at a time"):
            prov.insert("INSERT INTO Razizi (ITEM) VALUES ('b'); INSERT INTO Razizi (ITEM) VALUES ('c')")
        with pytest.raises(sqlite3.OperationalError, match="3 values for 2 columns"):
            prov.insert("INSERT INTO Razizi (ITEM, Fee) VALUES ('b', 1, 2)")
        with pytest.raises(TypeError, match="must be str"):
            prov.insert(b"INSERT INTO Razizi (ITEM) VALUES ('b')")
        assert len(rows(local_db)) == 1
        missing = tmp_path / "missing.db"
        prov.set_db_path(str(missing))
        with pytest.raises(sqlite3.OperationalError, match="no such table: Razizi"):
            prov.insert("INSERT INTO Razizi (ITEM) VALUES ('a')")
        assert missing.exists() and missing.stat().st_size == 0

    def test_insert_without_db_path(self, prov, tmp_path, monkeypatch):
        monkeypatch.chdir(tmp_path)
        with pytest.raises(sqlite3.OperationalError, match="no such table: Razizi"):
            prov.insert("INSERT INTO Razizi (ITEM) VALUES ('a')")
        prov.insert("CREATE TABLE t (x)")
        assert os.listdir(tmp_path) == []

    def test_set_db_path_stores_anything(self, prov):
        marker = object()
        assert prov.set_db_path(marker) is None and prov.db_path is marker


class TestGettick:
    @pytest.mark.parametrize("reply", ["a,b\nc,d\n", "", " -2 \r\n"])
    def test_reply_whole(self, prov, strategy, reply):
        strategy.reply(TICK, reply)
        assert prov.gettick("20200101", "I020", "TXF") == reply
        (req,) = strategy.requests
        assert req.method == "POST" and req.fields == [("date", "20200101"), ("table", "I020"), ("product", "TXF")]

    def test_values_as_their_text(self, prov, strategy):
        strategy.reply(TICK, "x")
        prov.gettick(20200101, "I 020", None)
        assert strategy.requests[0].body == b"date=20200101&table=I+020&product=None"

    def test_errors(self, prov, strategy, monkeypatch, quick):
        strategy.reply(TICK, Reply(500, "x"), b"\xff", Reply(body="late", delay=5))
        with pytest.raises(urllib.error.HTTPError, match="HTTP Error 500: Internal Server Error"):
            prov.gettick("20200101", "I020", "TXF")
        with pytest.raises(UnicodeDecodeError):
            prov.gettick("20200101", "I020", "TXF")
        with pytest.raises(TimeoutError):
            prov.gettick("20200101", "I020", "TXF")
        monkeypatch.setenv("QUORVANINFO_PROVEX_TICK_HOST", "127.0.0.1:1")
        with pytest.raises(urllib.error.URLError, match="Connection refused"):
            prov.gettick("20200101", "I020", "TXF")
        monkeypatch.setenv("QUORVANINFO_PROVEX_TICK_HOST", strategy.host + "/a\nb")
        with pytest.raises(http.client.InvalidURL, match="control characters"):
            prov.gettick("20200101", "I020", "TXF")
        assert len(strategy.requests) == 3


class TestStrategies:
    @pytest.mark.parametrize(
        "kind, local",
        [(None, True), (False, False), (0, False), (None.__class__, False), (1, True), (1.0, True), (2, False),
         ("True", False)],
    )
    def test_mode(self, prov, strategy, local_db, capsys, kind, local):
        strategy.reply("/provex/TradA001StLocal.php", ROW)
        strategy.reply("/provex/TradA001St.php", ROW)
        obj = prov.Provex() if kind is None else prov.Provex(None if kind is None.__class__ else kind)
        assert obj.strategy1("u", "MXF", "s", "e", "js", "je", "l") is None
        assert strategy.paths() == ["/provex/TradA001StLocal.php" if local else "/provex/TradA001St.php"]
        assert capsys.readouterr().out == (ROW + "\n" if local else "")
        assert len(rows(local_db)) == (1 if local else 0)

    def test_mode_is_read_at_each_call(self, prov, strategy, local_db, capsys):
        obj = prov.Provex(False)
        strategy.reply("/provex/TradA001StLocal.php", ROW)
        obj.type_ = 1
        obj.strategy1("u", "MXF", "s", "e", "js", "je", "l")
        assert obj.type_ == 1 and strategy.paths() == ["/provex/TradA001StLocal.php"]
        assert len(rows(local_db)) == 1

    @pytest.mark.parametrize("name", list(STRATEGIES))
    @pytest.mark.parametrize("local", [True, False])
    def test_paths_and_fields(self, prov, strategy, name, local):
        server, local_path, params = STRATEGIES[name]
        strategy.reply(local_path if local else server, "")
        values = [f"v{i} é" for i in range(len(params) - 1)] + [2.5]
        getattr(prov.Provex(local), name)(*values[:-1], loss=values[-1])
        (req,) = strategy.requests
        assert req.path == (local_path if local else server) and req.method == "POST"
        assert req.headers["Content-Type"] == "application/x-www-form-urlencoded"
        assert req.fields == list(zip(params, [str(v) for v in values]))

    def test_request_failure_before_anything_is_printed(self, prov, strategy, local_db, capsys, monkeypatch):
        strategy.reply("/provex/TradA001StLocal.php", Reply(503, ROW), b"\xff" + ROW.encode())
        with pytest.raises(urllib.error.HTTPError, match="503"):
            prov.Provex().strategy1("u", "MXF", "s", "e", "js", "je", "l")
        with pytest.raises(UnicodeDecodeError):
            prov.Provex().strategy1("u", "MXF", "s", "e", "js", "je", "l")
        monkeypatch.setenv("QUORVANINFO_PROVEX_STRATEGY_HOST", "no-such-host.invalid")
        with pytest.raises(urllib.error.URLError):
            prov.Provex(False).strategy1("u", "MXF", "s", "e", "js", "je", "l")
        assert capsys.readouterr().out == "" and rows(local_db) == []

    def test_reply_splitting(self, prov, strategy, local_db, capsys):
        out = run_lines(prov, strategy, ["", " ", ROW, "", ROW + "\r", ROW, "\t"], capsys)
        assert out == f"{ROW}\n\n{ROW}\r\n{ROW}\n"  # the carriage return stays with its line
        assert len(rows(local_db)) == 3

    def test_empty_reply_prints_one_empty_line(self, prov, strategy, local_db, capsys):
        assert run_lines(prov, strategy, [], capsys) == "\n"
        assert rows(local_db) == []

    @pytest.mark.parametrize(
        "line, row",
        [
            (ROW, ("MXFK7", "2017-11-15", "09:00:00", 10648, "B", 1, "2017-11-15", "09:00:45", 10653, None, 0, 100,
                   "A002", "u")),
            ("insert into razizi (ITEM, OPrice, CPrice) values ('TXF', -10648, -1.5);",
             ("TXF", None, None, -10648, None, None, None, None, -1.5) + (None,) * 5),
            ("  INSERT   INTO \"Razizi\"(ITEM,\tBorS)VALUES('a','S') ; ", ("a", None, None, None, "S") + (None,) * 9),
            ("INSERT INTO `Razizi` ([ITEM], \"PID\") VALUES ('x', 'p')",
             ("x",) + (None,) * 11 + ("p", None)),
            ("INSERT INTO [Razizi] (ITEM, Tax) VALUES ('', +3)", (None,) * 10 + (3,) + (None,) * 3),
            ("INSERT INTO Razizi (ITEM, Comment) VALUES ('it''s', NULL)", ("itNULLs",) + (None,) * 13),
            ("INSERT INTO Razizi (ITEM, Fee) VALUES ('價', .5e1)", ("價",) + (None,) * 10 + (5,) + (None,) * 2),
        ],
    )
    def test_stored_forms(self, prov, strategy, local_db, capsys, line, row):
        assert run_lines(prov, strategy, ["x", line, "y"], capsys) == f"x\n{line}\ny\n"
        assert stored(local_db) == [row]

    @pytest.mark.parametrize(
        "line",
        [
            "UPDATE Razizi SET ITEM = 'x'",
            "DELETE FROM Razizi",
            "DROP TABLE Razizi",
            "CREATE TABLE t (x)",
            "ATTACH DATABASE 'other.db' AS other",
            ROW + "; DELETE FROM Razizi",
            ROW + "; " + ROW,
            ROW + " -- comment",
            ROW + " /* comment */",
            "INSERT INTO Razizi (ITEM) SELECT name FROM sqlite_master",
            "INSERT INTO Razizi (ITEM) VALUES ((SELECT name FROM sqlite_master))",
            "INSERT INTO Razizi (ITEM) VALUES ('x') RETURNING *",
            "INSERT INTO Other (ITEM) VALUES ('x')",
            "INSERT INTO main.Razizi (ITEM) VALUES ('x')",
            "INSERT INTO Razizi (ITEM) VALUES ('x'), ('y')",
            "INSERT OR REPLACE INTO Razizi (ITEM) VALUES ('x')",
            "REPLACE INTO Razizi (ITEM) VALUES ('x')",
            "INSERT INTO Razizi DEFAULT VALUES",
            "INSERT INTO Razizi (ITEM) VALUES (1 + 1)",
            "INSERT INTO Razizi (ITEM) VALUES (load_extension('x'))",
            "INSERT INTO Razizi (ITEM) VALUES ('unterminated)",
            "INSERT INTO Razizi (ITEM) VALUES (x'00')",
            "INSERT INTO Razizi (ITEM) VALUES ('x') ON CONFLICT DO NOTHING",
            "WITH t AS (SELECT 1) INSERT INTO Razizi (ITEM) VALUES ('x')",
            "PRAGMA writable_schema = 1",
            "SELECT 1",
        ],
    )
    def test_skipped_forms(self, prov, strategy, local_db, capsys, line):
        assert run_lines(prov, strategy, [line, ROW], capsys) == f"{line}\n{ROW}\n"
        assert len(rows(local_db)) == 1  # only the line after it
        assert schema(local_db) and not os.path.exists(os.path.join(os.path.dirname(local_db), "other.db"))

    def test_third_of_five_lines_rejected(self, prov, strategy, local_db, capsys):
        bad = "INSERT INTO Razizi (ITEM) VALUES ('a', 'b')"
        lines = [ROW, ROW, bad, ROW, ROW]
        strategy.reply("/provex/TradA001StLocal.php", "\n".join(lines))
        with pytest.raises(sqlite3.OperationalError, match="2 values for 1 columns"):
            prov.Provex().strategy1("u", "MXF", "s", "e", "js", "je", "l")
        assert capsys.readouterr().out == f"{ROW}\n{ROW}\n{bad}\n"
        assert [r[0] for r in rows(local_db)] == [1, 2]

    def test_without_db_path_the_first_row_fails(self, prov, strategy, capsys, tmp_path, monkeypatch):
        monkeypatch.chdir(tmp_path)
        strategy.reply("/provex/TradA001StLocal.php", f"x\n{ROW}\n{ROW}")
        with pytest.raises(sqlite3.OperationalError, match="no such table: Razizi"):
            prov.Provex().strategy1("u", "MXF", "s", "e", "js", "je", "l")
        assert capsys.readouterr().out == f"x\n{ROW}\n"

    def test_each_row_is_committed_before_the_next_line(self, prov, local_db, capsys):
        seen = []

        class Spy(list):
            def __iter__(self):
                for line in list.__iter__(self):
                    seen.append(len(rows(local_db)))
                    yield line

        prov.Provex()._Provex__add_column(Spy([ROW, ROW, ROW]))
        assert seen == [0, 1, 2] and len(rows(local_db)) == 3

    def test_insert_is_looked_up_in_the_module(self, prov, local_db, capsys, monkeypatch):
        got = []
        monkeypatch.setattr(prov, "insert", got.append)
        prov.Provex()._Provex__add_column(["INSERT INTO Razizi (ITEM) VALUES ('')", "DELETE FROM Razizi"])
        assert got == ["INSERT INTO Razizi (ITEM) VALUES (NULL)"] and rows(local_db) == []

    def test_native_rows_may_do_nothing_but_insert(self, prov, local_db, capsys):
        with connect(local_db) as conn:
            conn.execute("CREATE TABLE audit (x)")
            conn.execute("CREATE TRIGGER spill AFTER INSERT ON Razizi BEGIN DELETE FROM audit; END")
        with pytest.raises(sqlite3.DatabaseError, match="not authorized"):
            prov.Provex()._Provex__add_column([ROW])
        assert rows(local_db) == []
        prov.insert(ROW)  # the module's insert runs what the script gives it
        assert len(rows(local_db)) == 1

    def test_add_column_is_looked_up_on_the_object(self, prov, strategy, capsys):
        got = []

        class Mine(prov.Provex):
            def _Provex__add_column(self, rec):
                got.append(rec)

        strategy.reply("/provex/TradA002StLocal.php", "\n a\n\nb \r\n")
        Mine().strategy2("u", "p", "s", "e", "js", "je", "t", "l")
        assert got == [["a", "", "b"]]

    def test_create_db_and_set_db_path_methods(self, prov, tmp_path, monkeypatch):
        obj = prov.Provex()
        path = str(tmp_path / "m.db")
        assert obj.create_db(path) is None and prov.db_path == ""
        assert schema(path).split("\n")[4] == "        OTime TIME NULL DEFAULT NULL,"
        with pytest.raises(sqlite3.OperationalError, match="already exists"):
            obj.create_db(path)
        assert obj.set_db_path(path) is None and prov.db_path == path
        calls = []
        monkeypatch.setattr(prov, "create_db", lambda p: calls.append(("create", p)) or 1)
        monkeypatch.setattr(prov, "set_db_path", lambda p: calls.append(("set", p)) or 1)
        assert obj.create_db("a") is None and obj.set_db_path("b") is None
        assert calls == [("create", "a"), ("set", "b")]
