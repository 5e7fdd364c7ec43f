import builtins
import pathlib

import pytest

from quorvaninfo.Tessaro import candle

FOLDERS = ("Stock", "Warrant", "Future", "Future_N", "Option", "Option_N")


def line(date, time, code, close=100, volume=1):
    """A minute line: date, time, code, open, high, low, close, volume, amount."""
    return f"{date},{time},{code},{close},{close + 1},{close - 1},{close},{volume},{volume}"


class MinuteFolder:
    """The minute-data folder under a test's own APPDATA."""

    def __init__(self, base: pathlib.Path):
        self.base = base

    def folder(self, kind):
        path = self.base / kind
        path.mkdir(parents=True, exist_ok=True)
        return path

    def write(self, kind, name, content):
        """`content`: lines (each ended by a line feed), text or bytes, written as is."""
        if isinstance(content, (list, tuple)):
            content = "".join(x + "\n" for x in content)
        if isinstance(content, str):
            content = content.encode("utf-8")
        path = self.folder(kind) / name
        path.write_bytes(content)
        return path


@pytest.fixture
def minutes(tmp_path, monkeypatch):
    monkeypatch.setenv("APPDATA", str(tmp_path / "appdata"))
    return MinuteFolder(tmp_path / "appdata" / "quorvan" / "tmp" / "Minutes")


@pytest.fixture(params=["native", "interpreted"])
def reader(request, monkeypatch):
    """candle as is, and candle with `open` rebound in its namespace, which
    makes every read go through Python objects: both must agree."""
    if request.param == "interpreted":
        monkeypatch.setattr(candle, "open", lambda *a, **k: builtins.open(*a, **k), raising=False)
    return candle

