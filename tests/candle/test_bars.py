"""changeCandle, getTACandle and getDFCandle: the product-code check, the
preparation of the minute bars, the stock and futures grids, the bar dict
and the bar frame."""

import builtins
import datetime
import importlib.util
import types

import numpy as np
import pandas as pd
import pytest

from support import python_bars
from conftest import line
from quorvaninfo.Tessaro import candle

NOT_SUPPORTED = "不支援此種商品格式"
KEYS = ["time", "product", "open", "high", "low", "close", "volume", "amount"]


@pytest.fixture(params=["native", "interpreted"])
def builder(request, monkeypatch):
    """candle as is, and candle with `float` rebound in its namespace, which
    sends the bar builder through Python objects: both must agree."""
    if request.param == "interpreted":
        monkeypatch.setattr(candle, "float", lambda x: builtins.float(x), raising=False)
    return candle


def at(text):
    """'20240102 09:05' -> datetime"""
    return datetime.datetime.strptime(text, "%Y%m%d %H:%M")


def minute(end, code="2330", o=100, h=None, lo=None, c=None, v=1, a=None):
    """A minute bar as getTACandle builds it: texts after the end time."""
    h = o if h is None else h
    lo = o if lo is None else lo
    c = o if c is None else c
    a = v if a is None else a
    return [at(end), code, str(o), str(h), str(lo), str(c), str(v), str(a)]


def ends(bars):
    return [b[0].strftime("%Y%m%d %H:%M") for b in bars]


def run(date, start, stop, step=1):
    """Minute end times of `date` from `start` to `stop` (hh:mm), every `step` minutes."""
    t, last = at(f"{date} {start}"), at(f"{date} {stop}")
    out = []
    while t <= last:
        out.append(t.strftime("%Y%m%d %H:%M"))
        t += datetime.timedelta(minutes=step)
    return out


def grid(minutes, n, kind="Stock", dn="0", code="2330"):
    return ends(candle.changeCandle([minute(t, code) for t in minutes], n, kind, dn))


# ---- the product-code check


@pytest.mark.parametrize(
    "kind, product",
    [
        ("Stock", "23301"),
        ("Stock", "233"),
        ("stock", "2330"),
        ("Warrant", "03001"),
        ("Future", "TXFA"),
        ("Future", "ABC"),
        ("Future", "TXFA45"),
        ("Future", "txf"),
        ("Future", "MXFB"),
        ("Option", "TXO"),
        ("Option", "TXO17000"),
        ("Option", "MXO17000A4"),
        ("Index", "2330"),
        ("Future", ""),
    ],
)
def test_rejected_product_codes_end_the_script_before_reading(monkeypatch, kind, product):
    monkeypatch.delenv("APPDATA", raising=False)  # a read would raise KeyError
    for request in (candle.getTACandle, candle.getDFCandle):
        with pytest.raises(SystemExit) as err:
            try:
                request("20240102", "20240103", product, kind, "0", 5)
            except Exception:  # SystemExit passes a handler for Exception
                pytest.fail("caught as Exception")
        assert err.value.code == NOT_SUPPORTED


@pytest.mark.parametrize(
    "kind, product",
    [("Stock", "2330"), ("Warrant", "03001P"), ("Future", "TXF"), ("Future", "MXF"), ("Future", "TXFA4"),
     ("Future", "MXFL9"), ("Option", "TXO17000A4"), ("Option", "TXO17000M4")],
)
def test_admitted_product_codes_go_on_to_read(monkeypatch, kind, product):
    monkeypatch.delenv("APPDATA", raising=False)
    with pytest.raises(KeyError, match="APPDATA"):
        candle.getTACandle("20240102", "20240103", product, kind, "1", 5)


def test_product_that_is_not_text(monkeypatch):
    monkeypatch.delenv("APPDATA", raising=False)
    with pytest.raises(TypeError, match=r"object of type 'int' has no len\(\)"):
        candle.getTACandle("20240102", "20240103", 2330, "Stock", "0", 5)
    with pytest.raises(TypeError, match="'int' object is not subscriptable"):
        candle.getTACandle("20240102", "20240103", 12345, "Future", "0", 5)
    with pytest.raises(SystemExit):  # another kind never reads the code
        candle.getTACandle("20240102", "20240103", 2330, "Index", "0", 5)


