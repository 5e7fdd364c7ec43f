"""Seeded fuzz of the native paths: random and mutated minute folders through
every candle entry, which must give what the same call gives through Python
objects (value, or exception type); garbage datagrams and ZeroMQ frames
through the command and quote classes, which must answer or raise an ordinary
exception. A crash ends the run, so each seed is printed before it runs.

FUZZ_SEEDS: a count ("200": seeds 0 to 199) or a range ("17-17" replays seed
17). The default keeps the run short."""

import builtins
import contextlib
import datetime
import os
import random
import stat
import threading

import numpy as np
import pandas as pd
import pytest

from peers.udp import UdpPeer
from peers.zmq import ZmqPublisher
from quorvaninfo.Ravelin.RavelinCommand import RavelinCommand
from quorvaninfo.Ravelin.RavelinQuote import RavelinQuote
from quorvaninfo.Tessaro import candle
from quorvaninfo.Tessaro.TSRCommand import TSRCommand
from quorvaninfo.Tessaro.TSRQuote import TSRQuote


def seeds(default):
    raw = os.environ.get("FUZZ_SEEDS", "").strip()
    if not raw:
        return list(range(default))
    if "-" in raw:
        first, last = raw.split("-", 1)
        return list(range(int(first), int(last) + 1))
    return list(range(int(raw)))


CANDLE_SEEDS = seeds(200)
BRIDGE_SEEDS = seeds(4)

FOLDERS = {"Stock": "_F06.txt", "Warrant": "_F17.txt", "Future": "_I020.txt", "Future_N": "_I020_N.txt",
           "Option": "_I020.txt", "Option_N": "_I020_N.txt"}
CODES = {"Stock": ["2330", "2317", "233", "23301"], "Warrant": ["03001P", "0300"],
         "Future": ["TXFA4", "TXFB4", "MXFA4", "TXFL3", "TXF", "TXFA"],
         "Option": ["TXO17000A4", "TXO17000M4", "TXO17100B4", "TXO17100N4", "TXO1700", "TXO17000Y4"]}
PRODUCTS = {"Stock": ["2330", "233", "23301", ""], "Warrant": ["03001P", "0300"],
            "Future": ["TXF", "MXF", "TXFA4", "TXFB", "TX"],
            "Option": ["TXO", "TXO17000", "TXO17000A4", "TXO17000Y4", "TXO1"]}
TIMES = ["08:45", "09:00", "09:01", "13:29", "13:30", "13:31", "13:45", "13:46", "15:00", "23:59", "00:00",
         "04:59", "05:00", "05:01", "06:00", "9:00", "24:00", "13:3", "ab:cd"]
DAYS = ["20240102", "20240103", "20240104", "00010101", "00011231", "99991231", "99991230", "20240230", "2024010",
        "202401022", "2024-01-", "\u0662\u0660\u0662\u0664\u0660\u0661\u0660\u0662"]
NUMBERS = ["100", "1.5", "-3", "1e3", " 7 ", "+5", "1_0", "inf", "nan", "-0", "1e400", "4.9e-324", "", "x",
           "\u0661\u0662", "0x10", "9" * 30]
LENGTHS = [1, 2, 5, 7, 60, 1440, 0, -1, "5", "0", "x", 5.5, 10**10, 10**12, 10**30, None, True, 2.0**70]


def today():
    return datetime.date.today().strftime("%Y%m%d")


def minute_line(rng, kind):
    fields = [rng.choice(DAYS[:3] + DAYS + [today()]), rng.choice(TIMES), rng.choice(CODES[kind])]
    fields += [rng.choice(NUMBERS[:4] + NUMBERS) for _ in range(6)]
    shape = rng.random()
    if shape < 0.08:
        fields = fields[: rng.randrange(0, 9)]  # missing fields
    elif shape < 0.12:
        fields += [rng.choice(NUMBERS) for _ in range(rng.randrange(1, 4))]  # extra fields
    line = ",".join(fields).encode()
    damage = rng.random()
    if damage < 0.03:
        at = rng.randrange(0, len(line) + 1)
        line = line[:at] + rng.choice([b"\x00", b"\xff", b"\xc3", b"\xed\xa0\x80", "\u00e9".encode()]) + line[at:]
    elif damage < 0.05:
        line = line[: rng.randrange(0, len(line) + 1)]
    return line


