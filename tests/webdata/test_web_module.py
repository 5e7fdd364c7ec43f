"""How TSRGetCandle and MarketSnapshot import and fail to import (their shape
is checked with every module's, tests/package/test_shapes.py)."""

import inspect
import subprocess
import sys
import textwrap

import pytest

from quorvaninfo.Tessaro import TSRGetCandle


def test_generator_and_missing_argument():
    assert inspect.isgeneratorfunction(TSRGetCandle.GetIndicator)
    assert not inspect.isgeneratorfunction(TSRGetCandle.GetCandle)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'passwd'"):
        TSRGetCandle.Login("x")


def run(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, cwd="/")


def test_import_fails_without_candle():
    r = run("""
        import sys
        sys.modules["quorvaninfo.Tessaro.candle"] = None
        try:
            from quorvaninfo.Tessaro import TSRGetCandle
        except ImportError as e:
            print(type(e).__name__, "candle" in str(e))
    """)
    assert r.stdout.split() == ["ModuleNotFoundError", "True"], r.stderr


def test_import_fails_with_candles_own_error():
    r = run("""
        import sys
        sys.modules["pandas"] = None
        try:
            from quorvaninfo.Tessaro import TSRGetCandle
        except ImportError as e:
            print(type(e).__name__, e.name)
    """)
    assert r.stdout.split() == ["ModuleNotFoundError", "pandas"], r.stderr


def test_import_fails_without_requests_after_candle():
    r = run("""
        import sys
        sys.modules["requests"] = None
        try:
            from quorvaninfo.Tessaro import TSRGetCandle
        except ModuleNotFoundError as e:
            print(e.name, "quorvaninfo.Tessaro.candle" in sys.modules, "quorvaninfo.Tessaro.TSRGetCandle" in sys.modules)
    """)
    assert r.stdout.split() == ["requests", "True", "False"], r.stderr


def test_fresh_import_status_without_terminal():
    r = run("""
        from quorvaninfo.Tessaro import TSRGetCandle, MarketSnapshot
        print(TSRGetCandle.GetStatus(), repr(TSRGetCandle._email), TSRGetCandle.__doc__)
    """)
    assert r.stdout.split() == ["-1", "''", "None"], r.stderr