def test_exit_that_returns_gives_none(monkeypatch):
    calls = []

    class FakeSys:
        @staticmethod
        def exit(message):
            calls.append(message)

    monkeypatch.setattr(candle, "sys", FakeSys)
    assert candle.getTACandle("20240102", "20240103", "23301", "Stock", "0", 5) is None
    assert calls == [NOT_SUPPORTED]


# ---- preparation of the minute bars: what changeCandle receives


@pytest.fixture
def seen(monkeypatch):
    """Rebinds changeCandle to a spy that keeps its arguments and returns one bar."""
    calls = []

    def spy(Candle, N, kind, DN):
        calls.append((Candle, N, kind, DN))
        return [[at("20240102 09:05"), "X", 1.0, 2.0, 0.5, 1.5, 3.0, 4.0]]

    monkeypatch.setattr(candle, "changeCandle", spy)
    return calls


def minute_bars(minutes, seen, kind, product, lines, dn="0", night=()):
    folder = {"Stock": ("Stock", "_F06.txt"), "Warrant": ("Warrant", "_F17.txt"),
              "Future": ("Future", "_I020.txt"), "Option": ("Option", "_I020.txt")}[kind]
    minutes.write(folder[0], "20240102" + folder[1], lines)
    if kind in ("Future", "Option"):
        minutes.write(folder[0] + "_N", "20240102_I020_N.txt", list(night))
    candle.getTACandle("20240102", "20240102", product, kind, dn, "5")
    assert seen[-1][1:] == ("5", kind, dn)
    return seen[-1][0]


def fline(time, code="TXFA4", o=100, h=101, lo=99, c=100, v=1, a=1, date="20240102"):
    return f"{date},{time},{code},{o},{h},{lo},{c},{v},{a}"


def test_stock_closing_minute_is_retimed(minutes, seen):
    rows = [line("20240102", "13:29", "2330"), line("20240102", "13:30", "2330").replace(",100,101,", ",13:30,101,")]
    got = minute_bars(minutes, seen, "Stock", "2330", rows)
    assert got == [
        [at("20240102 13:30"), "2330", "100", "101", "99", "100", "1", "1"],
        [at("20240102 13:30"), "2330", "13:29", "101", "99", "100", "1", "1"],  # every "13:30" of the line
    ]


def test_warrant_lines_are_neither_retimed_nor_folded(minutes, seen):
    rows = [line("20240102", "13:29", "03001P"), line("20240102", "13:30", "03001P"),
            line("20240102", "13:45", "03001P")]
    got = minute_bars(minutes, seen, "Warrant", "03001P", rows)
    assert ends(got) == ["20240102 13:30", "20240102 13:31", "20240102 13:46"]


@pytest.mark.parametrize(
    "rows, expected",
    [
        # 13:45 into 13:44: larger high, smaller low (texts of floats), later close and amount, summed volume
        ([fline("13:44", o=10, h=12, lo=9, c=11, v=3, a=30), fline("13:45", o=11, h=13, lo=10, c=12, v=4, a=34)],
         [["13:45", "10", "13.0", "9.0", "12", 7.0, "34"]]),
        ([fline("04:59", h=105, lo=95), fline("05:00", h=104, lo=96, c=101, v=2, a=3)],
         [["05:00", "100", "105.0", "95.0", "101", 3.0, "3"]]),
        # 13:30 as the last row, or before another contract: folded
        ([fline("13:29"), fline("13:30", h=102, v=5)], [["13:30", "100", "102.0", "99.0", "100", 6.0, "1"]]),
        ([fline("13:29"), fline("13:30", v=5), fline("13:31", code="TXFB4")],
         [["13:30", "100", "101.0", "99.0", "100", 6.0, "1"], ["13:32", "100", "101", "99", "100", "1", "1"]]),
        # 13:30 before a 13:31 of the same contract: an ordinary minute
        ([fline("13:29"), fline("13:30"), fline("13:31")],
         [["13:30", "100", "101", "99", "100", "1", "1"], ["13:31", "100", "101", "99", "100", "1", "1"],
          ["13:32", "100", "101", "99", "100", "1", "1"]]),
        # a closing minute in the first row stays
        ([fline("13:45", v=2)], [["13:46", "100", "101", "99", "100", "2", "1"]]),
        # a second closing minute in a row joins the same surviving minute, not the deleted one
        ([fline("13:44", v=1), fline("13:45", v=2), fline("13:45", v=4, c=107, h=108, a=9)],
         [["13:45", "100", "108.0", "99.0", "107", 7.0, "9"]]),
        ([fline("13:44", v=1), fline("13:45", v=2), fline("05:00", v=4, lo=90)],
         [["13:45", "100", "101.0", "90.0", "100", 7.0, "1"]]),
    ],
)
def test_futures_closing_minutes_fold(monkeypatch, seen, rows, expected):
    monkeypatch.setattr(candle, "getCandle2", lambda *a: list(rows))
    candle.getTACandle("20240102", "20240102", "TXF", "Future", "1", 5)
    got = seen[-1][0]
    assert [[b[0].strftime("%H:%M")] + b[2:] for b in got] == expected


