"""Trade recording: insert_to_client_db and insert_to_server_db."""

import os

import pytest

from conftest import rows

EXAMPLE = ["MXFK7", "2017-11-15", "09:00:00", "10648", "B", "1", "2017-11-15", "09:00:45", "10653", "0", "100",
           "A002_tovi"]
KEYS = ["item", "odate", "otime", "oprice", "bors", "number", "cdate", "ctime", "cprice", "tax", "fee", "pid"]
USAGE = ("ex: insert_to_server_db('MXFK7','2017-11-15','09:00:00','10648','B','1','2017-11-15','09:00:45','10653', "
         "'0','100','A002_tovi')")


def trade(**changes):
    values = dict(zip(KEYS, EXAMPLE))
    values.update(changes)
    return [values[k] for k in KEYS]


def test_client_db_needs_a_login(pdb, tmp_path, capsys):
    path = tmp_path / "t.db"
    assert pdb.insert_to_client_db(*EXAMPLE, str(path)) == -3
    assert capsys.readouterr().out == "請先登入\n"
    assert not path.exists() and pdb.db_path == ""


def test_client_db_after_login(pdb, logged_in, tmp_path, capsys):
    first, second = str(tmp_path / "1.db"), str(tmp_path / "2.db")
    assert pdb.insert_to_client_db(*EXAMPLE, first) == 1
    assert pdb.db_path == first
    assert rows(first) == [(1, "MXFK7", "2017-11-15", "09:00:00", 10648, "B", 1, "2017-11-15", "09:00:45", 10653,
                            None, 0, 100, "A002_tovi", "trader")]
    # A second new path gets a table, the row still goes where db_path points.
    assert pdb.insert_to_client_db(*trade(pid="it's quoted", fee=""), second) == 1
    assert rows(second) == [] and pdb.db_path == first
    assert rows(first)[1][0] == 2 and rows(first)[1][12:14] == ("", "it's quoted")
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("index", [0, 3, 5, 11])
@pytest.mark.parametrize("value", [10648, None, b"MXFK7", "\udc80"])
def test_client_db_refuses_values_that_are_not_text(pdb, tmp_path, index, value):
    pdb._account = "trader"
    path = str(tmp_path / "t.db")
    values = list(EXAMPLE)
    values[index] = value
    assert pdb.insert_to_client_db(*values, path) == -1
    assert rows(path) == []


def test_client_db_paths(pdb, tmp_path, monkeypatch):
    pdb._account = "trader"
    assert pdb.insert_to_client_db(*EXAMPLE, str(tmp_path)) == -2  # a folder
    assert pdb.insert_to_client_db(*EXAMPLE, str(tmp_path / "no" / "t.db")) == -2
    assert pdb.db_path == ""
    monkeypatch.chdir(tmp_path)
    # The empty path: a table in one temporary database, the row in another.
    assert pdb.insert_to_client_db(*EXAMPLE, "") == -1
    assert pdb.db_path == "" and os.listdir(tmp_path) == []
    junk = tmp_path / "junk.db"
    junk.write_bytes(b"x" * 200)
    assert pdb.insert_to_client_db(*EXAMPLE, str(junk)) == -1
    assert pdb.db_path == str(junk) and junk.read_bytes() == b"x" * 200


def test_client_db_looks_its_helpers_up_when_called(pdb, tmp_path, monkeypatch):
    pdb._account = "trader"
    seen = []
    monkeypatch.setattr(pdb, "isfile", lambda p: seen.append(("isfile", p)) or False)
    monkeypatch.setattr(pdb, "create_db", lambda p: seen.append(("create_db", p)) or 0)
    assert pdb.insert_to_client_db(*EXAMPLE, "somewhere") == -2
    assert seen == [("isfile", "somewhere"), ("create_db", "somewhere")]


