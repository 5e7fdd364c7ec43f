import builtins
import importlib
import importlib.util
import subprocess
import sys
import textwrap

import pytest

from quorvaninfo.Tessaro import candle


def test_argument_errors_come_before_the_body():
    with pytest.raises(TypeError, match=r"getCandle\(\) missing 1 required positional argument: 'DN'"):
        candle.getCandle(1, "2330", "Stock")
    with pytest.raises(TypeError, match="unexpected keyword argument 'dn'"):
        candle.getCandle2("20240101", "20240102", "2330", "Stock", dn="0")
    with pytest.raises(TypeError, match="takes 2 positional arguments but 3 were given"):
        candle.getFutureName("TXF", [], 1)


def test_frame_request_looks_up_its_names_at_call_time(monkeypatch):
    calls = []

    def fake_bars(*args):
        calls.append(args)
        return {"time": [1, 2], "product": ["2330", "2330"], "open": [1.0, 2.0]}

    monkeypatch.setattr(candle, "getTACandle", fake_bars)
    frame = candle.getDFCandle("20240101", "20240102", "2330", "Stock", "0", 5)
    assert calls == [("20240101", "20240102", "2330", "Stock", "0", 5)]
    assert frame.index.name == "time" and list(frame.columns) == ["product", "open"]

    class FakePandas:
        @staticmethod
        def DataFrame(data):
            raise LookupError("fake pandas used")

    monkeypatch.setattr(candle, "pd", FakePandas)
    with pytest.raises(LookupError, match="fake pandas used"):
        candle.getDFCandle(SDate="1", EDate="2", product="2330", kind="Stock", DN="0", Cycle=5)


def test_missing_names_fall_back_to_builtins_then_fail(monkeypatch):
    monkeypatch.delattr(candle, "getTACandle")
    with pytest.raises(NameError, match="name 'getTACandle' is not defined"):
        candle.getDFCandle("1", "2", "2330", "Stock", "0", 5)
    monkeypatch.setattr(builtins, "getTACandle", lambda *a: {"time": [1], "product": ["x"]}, raising=False)
    assert list(candle.getDFCandle("1", "2", "2330", "Stock", "0", 5).columns) == ["product"]


def test_loaded_by_itself_takes_the_plain_name():
    spec = importlib.util.spec_from_file_location("candle", candle.__file__)
    alone = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(alone)
    assert alone.__name__ == "candle" and alone.__package__ == ""
    assert alone.getCandle.__module__ == "candle"
    assert alone is not candle


BLOCK = textwrap.dedent(
    """
    import sys
    class Block:
        def find_spec(self, name, path=None, target=None):
            if name.split(".")[0] in {blocked!r}:
                raise ModuleNotFoundError(f"No module named {{name!r}}", name=name)
    sys.meta_path.insert(0, Block())
    try:
        from quorvaninfo.Tessaro import candle
    except BaseException as e:
        print(type(e).__name__, e.name if isinstance(e, ImportError) else "", repr(str(e)))
        print("quorvaninfo.Tessaro.candle" in sys.modules)
    """
)


@pytest.mark.parametrize(
    "blocked, named",
    [({"numpy"}, "numpy"), ({"pandas"}, "pandas"), ({"numpy", "pandas"}, "numpy")],
)
def test_failed_import_raises_that_error_unchanged(blocked, named):
    out = subprocess.run(
        [sys.executable, "-c", BLOCK.format(blocked=sorted(blocked))], capture_output=True, text=True, check=True
    ).stdout.splitlines()
    assert out == [f"ModuleNotFoundError {named} \"No module named '{named}'\"", "False"]