def test_futures_fold_for_every_selector_and_never_for_options(minutes, seen):
    got = minute_bars(minutes, seen, "Future", "TXF", [fline("13:44"), fline("13:45")], dn="7")
    assert got == []  # selector outside the three reads nothing ...
    got = minute_bars(minutes, seen, "Future", "TXF", [fline("13:44")], dn="0",
                      night=[fline("04:59", date="20240103"), fline("05:00", date="20240103")])
    assert ends(got) == ["20240102 13:45", "20240103 05:00"]
    opt = [fline("13:44", code="TXO17000A4"), fline("13:45", code="TXO17000A4")]
    got = minute_bars(minutes, seen, "Option", "TXO17000A4", opt, dn="1")
    assert ends(got) == ["20240102 13:45", "20240102 13:46"]


def test_longer_lines_keep_their_extra_fields(minutes, seen):
    got = minute_bars(minutes, seen, "Stock", "2330", [line("20240102", "09:00", "2330") + ",x,y"])
    assert got == [[at("20240102 09:01"), "2330", "100", "101", "99", "100", "1", "1", "x", "y"]]


# ---- the bar step and the stock grid


def test_bar_step_values(builder):
    rows = [minute("20240102 09:01", o=10, h=11, lo=9, c=10.5, v=2, a=100),
            minute("20240102 09:02", code="2317", o=11, h=14, lo=9, c=12, v=3, a=250),
            minute("20240102 09:03", o=12, h=13, lo=8, c=9, v=4, a=300),
            minute("20240102 09:06", o=1, v=5, a=9)]
    bars = builder.changeCandle(rows, 5, "Stock", "0")
    assert bars == [[at("20240102 09:05"), "2330", 10.0, 14.0, 8.0, 9.0, 9.0, 300.0],
                    [at("20240102 09:10"), "2330", 1.0, 1.0, 1.0, 1.0, 5.0, 9.0]]
    assert all(type(x) is float for b in bars for x in b[2:])
    assert bars[0][1] is rows[0][1]


@pytest.mark.parametrize(
    "minutes, n, expected",
    [
        (run("20240102", "09:01", "09:06"), 5, ["20240102 09:05", "20240102 09:10"]),
        (["20240102 10:07", "20240102 10:31"], 5, ["20240102 10:10", "20240102 10:35"]),
        # a full day: its last bar is stamped 13:30, the next day starts at 09:00 again
        (run("20240102", "09:01", "13:30") + run("20240103", "09:01", "10:00"), 60,
         ["20240102 10:00", "20240102 11:00", "20240102 12:00", "20240102 13:00", "20240102 13:30", "20240103 10:00"]),
        # a short day hands its grid on to the next day
        (run("20240102", "09:01", "11:55") + run("20240103", "09:01", "09:16"), 7,
         ends([[t] for t in [at("20240102 09:07") + datetime.timedelta(minutes=7 * k) for k in range(25)]])
         + ["20240103 09:02", "20240103 09:09", "20240103 09:16"]),
        (run("20240102", "09:01", "13:30") + run("20240103", "09:01", "09:14"), 7,
         ends([[t] for t in [at("20240102 09:07") + datetime.timedelta(minutes=7 * k) for k in range(38)]])
         + ["20240102 13:30", "20240103 09:07", "20240103 09:14"]),
        # a day without trades makes no bar; a single minute at or after 13:30 ends 13:30
        (["20240102 09:01", "20240104 13:30"], 60, ["20240102 10:00", "20240104 13:30"]),
        (["20240102 13:30"], 100, ["20240102 13:30"]),
        (["20240102 09:01"], 290, ["20240102 13:30"]),  # 13:50 is at or after 13:30
        (["20240102 09:01"], 200, ["20240102 12:20"]),
    ],
)
def test_stock_grid(builder, minutes, n, expected):
    assert ends(builder.changeCandle([minute(t) for t in minutes], n, "Stock", "0")) == expected