def test_server_db_queues_the_values_unchanged(pdb, capsys):
    assert pdb.insert_to_server_db(*EXAMPLE) == 1
    pdb._account = "trader"
    numbers = trade(oprice=10648.5, number=1, tax=0, fee=100)
    assert pdb.insert_to_server_db(*numbers) == 1
    assert capsys.readouterr().out == ""
    first, second = pdb.sql_group
    assert list(first) == KEYS + ["id"] and list(first.values()) == EXAMPLE + [""]
    assert list(second.values()) == numbers + ["trader"] and second["oprice"] == 10648.5
    assert type(first) is dict


def bad(code, line):
    return code, line + "\n" + USAGE + "\n"


@pytest.mark.parametrize(
    "changes, code, out",
    [
        ({"otime": "09:00:00", "ctime": "09:00:00"}, 1, ""),
        ({"ctime": "08:59:59"}, -2, "結束時間小於開始時間\n"),
        ({"cdate": "2017-11-14", "ctime": "23:59:59"}, -2, "結束時間小於開始時間\n"),
        ({"odate": "2017/11/15"}, *bad(-1, "時間格式有誤")),
        ({"otime": "9:00"}, *bad(-1, "時間格式有誤")),
        ({"cdate": "2017-02-30"}, *bad(-1, "時間格式有誤")),
        ({"ctime": "24:00:00"}, *bad(-1, "時間格式有誤")),
        ({"ctime": "09:00:60"}, *bad(-1, "時間格式有誤")),
        ({"odate": 20171115}, *bad(-1, "時間格式有誤")),
        ({"odate": "17-11-15"}, *bad(-1, "時間格式有誤")),
        ({"otime": "9:0:0", "ctime": "9:0:1"}, 1, ""),
        ({"odate": "2017-11-15 ", "otime": " 09:00:00"}, 1, ""),  # strptime reads a run of blanks
        ({"odate": "２０１７-11-15"}, 1, ""),  # and any decimal digits
        ({"oprice": "10648.5", "cprice": " -1e3 "}, 1, ""),
        ({"oprice": "abc"}, *bad(-3, "價格錯誤")),
        ({"cprice": ""}, *bad(-3, "價格錯誤")),
        ({"cprice": None}, *bad(-3, "價格錯誤")),
        ({"number": "1.0"}, *bad(-4, "數量錯誤")),
        ({"number": " +2 "}, 1, ""),
        ({"number": 1.5}, 1, ""),  # int() of a number passes
        ({"tax": ""}, *bad(-5, "稅金或手續費錯誤")),
        ({"fee": "1e2"}, *bad(-5, "稅金或手續費錯誤")),
        ({"bors": "b"}, *bad(-6, "買賣錯誤")),
        ({"bors": "BS"}, *bad(-6, "買賣錯誤")),
        ({"bors": "S"}, 1, ""),
        # Only the first failing check, in the order dates, prices, quantity, tax and fee, side.
        ({"odate": "x", "oprice": "x", "bors": "x"}, *bad(-1, "時間格式有誤")),
        ({"oprice": "x", "number": "x", "tax": "x", "bors": "x"}, *bad(-3, "價格錯誤")),
        ({"number": "x", "fee": "x", "bors": "x"}, *bad(-4, "數量錯誤")),
        ({"fee": "x", "bors": "x"}, *bad(-5, "稅金或手續費錯誤")),
    ],
)
def test_server_db_checks(pdb, capsys, changes, code, out):
    assert pdb.insert_to_server_db(*trade(**changes)) == code
    assert capsys.readouterr().out == out
    assert len(pdb.sql_group) == (1 if code == 1 else 0)


def test_server_db_reads_dates_through_the_module_datetime(pdb, monkeypatch, capsys):
    class Refusing:
        @staticmethod
        def strptime(text, fmt):
            raise ValueError("refused")

    monkeypatch.setattr(pdb, "datetime", Refusing)
    assert pdb.insert_to_server_db(*EXAMPLE) == -1
    assert capsys.readouterr().out.startswith("時間格式有誤\n")


def test_server_db_appends_to_the_current_queue(pdb, monkeypatch):
    queue = []
    monkeypatch.setattr(pdb, "sql_group", queue)
    pdb.insert_to_server_db(*EXAMPLE)
    pdb.insert_to_server_db(*EXAMPLE)
    assert len(queue) == 2 and queue[0] is not queue[1]