def minute_file(rng, kind):
    count = rng.choice([0, 1, 2, 5, 20, 60])
    ends = [b"\n", b"\n", b"\n", b"\r\n", b"\r", b""]
    newline = rng.choice(ends[:4])
    out = []
    for _ in range(count):
        out.append(minute_line(rng, kind) + (newline if rng.random() < 0.9 else rng.choice(ends)))
    return b"".join(out)


class Fifos:
    """FIFOs where minute files should be. Each open for reading meets a
    writer that writes `data` (nothing, by default: a writer that comes back
    before the reader has closed would else hand it the text twice)."""

    def __init__(self):
        self.paths = []
        self.stop = threading.Event()
        self.threads = []

    def add(self, path, data):
        os.mkfifo(path)
        self.paths.append(path)
        thread = threading.Thread(target=self._serve, args=(path, data), daemon=True)
        thread.start()
        self.threads.append(thread)

    def _serve(self, path, data):
        while not self.stop.is_set():
            try:
                with open(path, "wb") as f:  # waits for a reader
                    if not self.stop.is_set():
                        f.write(data)
            except BrokenPipeError:
                pass
            except OSError:
                return
            # the reader sees the end and closes before the next writer opens
            self.stop.wait(0.05)

    def close(self):
        self.stop.set()
        for path in self.paths:
            # a reader that never reads lets a waiting writer go
            with contextlib.suppress(OSError):
                fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
                os.close(fd)
        for thread in self.threads:
            thread.join(2)


def minute_folder(rng, base, fifos):
    for folder, suffix in FOLDERS.items():
        kind = folder.split("_")[0]
        path = base / folder
        what = rng.random()
        if what < 0.05:
            continue  # no folder
        if what < 0.08:
            base.mkdir(parents=True, exist_ok=True)
            path.write_bytes(b"not a folder")
            continue
        path.mkdir(parents=True, exist_ok=True)
        dates = rng.sample(DAYS[:3] + [today(), "99991231", "00010101", "20231231"], rng.randrange(0, 5))
        for date in dates:
            name = path / (date + suffix)
            entry = rng.random()
            if entry < 0.04:
                name.mkdir()
            elif entry < 0.07:
                fifos.add(name, b"")
            elif entry < 0.1:
                name.write_bytes(b"")
            else:
                name.write_bytes(minute_file(rng, kind))
        if rng.random() < 0.1:
            (path / (rng.choice(DAYS[:3]) + suffix + ".old")).write_bytes(minute_file(rng, kind))


def outcome(fn, *args):
    try:
        result = fn(*args)
    except (Exception, SystemExit) as e:  # the type is compared; messages may name another file
        return type(e)
    if isinstance(result, pd.DataFrame):
        result = {"index": result.index.tolist(), **{k: result[k].tolist() for k in result.columns}}
    if isinstance(result, dict):
        result = {k: (v.dtype.str, v.tolist()) if isinstance(v, np.ndarray) else v for k, v in result.items()}
    return repr(result)  # repr: a NaN equals itself


@contextlib.contextmanager
def through_python_objects():
    """open and float rebound in candle: every step then runs through Python objects."""
    saved = {k: candle.__dict__.get(k) for k in ("open", "float")}
    candle.open = lambda *a, **k: builtins.open(*a, **k)
    candle.float = lambda x: builtins.float(x)
    try:
        yield
    finally:
        for k, v in saved.items():
            if v is None:
                delattr(candle, k)
            else:
                setattr(candle, k, v)


