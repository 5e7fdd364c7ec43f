"""The native reader against the same reader through Python objects, on
seeded untidy folders: short lines, other widths, carriage returns,
characters outside ASCII, several months of a product."""

import builtins
import random

import pytest

from quorvaninfo.Tessaro import candle

DATES = ["20240102", "20240103", "20240104", "20240105"]
CODES = {
    "Stock": ["2330", "233", "23301", "2317"],
    "Warrant": ["03001P", "03001", "03001PX"],
    "Future": ["TXFA4", "TXFB4", "TXFC4", "MXFA4", "MXFB4", "TXFL3", "TXFA", "TXF"],
    "Option": ["TXO17000A4", "TXO17000M4", "TXO17100B4", "TXO17100N4", "TXO16900L3", "TXO16900X3", "TXO17000Y4",
               "TXO1700", "MXO17000A4"],
}
FOLDERS = {"Stock": ("Stock", "_F06.txt"), "Warrant": ("Warrant", "_F17.txt"), "Future": ("Future", "_I020.txt"),
           "Future_N": ("Future_N", "_I020_N.txt"), "Option": ("Option", "_I020.txt"),
           "Option_N": ("Option_N", "_I020_N.txt")}


def untidy_file(rng, codes):
    out = []
    for i in range(rng.randrange(0, 40)):
        code = rng.choice(codes)
        row = f"2024010{rng.randrange(2, 6)},{9 + i // 60:02d}:{i % 60:02d},{code},{rng.randrange(90, 110)},1,1,1,1,1"
        if rng.random() < 0.1:
            row = row.replace(",1,1,1", ",一,1,1")
        if rng.random() < 0.05:
            row = "2024010２" + row[8:]
        if rng.random() < 0.1:
            row = row[: rng.randrange(10, 30)]
        out.append(row + rng.choice(["\n", "\n", "\n", "\r\n", "\r", ""]))
    return "".join(out)


@pytest.fixture
def untidy(minutes):
    rng = random.Random(20240102)
    for folder, (name, suffix) in FOLDERS.items():
        codes = CODES[folder.split("_")[0]]
        for date in DATES:
            if rng.random() < 0.85:
                minutes.write(name, date + suffix, untidy_file(rng, codes))
    minutes.write("Future", "20240105_I020.txt.old", "")
    minutes.write("Option_N", "20240106_I020_N.txt", b"\x80 not text")
    return minutes


def outcome(fn, *args):
    try:
        return fn(*args)
    except Exception as e:
        return type(e), str(e)


REQUESTS = [
    (kind, product, dn, d1, d2)
    for kind, products in {
        "Stock": ["2330", "233", "23301"],
        "Warrant": ["03001P"],
        "Future": ["TXF", "MXF", "TXFA4", "TXFB", "TX"],
        "Option": ["TXO", "TXO17000", "TXO16900", "TXO17000A4", "TXO17000Y4", "TXO1", "MXO"],
    }.items()
    for product in products
    for dn in ["0", "1", "2"]
    for d1, d2 in [("20240102", "20240105"), ("2024", "20240104"), ("20240106", "20240106")]
]


def test_native_and_interpreted_agree(untidy, monkeypatch):
    native = [outcome(candle.getCandle2, d1, d2, p, k, dn) for k, p, dn, d1, d2 in REQUESTS]
    monkeypatch.setattr(candle, "open", lambda *a, **kw: builtins.open(*a, **kw), raising=False)
    interpreted = [outcome(candle.getCandle2, d1, d2, p, k, dn) for k, p, dn, d1, d2 in REQUESTS]
    for request, a, b in zip(REQUESTS, native, interpreted):
        assert a == b, request
    assert sum(isinstance(x, list) and len(x) > 0 for x in native) > len(REQUESTS) // 4
    assert any(isinstance(x, tuple) for x in native)
