"""The bar builder, native and through Python objects, against the plain
Python bar builder (bench/python_bars.py) on seeded minute folders: gaps,
days that stop early, missing nights, nights that end before midnight,
weekends, contract changes between files, minutes after the stock close,
and numbers of every form that float() reads."""

import builtins
import datetime
import random

import numpy as np
import pytest

from support import python_bars
from quorvaninfo.Tessaro import candle

LENGTHS = [1, 2, 5, 7, 13, 15, 45, 60, 100, 290, 1440, "30", 7.5]
NUMBERS = ["{}", "{}.5", "{}.25", "{}.0", "{}e0", " {} ", "+{}"]


def number(rng, base):
    return rng.choice(NUMBERS).format(base) if rng.random() < 0.1 else str(base)


def row(rng, t, code, price):
    o, c = price, price + rng.randrange(-3, 4)
    h, lo = max(o, c) + rng.randrange(0, 3), min(o, c) - rng.randrange(0, 3)
    v = rng.randrange(1, 50)
    fields = [t.strftime("%Y%m%d"), t.strftime("%H:%M"), code] + [number(rng, x) for x in (o, h, lo, c, v)]
    return ",".join(fields + [str(rng.randrange(1, 10**6))]), c


def session(rng, start, minutes, codes, price, keep):
    """Lines of `codes` for `minutes` minutes from `start`, each minute kept
    with probability `keep`, stopping early now and then."""
    if rng.random() < 0.2:
        minutes = rng.randrange(1, minutes)
    out = []
    for i in range(minutes):
        if rng.random() > keep:
            continue
        t = start + datetime.timedelta(minutes=i)
        for code in codes:
            line, price = row(rng, t, code, price)
            out.append(line)
    return out, price


def futures_folder(minutes, rng):
    day = datetime.date(2024, 1, 1) + datetime.timedelta(days=rng.randrange(0, 7))
    price = 17000
    for _ in range(rng.randrange(2, 6)):
        if day.weekday() >= 5:
            day += datetime.timedelta(days=7 - day.weekday())
        name = day.strftime("%Y%m%d")
        # the front month of a file: TXFA4 while listed, then TXFB4
        codes = ["TXFA4", "TXFB4", "MXFA4"] if rng.random() < 0.6 else ["TXFB4", "MXFA4"]
        keep = rng.choice([1.0, 0.9, 0.5, 0.1])
        if rng.random() < 0.9:
            lines, price = session(rng, datetime.datetime.combine(day, datetime.time(8, 45)), 301, codes, price, keep)
            minutes.write("Future", f"{name}_I020.txt", lines)
        if rng.random() < 0.8:
            lines, price = session(rng, datetime.datetime.combine(day, datetime.time(15, 0)), 841, codes, price, keep)
            minutes.write("Future_N", f"{name}_I020_N.txt", lines)
        day += datetime.timedelta(days=rng.choice([1, 1, 1, 2]))
    minutes.folder("Future")
    minutes.folder("Future_N")


def stock_folder(minutes, rng):
    day = datetime.date(2024, 1, 2)
    price = 500
    for _ in range(rng.randrange(1, 5)):
        start = datetime.datetime.combine(day, datetime.time(9, 0))
        keep = rng.choice([1.0, 0.8, 0.3])
        lines, price = session(rng, start, 265, ["2330", "2317"], price, keep)
        closing = [rng.random() < 0.8, rng.random() < 0.2]  # the 13:30 auction, minutes after it
        for when, extra in zip(((13, 30),), closing[:1]):
            if extra:
                line, price = row(rng, datetime.datetime.combine(day, datetime.time(*when)), "2330", price)
                lines.append(line)
        if closing[1]:
            for m in range(31, 31 + rng.randrange(1, 6)):
                line, price = row(rng, datetime.datetime.combine(day, datetime.time(13, m)), "2330", price)
                lines.append(line)
        minutes.write("Stock", day.strftime("%Y%m%d") + "_F06.txt", lines)
        day += datetime.timedelta(days=rng.choice([1, 1, 3]))


def outcome(fn, *args):
    try:
        result = fn(*args)
    except Exception as e:
        return type(e), str(e)
    if isinstance(result, dict):
        return {k: (v.dtype.str, v.shape, v.tolist()) for k, v in result.items()}, list(result)
    return result