@pytest.mark.parametrize("n", [5, 5.9, "5", True, 1])
def test_bar_length_as_int_reads_it(builder, n):
    got = ends(builder.changeCandle([minute(t) for t in run("20240102", "09:01", "09:06")], n, "Stock", "0"))
    width = int(n)
    assert got[0] == (at("20240102 09:00") + datetime.timedelta(minutes=width)).strftime("%Y%m%d %H:%M")


def test_other_kinds_give_none(builder):
    assert builder.changeCandle([], 5, "stock", "0") is None
    assert builder.changeCandle("not minute bars", "x", "Index", "0") is None


# ---- the futures grid


def fut(minutes, n, dn, codes=None):
    rows = [minute(t, codes[i] if codes else "TXFA4") for i, t in enumerate(minutes)]
    return ends(candle.changeCandle(rows, n, "Future", dn))


DAY2 = run("20240102", "08:46", "13:45")
NIGHT2 = run("20240102", "15:01", "23:59") + run("20240103", "00:00", "05:00")
DAY3 = run("20240103", "08:46", "13:45")


@pytest.mark.parametrize(
    "minutes, n, dn, expected",
    [
        # both sessions, 60 minutes: day bars to 13:45, night bars from 16:00 to 05:00
        (DAY2 + NIGHT2 + DAY3[:60], 60, "0",
         [f"20240102 {h:02d}:45" for h in range(9, 14)] + [f"20240102 {h:02d}:00" for h in range(16, 24)]
         + [f"20240103 {h:02d}:00" for h in range(0, 6)] + ["20240103 09:45"]),
        # a day session alone, 45 minutes: the last bar (14:00) is cut to 13:45
        (DAY2, 45, "1", [(at("20240102 08:45") + datetime.timedelta(minutes=45 * k)).strftime("%Y%m%d %H:%M")
                         for k in range(1, 7)] + ["20240102 13:45"]),
        # 100-minute night bars: none in [05:00, 06:00); the last ends 06:00 and the final cut makes it 05:00
        (NIGHT2, 100, "2", ["20240102 16:40", "20240102 18:20", "20240102 20:00", "20240102 21:40",
                            "20240102 23:20", "20240103 01:00", "20240103 02:40", "20240103 04:20",
                            "20240103 05:00"]),
        # a bar length that does not divide the session: 13 minutes
        (run("20240102", "13:20", "13:45"), 13, "1", ["20240102 13:31", "20240102 13:44", "20240102 13:45"]),
        # 290 minutes from 08:45: 13:35, then 18:25, which no window of the final cut holds
        (DAY2, 290, "1", ["20240102 13:35", "20240102 18:25"]),
    ],
)
def test_futures_grid(builder, minutes, n, dn, expected):
    rows = [minute(t, "TXFA4") for t in minutes]
    assert ends(builder.changeCandle(rows, n, "Future", dn)) == expected


def test_weekend_night_restarts_on_the_nights_own_date(builder):
    # Friday's night ends Saturday 05:00; the grid restarts at Saturday 08:45
    # and runs on in whole bar lengths to Monday.
    fri_night = run("20240105", "15:01", "23:59") + run("20240106", "00:00", "05:00")
    monday = run("20240108", "08:46", "09:50")
    rows = [minute(t, "TXFA4") for t in fri_night + monday]
    assert ends(builder.changeCandle(rows, 60, "Future", "0"))[-3:] == ["20240106 05:00", "20240108 09:45",
                                                                        "20240108 10:45"]
    # 7 minutes: two days (2880 minutes) from Saturday 08:45 is no multiple of 7
    got = ends(builder.changeCandle(rows, 7, "Future", "0"))
    assert got[got.index("20240106 05:00") + 1:][:2] == ["20240108 08:49", "20240108 08:56"]
    # selector "1" restarts at 08:45 of the next minute's date
    fri, mon = run("20240105", "08:46", "13:45"), run("20240108", "08:46", "09:00")
    rows = [minute(t, "TXFA4") for t in fri + mon]
    assert ends(builder.changeCandle(rows, 7, "Future", "1"))[-4:] == ["20240105 13:45", "20240108 08:52",
                                                                       "20240108 08:59", "20240108 09:06"]


def test_days_without_a_night(builder):
    rows = [minute(t, "TXFA4") for t in DAY2 + DAY3]
    got = ends(builder.changeCandle(rows, 60, "Future", "0"))
    # the day-to-night test fires at the end of the first day: the next day lies on the 15:00 grid
    assert got[4:7] == ["20240102 13:45", "20240103 09:00", "20240103 10:00"]


