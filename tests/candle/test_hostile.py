"""Minute data a script did not expect: half-written files, "files" that never
end, dates at the ends of the calendar. Each is the interpreter's exception,
in the interpreter's time, never a crash."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from quorvaninfo.Tessaro import candle

SHORT_THEN_FULL = ["20240102,09:00,2330,1", "20240102,09:01,2330,1,1,1,1,1,1"]
FUTURE_SHORT_THEN_FULL = ["20240102,09:00,TXFA4,1", "20240102,09:01,TXFA4,1,1,1,1,1,1"]


@pytest.mark.parametrize("kind, product, lines, folder", [
    ("Stock", "2330", SHORT_THEN_FULL, ("Stock", "20240102_F06.txt")),
    ("Future", "TXFA4", FUTURE_SHORT_THEN_FULL, ("Future", "20240102_I020.txt")),
])
def test_a_short_line_before_a_full_one_is_an_index_error(minutes, monkeypatch, kind, product, lines, folder):
    minutes.write(*folder, lines)
    minutes.folder("Future_N")
    with pytest.raises(IndexError):
        candle.getTACandle("2024", "2025", product, kind, "1", 5)
    # the same lines handed out by a rebound reader
    monkeypatch.setattr(candle, "getCandle2", lambda *args: list(lines))
    with pytest.raises(IndexError):
        candle.getTACandle("2024", "2025", product, kind, "1", 5)
    with pytest.raises(IndexError):
        candle.getDFCandle("2024", "2025", product, kind, "1", 5)


def test_a_file_that_never_ends_gives_way_to_ctrl_c(minutes, tmp_path):
    folder = minutes.folder("Stock")
    (folder / "20240102_F06.txt").symlink_to("/dev/zero")
    script = textwrap.dedent("""
        import os, resource, sys
        if "asan" not in os.environ.get("LD_PRELOAD", ""):
            resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))
        from quorvaninfo.Tessaro import candle
        print("ready", flush=True)
        try:
            candle.getCandle2("2024", "2025", "2330", "Stock", "0")
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        except MemoryError:
            print("out of memory", flush=True)
    """)
    # Leaving the block closes the pipe, also when an assertion ends it early.
    with subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True, env=os.environ) as child:
        try:
            assert child.stdout.readline() == "ready\n"
            time.sleep(0.2)
            child.send_signal(signal.SIGINT)
            out, _ = child.communicate(timeout=60)
        finally:
            child.kill()
    assert out == "interrupted\n"


def both_ways(monkeypatch, fn, *args):
    """fn's outcome natively and with float rebound (every step through Python objects)."""
    def run():
        try:
            result = fn(*args)
        except Exception as e:
            return type(e), str(e)
        return {k: v.tolist() for k, v in result.items()}
    native = run()
    with monkeypatch.context() as m:
        m.setattr(candle, "float", lambda x: float(x), raising=False)
        m.setattr(candle, "open", open, raising=False)
        reference = run()
    return native, reference


@pytest.mark.parametrize("kind, product, folder, suffix", [("Future", "TXFA4", "Future", "_I020.txt"),
                                                           ("Stock", "2330", "Stock", "_F06.txt")])
def test_the_last_grid_point_overflows_as_in_the_interpreter(minutes, monkeypatch, kind, product, folder, suffix):
    # the last minute ends at 23:59, a grid point of 5 minutes would be past it
    for date in ("20240102", "99991231"):
        minutes.write(folder, date + suffix, [f"{date},23:58,{product},1,2,0,1,1,1"])
    minutes.folder("Future_N")
    native, reference = both_ways(monkeypatch, candle.getTACandle, "2024", "99999999", product, kind, "1", 5)
    assert native == reference
    assert isinstance(native, tuple) and native[0] is OverflowError, native


def test_year_one_beside_2024(minutes, monkeypatch):
    minutes.write("Stock", "00010101_F06.txt", ["00010101,09:00,2330,1,2,0,1,1,1"])
    minutes.write("Stock", "20240102_F06.txt", ["20240102,09:00,2330,1,2,0,1,1,1", "20240102,09:01,2330,1,2,0,1,1,1"])
    native, reference = both_ways(monkeypatch, candle.getTACandle, "0", "9", "2330", "Stock", "0", 5)
    assert native == reference
    assert [str(t) for t in native["time"]] == ["0001-01-01 09:05:00", "2024-01-02 09:05:00"]


def test_both_futures_folders_missing_names_the_day_folder(minutes, monkeypatch):
    minutes.base.mkdir(parents=True)
    native, reference = both_ways(monkeypatch, candle.getTACandle, "2024", "2025", "TXF", "Future", "0", 5)
    assert native == reference
    assert isinstance(native, tuple) and native[0] is FileNotFoundError, native
    assert native[1].endswith("Minutes/Future/'")


def test_a_fold_of_two_unreadable_highs_reports_the_earlier_row(minutes, monkeypatch):
    minutes.write("Future", "20240102_I020.txt", ["20240102,13:44,TXFA4,1,x,1,1,1,1",
                                                  "20240102,13:45,TXFA4,1,y,1,1,1,1"])
    minutes.folder("Future_N")
    native, reference = both_ways(monkeypatch, candle.getTACandle, "2024", "2025", "TXFA4", "Future", "1", 5)
    assert native == reference == (ValueError, "could not convert string to float: 'x'")
