"""getOptionName and the option lines: both sessions, one session, and the
result regrouped per strike group and side."""

import datetime

import pytest

from conftest import line
from quorvaninfo.Tessaro import candle

D1, D2, D3 = "20240102", "20240103", "20240104"


def lines_of(symbols, date=D1, time="08:45"):
    return [line(date, time, s) for s in symbols]


@pytest.mark.parametrize(
    "product, symbols, pair",
    [
        ("TXO", [], ["TXO00000ZZ", "TXO00000fZ"]),
        ("TXO17000", [], ["ZZZZZZZZZZ", "ZZZZZZZZfZ"]),
        ("TXO", ["TXO17000L1", "TXO17000X1", "TXO16900A2", "TXO17000M2"], ["TXO00000L1", "TXO00000X1"]),
        ("TXO", ["TXO17000A0", "TXO17000L9"], ["TXO00000L9", "TXO00000X9"]),
        ("TXO", ["TXO17000X1", "TXO17000A2"], ["TXO00000X1", "TXO00000d1"]),
        ("TXO", ["TXO17000A1"] * 3 + ["MXO17000A0"], ["TXO00000A1", "TXO00000M1"]),
        ("TXO17000", ["TXO17000L1", "TXO17000X1", "TXO17000A2", "TXO17500K1"], ["TXO17000L1", "TXO17000X1"]),
        ("TXO17000L1", ["TXO17000A2"], ["TXO17000L1", "TXO17000X1"]),
        ("TXO17000X1", [], ["TXO17000L1", "TXO17000X1"]),
        ("TXO09900C5", [], ["TXO09900C5", "TXO09900O5"]),
    ],
)
def test_option_symbols(product, symbols, pair):
    data = [x + "\n" for x in lines_of(symbols)]
    assert candle.getOptionName(product, data) == pair
    assert candle.getOptionName(product, tuple(data)) == pair  # through Python objects


@pytest.mark.parametrize("product", ["TX", "TXO17", "TXO170000", ""])
def test_option_product_of_another_length(product):
    for data in ([], ()):
        with pytest.raises(UnboundLocalError, match=r"^local variable 'prod' referenced before assignment$"):
            candle.getOptionName(product, data)


def test_option_symbol_failures():
    with pytest.raises(TypeError, match="has no len"):
        candle.getOptionName(17000, [])
    with pytest.raises(IndexError, match="string index out of range"):
        candle.getOptionName("TXO", ["20240102,08:45,TXO17000L"])


# ---- reading

DAY_D1 = ["TXO17000A4", "TXO17000M4", "TXO17100A4", "TXO17100M4", "TXO17000B4", "TXO17000N4"]
NIGHT_D1 = ["TXO17000B4", "TXO17000N4"]  # at night the near month is February
DAY_D2 = ["TXO17000M4", "TXO17000A4"]


def option_files(minutes):
    minutes.write("Option", f"{D1}_I020.txt", lines_of(DAY_D1))
    minutes.write("Option_N", f"{D1}_I020_N.txt", lines_of(NIGHT_D1, time="15:00"))
    minutes.write("Option", f"{D2}_I020.txt", lines_of(DAY_D2, D2))  # no night file


def day(sym, date=D1):
    return line(date, "08:45", sym)


def night(sym, date=D1):
    return line(date, "15:00", sym)


@pytest.mark.parametrize(
    "product, dn, expected",
    [
        # per strike: calls before puts, by symbol, each symbol's lines in date order
        ("TXO", "0", [day("TXO17000A4"), day("TXO17000A4", D2), night("TXO17000B4"),
                      day("TXO17000M4"), day("TXO17000M4", D2), night("TXO17000N4"),
                      day("TXO17100A4"), day("TXO17100M4")]),
        ("TXO", "1", [day("TXO17000A4"), day("TXO17000A4", D2), day("TXO17000M4"), day("TXO17000M4", D2),
                      day("TXO17100A4"), day("TXO17100M4")]),
        ("TXO", "2", [night("TXO17000B4"), night("TXO17000N4")]),
        ("TXO17000", "0", [day("TXO17000A4"), day("TXO17000A4", D2), night("TXO17000B4"),
                           day("TXO17000M4"), day("TXO17000M4", D2), night("TXO17000N4")]),
        ("TXO17100", "1", [day("TXO17100A4"), day("TXO17100M4")]),
        ("TXO17000B4", "0", [day("TXO17000B4"), night("TXO17000B4")]),  # one symbol: its put is not added
        ("TXO17000A4", "1", [day("TXO17000A4"), day("TXO17000A4", D2)]),
        ("TXO1", "0", []),
        ("TXO1", "1", []),
        ("TXO17000A", "2", []),
        ("MXO", "0", []),
    ],
)
def test_option_lines(minutes, reader, product, dn, expected):
    option_files(minutes)
    assert reader.getCandle2(D1, D2, product, "Option", dn) == expected


def test_both_sessions_pick_the_month_of_each_file(minutes, reader):
    # One file of calls and puts of two months, in the order the exchange sent them.
    minutes.write("Option", f"{D1}_I020.txt", lines_of(["TXO17000M4", "TXO17000B4", "TXO16900A4", "TXO17000A4"]))
    minutes.write("Option_N", f"{D1}_I020_N.txt", [])
    assert reader.getCandle2(D1, D1, "TXO", "Option", "0") == [
        day("TXO16900A4"), day("TXO17000A4"), day("TXO17000M4")]