def test_night_ending_before_midnight(builder):
    rows = [minute(t, "TXFA4") for t in DAY2 + run("20240102", "15:01", "22:30") + DAY3[:30]]
    got = ends(builder.changeCandle(rows, 60, "Future", "0"))
    assert got[-3:] == ["20240102 23:00", "20240103 09:00", "20240103 10:00"]


@pytest.mark.parametrize(
    "last, dn, n, expected",
    [
        # "0": a last bar at 13:45 stays, and the next day lies on the 15:00 grid
        ("13:45", "0", 60, ["20240102 13:45", "20240103 09:00"]),
        # "1": a bar that ends at 13:45 restarts the grid at 08:45 ...
        ("13:45", "1", 59, ["20240102 13:45", "20240103 09:44"]),
        # ... one that ends at 13:40 (the minutes stop early) does not: the old grid runs on
        ("13:40", "1", 59, ["20240102 13:40", "20240103 09:20"]),
    ],
)
def test_day_close(builder, last, dn, n, expected):
    rows = [minute(t, "TXFA4") for t in run("20240102", "13:01", last) + DAY3[:10]]
    assert ends(builder.changeCandle(rows, n, "Future", dn))[-2:] == expected


@pytest.mark.parametrize("dn, next_bar", [("0", "20240103 09:00"), ("1", "20240103 09:45")])
def test_contract_change_after_the_day_cuts_to_1330(builder, dn, next_bar):
    day = run("20240102", "13:01", "13:30")
    rows = [minute(t, "TXFA4") for t in day] + [minute(t, "TXFB4") for t in DAY3[:10]]
    got = builder.changeCandle(rows, 60, "Future", dn)
    assert ends(got) == ["20240102 13:30", next_bar]
    assert [b[1] for b in got] == ["TXFA4", "TXFB4"]


@pytest.mark.parametrize(
    "minutes, n, dn, last",
    [
        (run("20240102", "13:26", "13:35"), 10, "1", "20240102 13:30"),  # (13:30, 13:45) -> 13:30
        (run("20240102", "13:46", "13:50"), 10, "1", "20240102 13:45"),  # (13:45, 15:00) -> 13:45
        (run("20240102", "13:41", "13:45"), 15, "1", "20240102 13:45"),  # a bound stays
        (run("20240102", "14:01", "14:05"), 60, "1", "20240102 13:45"),
        (run("20240102", "15:01", "15:05"), 60, "1", "20240102 15:45"),  # past 15:00: no window
        (["20240102 23:00", "20240103 04:00", "20240103 05:30"], 60, "2", "20240103 05:00"),  # (05:00, 07:00)
        (["20240102 23:00", "20240103 04:00", "20240103 06:30"], 60, "2", "20240103 07:00"),  # 07:00 stays
        # the date is that of the minute before the last: 07:00 of the next date is no bound
        (["20240102 23:00", "20240103 06:30"], 60, "2", "20240103 07:00"),
        (["20240102 23:00", "20240103 05:30"], 60, "2", "20240103 06:00"),
    ],
)
def test_final_cut(builder, minutes, n, dn, last):
    rows = [minute(t, "TXFA4") for t in minutes]
    assert ends(builder.changeCandle(rows, n, "Future", dn))[-1] == last


def test_final_cut_takes_the_date_of_the_minute_before_the_last(builder):
    # 290 minutes under "1": the single minute of the new day keeps 13:35
    rows = [minute(t, "TXFA4") for t in DAY2 + ["20240103 08:46"]]
    assert ends(builder.changeCandle(rows, 290, "Future", "1"))[-1] == "20240103 13:35"
    # one minute bar: its own date
    assert ends(builder.changeCandle([minute("20240103 13:30", "TXFA4")], 290, "Future", "1")) == ["20240103 13:30"]


# ---- what the package decides: lengths below a minute, warrants and options, cuts that would go back


@pytest.mark.parametrize("n", [0, -5, "0", 0.5, False])
@pytest.mark.parametrize("kind", ["Stock", "Future", "Warrant", "Option"])
def test_bar_length_below_one_minute(builder, n, kind):
    with pytest.raises(ValueError, match="bar length must be at least one minute"):
        builder.changeCandle([minute("20240102 09:01")], n, kind, "1")