def interpreted(fn, monkeypatch):
    """fn with `float` rebound in candle, which sends it through Python objects."""
    def call(*args):
        with monkeypatch.context() as m:
            m.setattr(candle, "float", lambda x: builtins.float(x), raising=False)
            return fn(*args)
    return call


@pytest.mark.parametrize("seed", range(24))
def test_requests_agree_with_the_plain_builder(minutes, monkeypatch, seed):
    rng = random.Random(seed)
    futures_folder(minutes, rng)
    stock_folder(minutes, rng)
    requests = [("2024", "2025", product, "Future", dn, rng.choice(LENGTHS))
                for product in ("TXF", "TXFA4") for dn in ("0", "1", "2")]
    requests += [("2024", "2025", "2330", "Stock", "0", n) for n in rng.sample(LENGTHS, 4)]
    compared = 0
    for request in requests:
        expected = outcome(python_bars.getTACandle, *request)
        assert outcome(candle.getTACandle, *request) == expected, request
        assert outcome(interpreted(candle.getTACandle, monkeypatch), *request) == expected, request
        compared += isinstance(expected[0], dict)
    assert compared >= len(requests) // 2


def hand_built(rng):
    """Minute bars as a script might build them: any end times in order, with
    gaps of any length, codes that change, numbers as text, int or float."""
    t = datetime.datetime(2024, 1, 2, rng.choice([9, 15]), rng.randrange(0, 60))
    out = []
    for _ in range(rng.randrange(1, 300)):
        t += datetime.timedelta(minutes=rng.choice([1, 1, 1, 2, 7, 30, 200, 900, 3000]))
        values = [rng.choice([str(rng.randrange(90, 110)), rng.randrange(90, 110), rng.random() * 100,
                              f"{rng.randrange(1, 9)}e1"]) for _ in range(6)]
        out.append([t, rng.choice(["TXFA4", "TXFA4", "TXFB4"]), *values])
    return out


@pytest.mark.parametrize("seed", range(40))
def test_changecandle_agrees_with_the_plain_builder(monkeypatch, seed):
    rng = random.Random(1000 + seed)
    bars = hand_built(rng)
    for kind in ("Stock", "Future", "Warrant", "Option"):
        for dn in ("0", "1", "2"):
            n = rng.choice(LENGTHS)
            args = (bars, n, kind, dn)
            expected = outcome(python_bars.changeCandle, *args)
            assert outcome(candle.changeCandle, *args) == expected, (kind, dn, n)
            assert outcome(interpreted(candle.changeCandle, monkeypatch), *args) == expected, (kind, dn, n)
            if isinstance(expected, list):
                assert np.all(np.diff([b[0] for b in expected]) > datetime.timedelta(0))


# Texts at the edges of the one-pass reading of a minute line: digit runs of
# eight and more, points at either end, leading zeros, and forms only
# float() reads; each in every number field, both kinds that build natively.
ODD_NUMBERS = ["0017123.50", ".5", "5.", "12345678", "123456789", "1234567.1234567", "1.12345678",
               "0.0000000", "00000000000000000001", "99999999999999999999", "1e5", "1_0", "\uff11\uff12",
               "7.", "", ".", "1.2.3", "-3", "1\x00"]


@pytest.mark.parametrize("text", ODD_NUMBERS)
def test_number_texts_agree_with_the_plain_builder(minutes, monkeypatch, text):
    for field in range(3, 9):
        futures, stock = [], []
        for i in range(12):
            t = datetime.datetime(2024, 1, 2, 13, 40 + i)
            values = [str(17000 + i)] * 6
            if i in (3, 11):
                values[field - 3] = text
            futures.append(",".join([t.strftime("%Y%m%d"), t.strftime("%H:%M"), "TXFA4"] + values))
            t = datetime.datetime(2024, 1, 2, 13, 25 + i)
            stock.append(",".join([t.strftime("%Y%m%d"), t.strftime("%H:%M"), "2330"] + values))
        minutes.write("Future", "20240102_I020.txt", futures)
        minutes.folder("Future_N")
        minutes.write("Stock", "20240102_F06.txt", stock)
        for request in (("20240102", "20240102", "TXF", "Future", "0", 5),
                        ("20240102", "20240102", "2330", "Stock", "0", 5)):
            expected = outcome(python_bars.getTACandle, *request)
            assert outcome(candle.getTACandle, *request) == expected, (text, field, request)
            assert outcome(interpreted(candle.getTACandle, monkeypatch), *request) == expected
