"""The shape of TSRGetCandle and MarketSnapshot, and how their import fails."""

import datetime
import inspect
import subprocess
import sys
import textwrap
import urllib.parse
import urllib.request

import pytest

from quorvaninfo.Tessaro import MarketSnapshot, TSRGetCandle
from support import modules, shapes

MODULES = [TSRGetCandle, MarketSnapshot]


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
def test_namespace(module):
    shapes.check_namespace(module)
    assert module.__dict__.get("datetime", datetime.datetime) is datetime.datetime
    assert module.urlencode is urllib.parse.urlencode and module.urlopen is urllib.request.urlopen


@pytest.mark.parametrize(
    "module,name",
    [(m, f) for m in MODULES for f in modules.MODULES[m.__name__]["functions"]],
    ids=lambda x: getattr(x, "__name__", x),
)
def test_functions(module, name):
    key = module.__name__
    shapes.check_function(getattr(module, name), name, modules.MODULES[key]["functions"][name], key,
                          modules.defaults(key, name))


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