@pytest.mark.parametrize(
    "kind, minutes, codes, n, dn, expected",
    [
        # stock minutes after the close, 1-minute bars: the closing rule would stamp 13:30 twice
        ("Stock", run("20240102", "13:29", "13:33"), None, 1, "0",
         ["20240102 13:29", "20240102 13:30", "20240102 13:31", "20240102 13:32", "20240102 13:33"]),
        # futures minutes that stop at 13:40, 5-minute bars: the final cut would go back to 13:30
        ("Future", run("20240102", "13:26", "13:40"), None, 5, "1",
         ["20240102 13:30", "20240102 13:35", "20240102 13:40"]),
        # a contract change after 13:40 under "0": the cut to 13:30 would go back as well
        ("Future", run("20240102", "13:26", "13:40") + ["20240103 08:46"], ["TXFA4"] * 15 + ["TXFB4"], 5, "0",
         ["20240102 13:30", "20240102 13:35", "20240102 13:40", "20240103 08:50"]),
        # ... under "1" the cut to 13:30 is skipped and the grid still restarts
        ("Future", run("20240102", "13:26", "13:40") + ["20240103 08:46"], ["TXFA4"] * 15 + ["TXFB4"], 7, "1",
         ["20240102 13:32", "20240102 13:39", "20240102 13:46", "20240103 08:52"]),
    ],
)
def test_cuts_never_go_back(builder, kind, minutes, codes, n, dn, expected):
    rows = [minute(t, codes[i] if codes else "TXFA4") for i, t in enumerate(minutes)]
    got = ends(builder.changeCandle(rows, n, kind, dn))
    assert got == expected


def test_warrant_closing_minute_joins_the_bar_ending_1330(builder):
    rows = [minute(t, "03001P", o=i) for i, t in enumerate(run("20240102", "13:21", "13:31"))]
    bars = builder.changeCandle(rows, 5, "Warrant", "0")
    assert ends(bars) == ["20240102 13:25", "20240102 13:30"]
    assert bars[-1][5] == 10.0 and bars[-1][6] == 6.0  # the 13:30 minute's close, six minutes


def test_option_closing_minutes_join_the_closing_bars(builder):
    day = run("20240102", "13:36", "13:46")
    night = run("20240102", "15:01", "15:05") + run("20240103", "04:56", "05:01")
    rows = [minute(t, "TXO17000A4", o=i) for i, t in enumerate(day + night)]
    bars = builder.changeCandle(rows, 5, "Option", "0")
    assert ends(bars) == ["20240102 13:40", "20240102 13:45", "20240102 15:05", "20240103 05:00"]
    assert [b[6] for b in bars] == [5.0, 6.0, 5.0, 6.0]
    assert bars[1][5] == 10.0  # the 13:45 minute's close
    assert ends(builder.changeCandle(rows[:11], 5, "Option", "1")) == ["20240102 13:40", "20240102 13:45"]


# ---- errors


def test_changecandle_errors(builder):
    with pytest.raises(IndexError, match="list index out of range"):
        builder.changeCandle([], 5, "Stock", "0")
    with pytest.raises(ValueError, match="invalid literal for int"):
        builder.changeCandle([], "x", "Stock", "0")  # the stock grid reads N first
    with pytest.raises(IndexError, match="list index out of range"):
        builder.changeCandle([], "x", "Future", "1")  # the futures grid reads the first minute first
    with pytest.raises(TypeError):
        builder.changeCandle([minute("20240102 09:01")], None, "Future", "1")
    with pytest.raises(UnboundLocalError, match=r"^local variable 'StartTime' referenced before assignment$"):
        builder.changeCandle([minute("20240102 09:01", "TXFA4")], 5, "Future", "3")
    bad = minute("20240102 09:01", "TXFA4")
    bad[4] = "x"
    with pytest.raises(ValueError, match="could not convert string to float: 'x'"):
        builder.changeCandle([bad], 5, "Future", "3")  # the first minute is read before StartTime
    with pytest.raises(IndexError, match="list index out of range"):
        builder.changeCandle([minute("20240102 09:00")], 5, "Stock", "0")  # no bar to join
    with pytest.raises(IndexError, match="list index out of range"):
        builder.changeCandle([minute("20240102 08:45", "TXFA4")], 5, "Future", "1")
    with pytest.raises(IndexError):
        builder.changeCandle([minute("20240102 09:01")[:7]], 5, "Stock", "0")
    text = minute("20240102 09:01")
    text[0] = "2024-01-02 09:01:00"
    with pytest.raises(TypeError, match="'>' not supported between instances of 'str' and 'datetime.datetime'"):
        builder.changeCandle([text], 5, "Stock", "0")
    text[0] = "2024010x"
    with pytest.raises(ValueError, match="does not match format"):
        builder.changeCandle([text], 5, "Stock", "0")


