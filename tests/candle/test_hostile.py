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
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True, env=os.environ)
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.2)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    assert out == "interrupted\n"
