import contextlib
import sqlite3

import pytest

from peers.strategy import LOGIN


@pytest.fixture
def pdb(monkeypatch):
    """provex_db with its module state as at import, restored after the test."""
    from quorvaninfo.Provex import provex_db

    for name in ("db_path", "_host", "_account", "_pwd"):
        monkeypatch.setattr(provex_db, name, "")
    monkeypatch.setattr(provex_db, "sql_group", [])
    return provex_db


@pytest.fixture
def logged_in(pdb, strategy, capsys):
    """A login accepted by the strategy peer, whose login endpoint keeps answering 0."""
    strategy.reply(LOGIN, "0", always=True)
    assert pdb.login("trader", "secret", strategy.host) == 1
    capsys.readouterr()
    strategy.requests.clear()
    return strategy


@contextlib.contextmanager
def connect(path):
    """A connection that commits what the block did and is closed after it
    (sqlite3's own context manager commits but leaves it open)."""
    with contextlib.closing(sqlite3.connect(path)) as conn, conn:
        yield conn


def rows(path, table="Razizi"):
    with connect(path) as conn:
        return conn.execute(f"SELECT * FROM {table}").fetchall()


def schema(path):
    with connect(path) as conn:
        return conn.execute("SELECT sql FROM sqlite_master WHERE name = 'Razizi'").fetchone()[0]