def test_changecandle_takes_what_float_takes(builder):
    rows = [[at("20240102 09:01"), "2330", " 1_0 ", 11, 9.5, "1e1", True, "١٢"]]
    assert builder.changeCandle(rows, 5, "Stock", "0") == [[at("20240102 09:05"), "2330", 10.0, 11.0, 9.5, 10.0,
                                                            1.0, 12.0]]


def test_changecandle_takes_any_datetime(builder):
    rows = [[datetime.datetime(2024, 1, 2, 9, 1, 30), "2330", "1", "1", "1", "1", "1", "1"],
            (datetime.datetime(2024, 1, 2, 9, 5, 0, 1), "2330", "2", "2", "2", "2", "1", "1")]
    assert ends(builder.changeCandle(rows, 5, "Stock", "0")) == ["20240102 09:05", "20240102 09:10"]


def write_day(minutes, date, rows, kind=("Stock", "_F06.txt")):
    minutes.write(kind[0], date + kind[1], rows)


@pytest.mark.parametrize(
    "row",
    [
        "20240102,09:00,2330,1,1,1,1,1",  # eight fields: IndexError
        "20240102,9:000,2330,1,1,1,1,1,1",  # strptime: unconverted data
        "20240132,09:00,2330,1,1,1,1,1,1",  # strptime: no match
        "20240230,09:00,2330,1,1,1,1,1,1",  # a day the month does not have
        "20240102,09:00,2330,1,1,x,1,1,1",  # float()
    ],
)
def test_request_errors(minutes, builder, row):
    write_day(minutes, "20240102", [line("20240102", "09:00", "2330"), row])
    with pytest.raises(Exception) as expected:
        python_bars.getTACandle("20240102", "20240102", "2330", "Stock", "0", 5)
    with pytest.raises(type(expected.value)) as err:
        builder.getTACandle("20240102", "20240102", "2330", "Stock", "0", 5)
    assert str(err.value) == str(expected.value)


def test_request_errors_in_the_fold_come_first(minutes, builder):
    rows = [fline("13:44", h="x"), fline("13:45"), "20240102,99:99,TXFA4,1,1,1,1,1,1"]
    minutes.write("Future", "20240102_I020.txt", rows)
    with pytest.raises(ValueError, match="could not convert string to float: 'x'"):
        builder.getTACandle("20240102", "20240102", "TXFA4", "Future", "1", 5)


def test_range_without_lines(minutes, builder):
    minutes.folder("Stock")
    with pytest.raises(IndexError, match="list index out of range"):
        builder.getTACandle("20240102", "20240103", "2330", "Stock", "0", 5)
    minutes.folder("Future")
    with pytest.raises(IndexError, match="list index out of range"):
        builder.getTACandle("20240102", "20240103", "TXF", "Future", "9", "x")


def test_line_with_a_time_the_fast_form_does_not_read(minutes, builder):
    # strptime reads a day written " 2"; float() reads spaces and underscores
    write_day(minutes, "20240102", [line("20240102", "09:00", "2330"), "202401 2,09:03,2330,1_0, 11 ,9,10,1,1"])
    got = builder.getTACandle("20240102", "20240102", "2330", "Stock", "0", 5)
    assert list(got["time"]) == [at("20240102 09:05")]
    assert got["high"].tolist() == [101.0] and got["low"].tolist() == [9.0] and got["volume"].tolist() == [2.0]


# ---- the bar dict and the bar frame


def test_bar_dict_layout(minutes, builder):
    write_day(minutes, "20240102", [line("20240102", f"09:{m:02d}", "2330", close=100 + m) for m in range(12)])
    got = builder.getTACandle("20240102", "20240102", "2330", "Stock", "0", 5)
    assert type(got) is dict and list(got) == KEYS
    assert all(type(a) is np.ndarray and a.ndim == 1 and len(a) == 3 for a in got.values())
    assert got["time"].dtype == object and all(type(t) is datetime.datetime for t in got["time"])
    assert list(got["time"]) == [at("20240102 09:05"), at("20240102 09:10"), at("20240102 09:15")]
    assert got["product"].dtype == np.dtype("<U4") and got["product"].tolist() == ["2330"] * 3
    assert all(got[k].dtype == np.float64 for k in KEYS[2:])
    assert got["open"].tolist() == [100.0, 105.0, 110.0]
    assert got["close"].tolist() == [104.0, 109.0, 111.0]
    assert got["volume"].tolist() == [5.0, 5.0, 2.0]


