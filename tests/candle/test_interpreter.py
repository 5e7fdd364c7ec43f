"""What the reader inherits from the interpreter: the default text encoding,
its warnings, Ctrl-C while a read waits."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import line
from quorvaninfo.Tessaro import candle

D1 = "20240102"

SCRIPT = textwrap.dedent(
    """
    import sys
    from quorvaninfo.Tessaro import candle
    try:
        print(candle.getCandle2("20240102", "20240103", "2330", "Stock", "0"))
    except BaseException as e:
        print(type(e).__name__, e)
    """
)


def run(env_extra, *flags):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("LC_", "LANG", "PYTHONUTF8"))}
    env.update(env_extra)
    out = subprocess.run([sys.executable, *flags, "-c", SCRIPT], env=env, capture_output=True, text=True, check=True)
    return out.stdout.strip()


def test_default_encoding_that_is_not_utf8(minutes):
    minutes.write("Stock", f"{D1}_F06.txt", [line(D1, "09:00", "2330")])
    ascii_locale = {"LC_ALL": "C", "PYTHONUTF8": "0", "PYTHONCOERCECLOCALE": "0"}
    assert run(ascii_locale) == repr([line(D1, "09:00", "2330")])
    minutes.write("Stock", "20240103_F06.txt", [line("20240103", "09:00", "2330").replace(",1,1", ",一,1")])
    assert run(ascii_locale).startswith("UnicodeDecodeError 'ascii' codec can't decode byte 0xe4 in position 35: ordinal not in range(128)")
    assert run({}).endswith(",一,1']")


def test_default_encoding_warning(minutes):
    minutes.write("Stock", f"{D1}_F06.txt", [line(D1, "09:00", "2330")])
    assert run({}, "-X", "warn_default_encoding", "-W", "error::EncodingWarning").startswith("EncodingWarning")


@pytest.mark.parametrize("kind, folder, name", [("Stock", "Stock", "_F06.txt"), ("Future", "Future", "_I020.txt")])
def test_ctrl_c_ends_a_read_that_waits(minutes, kind, folder, name):
    """A minute file that is a pipe without a writer blocks its open; Ctrl-C
    ends the call, also under the both-session guards, and the script's
    other threads run meanwhile."""
    minutes.folder("Future_N")
    fifo = minutes.folder(folder) / (D1 + name)
    os.mkfifo(fifo)
    main = threading.get_ident()
    done = threading.Event()

    def interrupt():
        deadline = time.monotonic() + 10
        while not done.wait(0.05):
            if time.monotonic() > deadline:  # never leave the test hanging
                with open(fifo, "w"):
                    pass
                return
            signal.pthread_kill(main, signal.SIGINT)

    helper = threading.Thread(target=interrupt)
    helper.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            candle.getCandle2(D1, D1, "TXF" if kind == "Future" else "2330", kind, "0")
    finally:
        done.set()
        helper.join()
