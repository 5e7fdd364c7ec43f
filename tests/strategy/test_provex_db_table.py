"""provex_db's module, its table Razizi, create_db, set_db_path and insert."""

import os
import sqlite3
import subprocess
import sys
import threading

import pytest

from conftest import connect, rows, schema

COLUMNS = [
    ("SerialNumber", "INTEGER", "NOT NULL PRIMARY KEY AUTOINCREMENT"),
    ("ITEM", "VARCHAR(20)", "NULL DEFAULT NULL"),
    ("ODate", "DATE", "NULL DEFAULT NULL"),
    ("OTime", "TEXT", "NULL DEFAULT NULL"),
    ("OPrice", "INT", "NULL DEFAULT NULL"),
    ("BorS", "CHAR", "NULL DEFAULT NULL"),
    ("Number", "INT", "NULL DEFAULT NULL"),
    ("CDate", "DATE", "NULL DEFAULT NULL"),
    ("CTime", "TEXT", "NULL DEFAULT NULL"),
    ("CPrice", "INT", "NULL DEFAULT NULL"),
    ("Comment", "VARCHAR(50)", "NULL DEFAULT NULL"),
    ("Tax", "INT", "NULL DEFAULT NULL"),
    ("Fee", "INT", "NULL DEFAULT NULL"),
    ("PID", "VARCHAR(20)", "NULL DEFAULT NULL"),
    ("ID", "VARCHAR(20)", "NULL DEFAULT NULL"),
]

def test_upload_queue_starts_as_an_empty_list(pdb):
    assert pdb.sql_group == [] and type(pdb.sql_group) is list


def test_import_fails_without_dateutil(tmp_path):
    blocker = tmp_path / "dateutil"
    blocker.mkdir()
    (blocker / "__init__.py").write_text("raise ModuleNotFoundError(\"No module named 'dateutil'\", name='dateutil')\n")
    code = "from quorvaninfo.Provex import provex_db"
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": str(tmp_path)})
    assert run.returncode == 1
    assert run.stderr.strip().splitlines()[-1] == "ModuleNotFoundError: No module named 'dateutil'"


def test_create_db_layout_and_affinities(pdb, tmp_path):
    path = str(tmp_path / "t.db")
    assert pdb.create_db(path) == 1
    lines = ["            " + " ".join(c) for c in COLUMNS]
    assert schema(path) == "CREATE TABLE Razizi (\n" + ",\n".join(lines) + "\n        )"
    with connect(path) as conn:
        info = conn.execute("PRAGMA table_info(Razizi)").fetchall()
        assert [(r[1], r[2]) for r in info] == [(c[0], c[1]) for c in COLUMNS]
        conn.execute("INSERT INTO Razizi (ITEM, ODate, OTime, OPrice, Number, CPrice) "
                     "VALUES ('1', '2017-11-15', '0930', '10648', '1', '10653.5')")
        kinds = conn.execute("SELECT typeof(ITEM), typeof(ODate), typeof(OTime), typeof(OPrice), typeof(Number), "
                             "typeof(CPrice) FROM Razizi").fetchone()
    # VARCHAR and TEXT keep text; DATE (numeric) and INT store numbers.
    assert kinds == ("text", "text", "text", "integer", "integer", "real")
    assert pdb.db_path == ""


def test_create_db_cases(pdb, tmp_path):
    path = str(tmp_path / "t.db")
    assert pdb.create_db(path) == 1
    with connect(path) as conn:
        conn.execute("INSERT INTO Razizi (ITEM) VALUES ('kept')")
    assert pdb.create_db(path) == -1
    assert rows(path)[0][1] == "kept"

    other = tmp_path / "other.db"
    with connect(other) as conn:
        conn.execute("CREATE TABLE t (x)")
    assert pdb.create_db(str(other)) == 1 and schema(other).startswith("CREATE TABLE Razizi (\n")

    missing = tmp_path / "no" / "t.db"
    assert pdb.create_db(str(missing)) == -1 and not missing.parent.exists()

    junk = tmp_path / "junk.db"
    junk.write_bytes(b"not a database at all, no header" * 10)
    assert pdb.create_db(str(junk)) == -1
    assert pdb.create_db(str(tmp_path)) == -1  # a folder


@pytest.mark.parametrize("path", ["", 12, None])
def test_create_db_odd_paths(pdb, tmp_path, monkeypatch, path):
    monkeypatch.chdir(tmp_path)
    assert pdb.create_db(path) == (1 if path == "" else -1)
    assert os.listdir(tmp_path) == []