def test_product_array_is_as_wide_as_the_longest_bar_code(monkeypatch, builder):
    lines = ["20240102,09:00,TXFA4,1,1,1,1,1,1", "20240102,09:01,TXFA4LONG,1,1,1,1,1,1",
             "20240102,09:05,TXFÅ4,1,1,1,1,1,1"]
    monkeypatch.setattr(candle, "getCandle2", lambda *a: list(lines))
    got = builder.getTACandle("20240102", "20240102", "TXF", "Future", "1", 5)
    assert got["product"].dtype == np.dtype("<U5")  # the long code opened no bar
    assert got["product"].tolist() == ["TXFA4", "TXFÅ4"]


def test_bar_frame(minutes):
    write_day(minutes, "20240102", [line("20240102", f"09:{m:02d}", "2330") for m in range(12)])
    frame = candle.getDFCandle("20240102", "20240102", "2330", "Stock", "0", 5)
    expected = candle.getTACandle("20240102", "20240102", "2330", "Stock", "0", 5)
    assert type(frame) is pd.DataFrame
    assert frame.index.name == "time" and list(frame.index) == list(expected["time"])
    assert list(frame.columns) == KEYS[1:]
    assert frame["product"].tolist() == ["2330"] * 3
    assert frame["close"].tolist() == expected["close"].tolist()


# ---- late binding


def test_request_passes_its_arguments_and_uses_the_names_it_finds(monkeypatch):
    got = []
    monkeypatch.setattr(candle, "getCandle2", lambda *a: got.append(a) or ["20240102,09:00,2330,1,2,0.5,1,3,4"])
    arrays = []

    class FakeNp:
        @staticmethod
        def array(values):
            arrays.append(values)
            return ("array", len(values))

    monkeypatch.setattr(candle, "np", FakeNp)
    result = candle.getTACandle("a", "b", "2330", "Stock", 7, 5.5)
    assert got == [("a", "b", "2330", "Stock", 7)]
    assert list(result) == KEYS and arrays == [[at("20240102 09:05")], ["2330"], [1.0], [2.0], [0.5], [1.0],
                                                 [3.0], [4.0]]


def test_request_calls_the_changecandle_it_finds(monkeypatch, seen):
    monkeypatch.setattr(candle, "getCandle2", lambda *a: ["20240102,09:00,2330,1,2,0.5,1,3,4"])
    result = candle.getTACandle("a", "b", "2330", "Stock", "0", 5)
    assert result["product"].tolist() == ["X"] and result["amount"].tolist() == [4.0]
    assert seen == [([[at("20240102 09:01"), "2330", "1", "2", "0.5", "1", "3", "4"]], 5, "Stock", "0")]


def test_request_uses_the_datetime_it_finds(monkeypatch):
    monkeypatch.setattr(candle, "getCandle2", lambda *a: ["20240102,09:00,2330,1,2,0.5,1,3,4"])

    class Stamp(datetime.datetime):
        pass

    monkeypatch.setattr(candle, "datetime", types.SimpleNamespace(datetime=Stamp, timedelta=datetime.timedelta))
    got = candle.getTACandle("a", "b", "2330", "Stock", "0", 5)
    assert [type(t) for t in got["time"]] == [Stamp]
    # A module of its own, so that this module's namespace keeps its order.
    spec = importlib.util.spec_from_file_location("candle", candle.__file__)
    alone = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(alone)
    alone.getCandle2 = lambda *a: ["20240102,09:00,2330,1,2,0.5,1,3,4"]
    del alone.datetime
    with pytest.raises(NameError, match="name 'datetime' is not defined"):
        alone.getTACandle("a", "b", "2330", "Stock", "0", 5)


def test_changecandle_uses_the_names_it_finds(monkeypatch):
    rows = [minute("20240102 09:01")]
    monkeypatch.setattr(candle, "float", lambda x: 7.0, raising=False)
    assert candle.changeCandle(rows, 5, "Stock", "0")[0][2:] == [7.0] * 6
    monkeypatch.setattr(candle, "int", lambda x: 60, raising=False)
    assert ends(candle.changeCandle(rows, 5, "Stock", "0")) == ["20240102 10:00"]
