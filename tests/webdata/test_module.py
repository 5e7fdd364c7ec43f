"""The shape of TSRGetCandle and MarketSnapshot, and how their import fails."""

import inspect
import subprocess
import sys
import textwrap

import pytest

from quorvaninfo.Tessaro import MarketSnapshot, TSRGetCandle, candle

TSR_NAMES = ["ssl", "urlencode", "Request", "urlopen", "hashlib", "socket", "datetime", "np", "tarfile", "os",
             "candle", "subprocess", "shutil", "requests", "_email", "_passwd"]
SNAPSHOT_NAMES = ["ssl", "urlencode", "Request", "urlopen", "hashlib", "socket", "subprocess", "_email", "_passwd",
                  "Login", "GetStatus", "MarketSnapshot"]


def names(module):
    return [k for k in vars(module) if not k.startswith("__")]


TSR_FUNCTIONS = ["Login", "GetStatus", "GetCandle", "GetIndicator", "_GetTACandle", "GetTACandle", "_CreateData",
                 "_DownloadTick", "GetDFCandle", "_ResetTick"]


def test_tsrgetcandle_namespace():
    functions = [f for f in TSR_FUNCTIONS if f != "_CreateData" or hasattr(TSRGetCandle, f)]
    assert names(TSRGetCandle) == TSR_NAMES + functions
    assert TSRGetCandle.candle is candle
    assert TSRGetCandle.np is __import__("numpy")
    assert TSRGetCandle.datetime is __import__("datetime").datetime


def test_marketsnapshot_namespace():
    assert names(MarketSnapshot) == SNAPSHOT_NAMES


@pytest.mark.parametrize(
    "fn,signature",
    [
        (TSRGetCandle.Login, "(email, passwd)"),
        (TSRGetCandle.GetStatus, "()"),
        (TSRGetCandle.GetCandle, "(numbers, product, type, day_night, ktype='D')"),
        (TSRGetCandle.GetIndicator,
         "(numbers, product, type, day_night, ktype='D', spar='', par1='', par2='', par3='')"),
        (TSRGetCandle._GetTACandle, "(sdate, edate, product, kind, dn, cycle)"),
        (TSRGetCandle.GetTACandle, "(sdate, edate, product, kind, dn, cycle)"),
        (TSRGetCandle._DownloadTick, "(kind)"),
        (TSRGetCandle.GetDFCandle, "(sdate, edate, product, kind, dn, cycle)"),
        (TSRGetCandle._ResetTick, "(path)"),
        (MarketSnapshot.Login, "(email, passwd)"),
        (MarketSnapshot.GetStatus, "()"),
        (MarketSnapshot.MarketSnapshot, "(table, arg1, arg2='', arg3='')"),
    ],
)
def test_signatures(fn, signature):
    assert str(inspect.signature(fn)) == signature
    assert fn.__module__ in ("quorvaninfo.Tessaro.TSRGetCandle", "quorvaninfo.Tessaro.MarketSnapshot")


def test_generator_and_missing_argument():
    assert inspect.isgeneratorfunction(TSRGetCandle.GetIndicator)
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