def test_create_db_takes_path_objects_and_no_uri(pdb, tmp_path, monkeypatch):
    assert pdb.create_db(tmp_path / "p.db") == 1
    monkeypatch.chdir(tmp_path)
    assert pdb.create_db("file:u.db?mode=ro") == 1
    assert sorted(os.listdir(tmp_path)) == ["file:u.db?mode=ro", "p.db"]


@pytest.fixture
def table(pdb, tmp_path):
    path = str(tmp_path / "t.db")
    assert pdb.create_db(path) == 1
    pdb.set_db_path(path)
    return path


def test_insert_runs_one_statement_and_commits(pdb, table):
    assert pdb.insert("INSERT INTO Razizi (SerialNumber, ITEM) VALUES (NULL, 'a')") == 1
    assert pdb.insert("insert into Razizi (ITEM) values ('b');  -- the second") == 1
    assert pdb.insert("DELETE FROM Razizi WHERE ITEM = 'b'") == 1
    assert pdb.insert("INSERT INTO Razizi (ITEM) VALUES ('c')") == 1
    assert [(r[0], r[1]) for r in rows(table)] == [(1, "a"), (3, "c")]  # a key is never given twice
    assert pdb.insert("SELECT * FROM Razizi") == 1


@pytest.mark.parametrize(
    "cmd",
    [
        "INSERT INTO Razizi (ITEM) VALUES ('x'); INSERT INTO Razizi (ITEM) VALUES ('y')",
        "INSERT INTO Razizi (ITEM) VALUES ('x');;",
        "INSERT INTO Razizi (ITEM) VALUES ('x'); DROP TABLE Razizi",
        "INSERT INTO Razizi (ITEM) VALUES ('x')\0DROP TABLE Razizi",
        "INSERT INTO Nothing (ITEM) VALUES ('x')",
        "INSERT INTO Razizi (ITEM, Fee) VALUES ('x')",
        "INSERT INTO Razizi (SerialNumber) VALUES ('text key')",
        "not sql",
        b"INSERT INTO Razizi (ITEM) VALUES ('x')",
        42,
        "INSERT INTO Razizi (ITEM) VALUES ('\ud800')",
    ],
)
def test_insert_refuses(pdb, table, cmd):
    assert pdb.insert(cmd) == -1
    assert rows(table) == []
    assert schema(table)


def test_insert_without_db_path_uses_a_temporary_database(pdb, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert pdb.insert("INSERT INTO Razizi (ITEM) VALUES ('x')") == -1
    assert pdb.insert("CREATE TABLE t (x)") == 1
    assert os.listdir(tmp_path) == []


def test_insert_follows_db_path(pdb, tmp_path):
    first, second = str(tmp_path / "1.db"), str(tmp_path / "2.db")
    pdb.create_db(first)
    pdb.set_db_path(first)
    pdb.create_db(second)  # leaves db_path alone
    assert pdb.db_path == first
    assert pdb.insert("INSERT INTO Razizi (ITEM) VALUES ('x')") == 1
    assert len(rows(first)) == 1 and rows(second) == []
    missing = tmp_path / "missing.db"
    assert pdb.set_db_path(str(missing)) is None and not missing.exists()
    assert pdb.db_path == str(missing)
    assert pdb.insert("INSERT INTO Razizi (ITEM) VALUES ('x')") == -1
    pdb.db_path = 3.5  # unchecked by set_db_path; insert fails, it does not raise
    assert pdb.insert("CREATE TABLE t (x)") == -1


def test_insert_waits_for_a_locked_file(pdb, table):
    holder = sqlite3.connect(table, isolation_level=None, check_same_thread=False)
    holder.execute("BEGIN EXCLUSIVE")
    released = threading.Timer(0.3, lambda: holder.execute("COMMIT"))
    released.start()
    try:
        assert pdb.insert("INSERT INTO Razizi (ITEM) VALUES ('after the lock')") == 1
    finally:
        released.join()
        holder.close()
    assert rows(table)[0][1] == "after the lock"


def test_ctrl_c_ends_the_wait_for_a_locked_file(pdb, table):
    import _thread

    holder = sqlite3.connect(table, isolation_level=None, check_same_thread=False)
    holder.execute("BEGIN EXCLUSIVE")
    interrupt = threading.Timer(0.3, _thread.interrupt_main)
    interrupt.start()
    try:
        with pytest.raises(KeyboardInterrupt):  # the catch-all lets it through
            pdb.insert("INSERT INTO Razizi (ITEM) VALUES ('never')")
    finally:
        interrupt.join()
        holder.execute("COMMIT")
        holder.close()
    assert rows(table) == []