def test_option_files_that_cannot_be_read(minutes, reader):
    option_files(minutes)
    minutes.write("Option", f"{D3}_backup", ["not a minute file"])
    minutes.write("Option_N", f"{D2}_I020_N.txt", b"\xff\xfe")
    assert reader.getCandle2(D1, D3, "TXO17000A4", "Option", "0") == [day("TXO17000A4"), day("TXO17000A4", D2)]
    with pytest.raises(FileNotFoundError) as err:
        reader.getCandle2(D1, D3, "TXO17000A4", "Option", "1")
    assert err.value.filename.endswith(f"/Option/{D3}_I020.txt")
    with pytest.raises(UnicodeDecodeError):
        reader.getCandle2(D1, D3, "TXO17000A4", "Option", "2")


def test_option_folders(minutes, reader):
    minutes.write("Option", f"{D1}_I020.txt", lines_of(DAY_D1))
    with pytest.raises(FileNotFoundError) as err:
        reader.getCandle2(D1, D1, "TXO", "Option", "0")
    assert err.value.filename.endswith("/Option_N/")
    assert len(reader.getCandle2(D1, D1, "TXO", "Option", "1")) == 4


def test_rebound_option_name(minutes, monkeypatch):
    option_files(minutes)
    seen = []

    def names(product, data):
        seen.append(len(data))
        return ("TXO17000B4", "TXO17100M4")

    monkeypatch.setattr(candle, "getOptionName", names)
    assert candle.getCandle2(D1, D2, "TXO17000", "Option", "0") == [
        day("TXO17000B4"), night("TXO17000B4"), day("TXO17100M4")]
    assert seen == [6, 2, 2, 0]  # every day and night file, an unreadable one as empty
    monkeypatch.setattr(candle, "getOptionName", lambda product, data: ["a", "b", "c"])
    assert candle.getCandle2(D1, D2, "TXO", "Option", "0") == []
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        candle.getCandle2(D1, D2, "TXO", "Option", "1")
    monkeypatch.setattr(candle, "getOptionName", lambda product, data: ["a"])
    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 2, got 1\)$"):
        candle.getCandle2(D1, D2, "TXO", "Option", "1")
    monkeypatch.setattr(candle, "getOptionName", lambda product, data: None)
    with pytest.raises(TypeError, match="cannot unpack non-iterable NoneType object"):
        candle.getCandle2(D1, D2, "TXO", "Option", "2")


# ---- the result per strike group and side


def dated(days_ago):
    return (datetime.date.today() - datetime.timedelta(days=days_ago)).strftime("%Y%m%d")


def minute(date, i, sym):
    return line(date, f"09:{i:02d}", sym)


def test_each_side_keeps_its_last_lines(minutes, reader):
    today = dated(0)
    calls = [minute(today, i, "TXO17000A4") for i in range(5)]
    puts = [minute(today, 10 + i, "TXO17000M4") for i in range(3)]
    minutes.write("Option", f"{today}_I020.txt", calls + puts)
    assert reader.getCandle(2, "TXO17000", "Option", "1") == calls[3:] + puts[1:]
    assert reader.getCandle(10, "TXO17000A4", "Option", "1") == calls
    assert reader.getCandle("1", "TXO", "Option", "1") == calls[4:] + puts[2:]


def test_groups_by_strike_then_side(minutes, reader):
    rows = [minute(D1, 0, "TXO17000M4"), minute(D1, 1, "TXO17000A4"), minute(D1, 2, "TXO16900A4")]
    minutes.write("Option", f"{D1}_I020.txt", rows)
    assert reader.getCandle2(D1, D1, "TXO", "Option", "1") == [rows[2], rows[1], rows[0]]


def test_symbols_sort_within_a_side(minutes, reader):
    # The near month moves from L1 to A2: the A2 symbol sorts first, so the
    # last line kept is the later L1 line, not the latest minute.
    l1a, l1b, a2 = minute(dated(2), 0, "TXO17000L1"), minute(dated(1), 0, "TXO17000L1"), minute(dated(0), 0, "TXO17000A2")
    for d, x in ((dated(2), l1a), (dated(1), l1b), (dated(0), a2)):
        minutes.write("Option", f"{d}_I020.txt", [x])
    assert reader.getCandle(1, "TXO17000", "Option", "1") == [l1b]
    assert reader.getCandle(5, "TXO17000", "Option", "1") == [a2, l1a, l1b]


def test_lines_on_no_side_and_repeated_lines(minutes, reader):
    y = minute(D1, 0, "TXO17000Y1")
    minutes.write("Option", f"{D1}_I020.txt", [y, y])
    assert reader.getCandle2(D1, D1, "TXO17000Y1", "Option", "1") == []
    x = minute(D1, 1, "TXO17000A4")
    minutes.write("Option", f"{D1}_I020.txt", [x, x])
    assert reader.getCandle2(D1, D1, "TXO17000A4", "Option", "1") == [x, x]