def candle_calls(rng):
    calls = []
    for _ in range(24):
        kind = rng.choice(["Stock", "Warrant", "Future", "Option", "Stock", "Future", "stock"])
        product = rng.choice(PRODUCTS.get(kind, ["2330"]))
        dn = rng.choice(["0", "1", "2", "0", "1", "3", 0])
        d1, d2 = rng.choice([("2024", "2025"), ("20240102", "20240103"), ("0", "9"), ("", "99999999"),
                             ("20240104", "20240102")])
        entry = rng.random()
        if entry < 0.3:
            calls.append((candle.getCandle2, (d1, d2, product, kind, dn)))
        elif entry < 0.4:
            calls.append((candle.getCandle, (rng.choice([1, 5, 0, -1, "3", 10**20]), product, kind, dn)))
        elif entry < 0.85:
            calls.append((candle.getTACandle, (d1, d2, product, kind, dn, rng.choice(LENGTHS))))
        else:
            calls.append((candle.getDFCandle, (d1, d2, product, kind, dn, rng.choice(LENGTHS))))
    return calls


def hand_lines(rng):
    return [minute_line(rng, rng.choice(list(CODES))).decode("utf-8", "replace") for _ in range(rng.randrange(0, 12))]


def hand_bars(rng):
    t = datetime.datetime(rng.choice([1, 2024, 9999]), 1 if rng.random() < 0.5 else 12, rng.choice([1, 2, 31]),
                          rng.choice([0, 9, 13, 15, 23]), rng.choice([0, 1, 30, 45, 59]))
    out = []
    for _ in range(rng.randrange(0, 20)):
        with contextlib.suppress(OverflowError):
            t += datetime.timedelta(minutes=rng.choice([1, 1, 7, 900, 3000, -5]))
        row = [t, rng.choice(["TXFA4", "TXFB4", "2330"])] + [rng.choice([1, 2.5, "3", "x", None, 10**400 // 10**399])
                                                             for _ in range(6)]
        out.append(row[: rng.choice([8, 8, 8, 7, 9])])
    return out


def symbol_calls(rng):
    calls = []
    for _ in range(6):
        product = rng.choice(["TXF", "MXF", "TXO", "TXO17000", "TXO17000M4", "TXO17000X4", "TX", "TXO17000Y4"])
        fn = rng.choice([candle.getFutureName, candle.getOptionName])
        calls.append((fn, (product, hand_lines(rng))))
    for _ in range(6):
        calls.append((candle.changeCandle, (hand_bars(rng), rng.choice(LENGTHS),
                                            rng.choice(["Stock", "Future", "Warrant", "Option"]),
                                            rng.choice(["0", "1", "2", "3"]))))
    return calls


@pytest.mark.parametrize("seed", CANDLE_SEEDS)
def test_candle_native_equals_python_objects(seed, tmp_path, monkeypatch):
    print(f"candle fuzz seed {seed} (replay: FUZZ_SEEDS={seed}-{seed})", flush=True)
    rng = random.Random(seed)
    monkeypatch.setenv("APPDATA", str(tmp_path))
    fifos = Fifos()
    try:
        minute_folder(rng, tmp_path / "quorvan" / "tmp" / "Minutes", fifos)
        calls = candle_calls(rng) + symbol_calls(rng)
        for fn, args in calls:
            # hand-built lists are read only, but a call may change them: each run gets a copy
            native = outcome(fn, *copy(args))
            with through_python_objects():
                reference = outcome(fn, *copy(args))
            assert native == reference, f"seed {seed} (replay: FUZZ_SEEDS={seed}-{seed}): {fn.__name__}{args!r}"
    finally:
        fifos.close()


def copy(args):
    return tuple([list(r) if isinstance(r, list) else r for r in a] if isinstance(a, list) else a for a in args)


# ---- the bridge: whatever the peers send, an answer or an ordinary exception


def garbage(rng):
    kind = rng.random()
    if kind < 0.2:
        return b""
    if kind < 0.4:
        return bytes(rng.randrange(256) for _ in range(rng.randrange(1, 64)))
    if kind < 0.5:
        return b"x" * rng.choice([4095, 4096, 4097, 9000])
    if kind < 0.6:
        return b"over"
    text = ",".join(rng.choice(["TXF", "2330", "", "\u6210\u4ea4", "1", "over", "\n", "\r\n"])
                    for _ in range(rng.randrange(0, 8)))
    return text.encode()


ARGS = ["Capital", "", "All", "2330", "TXF", 1, None, b"x", "\udc80", "a" * 5000, 3.5, [], "Simulator"]


def ordinary(fn, *args):
    try:
        result = fn(*args)
    except (Exception, SystemExit):
        return
    if hasattr(result, "__next__"):
        with contextlib.suppress(Exception):
            next(result)
        with contextlib.suppress(Exception):
            result.close()


@pytest.mark.parametrize("seed", BRIDGE_SEEDS)
def test_command_classes_take_garbage_answers(seed, running, monkeypatch):
    print(f"command fuzz seed {seed} (replay: FUZZ_SEEDS={seed}-{seed})", flush=True)
    rng = random.Random(seed)
    monkeypatch.setenv("QUORVANINFO_COMMAND_TIMEOUT", "0.05")
    running("Tessaro.exe")
    with UdpPeer(5656) as terminal, UdpPeer(10005) as practice:
        classes = [(TSRCommand(), terminal), (RavelinCommand(), practice)]
        for _ in range(40):
            obj, peer = rng.choice(classes)
            peer.answer(*[garbage(rng) for _ in range(rng.randrange(0, 4))] +
                        ([b"over"] if rng.random() < 0.5 else []))
            names = [n for n in dir(type(obj)) if not n.startswith("__")]
            method = getattr(obj, rng.choice(names))
            count = method.__code__.co_argcount - 1
            ordinary(method, *[rng.choice(ARGS) for _ in range(count)])


@pytest.mark.parametrize("seed", BRIDGE_SEEDS)
def test_quote_classes_take_garbage_frames(seed, running, monkeypatch):
    print(f"quote fuzz seed {seed} (replay: FUZZ_SEEDS={seed}-{seed})", flush=True)
    rng = random.Random(seed)
    monkeypatch.setenv("QUORVANINFO_LAST_QUOTE_TIMEOUT", "0.05")
    running("Tessaro.exe")
    running("Ravelin.exe")
    with ZmqPublisher(17788) as tessaro, ZmqPublisher(7788) as ravelin, UdpPeer(18788) as last:
        for _ in range(8):
            cls, pub, broker = rng.choice([(TSRQuote, tessaro, "Simulator"), (RavelinQuote, ravelin, "")])
            table = rng.choice(["match", "commission", "updn5", "I020", ""])
            topic = {"match": "I020", "commission": "I030", "updn5": "I080"}.get(table, table) \
                if cls is RavelinQuote else table
            frames = [tuple(garbage(rng) for _ in range(rng.choice([1, 2, 2, 2, 3]))) for _ in range(6)]
            frames = [(topic.encode(),) + f[1:] if len(f) > 1 and rng.random() < 0.7 else f for f in frames]
            frames.append((topic.encode(), b"a,TXF,1"))
            last.answer(garbage(rng))
            pub.on_subscribe(topic, *frames)
            quote = cls()
            method = rng.choice(["Describe", "DescribeLast", "Subscribe", "SubscribeLast"])
            prod = rng.choice(["TXF", "TXF,2330", "2330,TXF"])  # a live feed waits for a wanted record
            try:
                result = getattr(quote, method)(broker, table, prod)
                if hasattr(result, "__next__"):
                    next(result)
            except (Exception, SystemExit):
                pass
            finally:
                with contextlib.suppress(Exception):
                    quote.EndDescribe()
                with contextlib.suppress(Exception):
                    if hasattr(result, "close"):
                        result.close()
            pub.wait_for("-", topic, timeout=0.5)
