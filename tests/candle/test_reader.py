"""getCandle and getCandle2: date lists, filters, reading, stock, warrant and
futures lines."""

import builtins
import datetime
import os

import pytest

from conftest import line
from quorvaninfo.Tessaro import candle

D1, D2, D3 = "20240102", "20240103", "20240104"


def stock_day(date, codes=("2330", "2317")):
    return [line(date, "09:00", c) for c in codes] + [line(date, "09:01", c) for c in codes]


# ---- date lists


def test_one_folder_lists_each_date_once(minutes, reader):
    minutes.write("Stock", f"{D1}_F06.txt", stock_day(D1))
    minutes.write("Stock", f"{D2}_F06.txt", stock_day(D2))
    minutes.write("Stock", f"{D2}_F06.txt.bak", ["stale copy"])
    got = reader.getCandle2(D1, D3, "2330", "Stock", "0")
    assert got == [line(d, t, "2330") for d in (D1, D2) for t in ("09:00", "09:01")]


@pytest.mark.parametrize(
    "d1, d2, dates",
    [
        ("2024", "20991231", ["20240102", "20250102"]),  # a year alone keeps that year and later
        ("0", "2024", ["20231229"]),  # ... and, as the last date, only the years before
        ("20240102", "20240102", ["20240102"]),
        ("20250102", "20240102", []),  # first date after the last
        ("202401", "2024011", ["20240102"]),
    ],
)
def test_bounds_compare_as_text(minutes, reader, d1, d2, dates):
    for d in ("20231229", "20240102", "20250102"):
        minutes.write("Stock", f"{d}_F06.txt", [line(d, "09:00", "2330")])
    assert [x[:8] for x in reader.getCandle2(d1, d2, "2330", "Stock", "0")] == dates


def test_name_with_hyphens_falls_between_years(minutes, reader):
    minutes.write("Stock", "20231229_F06.txt", [line("20231229", "09:00", "2330")])
    minutes.write("Stock", "2024-01-02_F06.txt", [line("20240102", "09:00", "2330")])
    assert reader.getCandle2("20231229", "20231231", "2330", "Stock", "0") == [line("20231229", "09:00", "2330")]
    with pytest.raises(FileNotFoundError) as err:
        reader.getCandle2("20231201", "20240110", "2330", "Stock", "0")
    assert err.value.filename.endswith("/Stock/2024-01-_F06.txt")


def test_empty_folder_and_missing_folders(minutes, reader, monkeypatch):
    minutes.folder("Stock")
    assert reader.getCandle2("0", "9", "2330", "Stock", "0") == []
    with pytest.raises(FileNotFoundError) as err:
        reader.getCandle2("0", "9", "123456", "Warrant", "0")
    assert err.value.filename == os.environ["APPDATA"] + "/quorvan/tmp/Minutes/Warrant/"
    monkeypatch.delenv("APPDATA")
    with pytest.raises(KeyError, match="APPDATA"):
        reader.getCandle2("0", "9", "2330", "Stock", "0")


def test_listed_date_without_its_file(minutes, reader):
    minutes.write("Stock", f"{D1}_F17.txt", stock_day(D1))
    with pytest.raises(FileNotFoundError) as err:
        reader.getCandle2(D1, D1, "2330", "Stock", "0")
    assert err.value.filename.endswith(f"/Stock/{D1}_F06.txt")


def test_dates_that_are_not_text(minutes, reader):
    minutes.folder("Stock")
    assert reader.getCandle2(20240101, 20240131, "2330", "Stock", "0") == []
    minutes.write("Stock", f"{D1}_F06.txt", stock_day(D1))
    with pytest.raises(TypeError, match="'>=' not supported between instances of 'str' and 'int'"):
        reader.getCandle2(20240101, 20240131, "2330", "Stock", "0")


# ---- filter windows and lines as read


@pytest.mark.parametrize(
    "kind, name, product, found",
    [
        ("Stock", "_F06.txt", "2330", ["2330"]),
        ("Stock", "_F06.txt", "233", []),  # a code of another width never matches a full line
        ("Stock", "_F06.txt", "23301", []),
        ("Warrant", "_F17.txt", "03001P", ["03001P"]),
        ("Warrant", "_F17.txt", "03001", []),
        ("Warrant", "_F17.txt", "2330", []),
    ],
)
def test_filter_window(minutes, reader, kind, name, product, found):
    codes = ["2330", "23301", "233", "03001P", "03001PX"]
    minutes.write(kind, D1 + name, [line(D1, "09:00", c) for c in codes])
    assert [x.split(",")[2] for x in reader.getCandle2(D1, D1, product, kind, None)] == found


def test_window_is_a_slice_of_the_raw_line(minutes, reader):
    # A short last line without a line feed ends where a three-character code
    # would: the slice is cut back and matches; with its line feed it does not.
    minutes.write("Stock", f"{D1}_F06.txt", "20240102,09:00,233,")
    minutes.write("Stock", f"{D2}_F06.txt", "20240103,09:00,233,\n")
    assert reader.getCandle2(D1, D2, "233", "Stock", "0") == ["20240102,09:00,233,"]


def test_universal_newlines_and_stripping(minutes, reader):
    a, b, c, d = (line(D1, f"09:0{i}", "2330") for i in range(4))
    minutes.write("Stock", f"{D1}_F06.txt", f"{a}\r\n{b}\r{c}\n\r\n{d}  \r")
    assert reader.getCandle2(D1, D1, "2330", "Stock", "0") == [a, b, c, d + "  "]
    minutes.write("Stock", f"{D2}_F06.txt", f"\n\n{a}")  # the last line has no line feed
    assert reader.getCandle2(D2, D2, "2330", "Stock", "0") == [a]


def test_lines_are_kept_as_they_stand(minutes, reader):
    rows = [line(D1, "09:05", "2330"), line(D1, "09:01", "2330"), line(D1, "09:05", "2330")]
    minutes.write("Stock", f"{D1}_F06.txt", rows)
    assert reader.getCandle2(D1, D1, "2330", "Stock", "0") == rows


def test_positions_count_characters(minutes, reader):
    wide = line(D1, "09:00", "2330").replace(",100,", ",一〇〇,")
    minutes.write("Stock", f"{D1}_F06.txt", [wide, "2024010２,09:01,2330,1,1,1,1,1,1", line(D1, "09:02", "2330")])
    assert reader.getCandle2(D1, D1, "2330", "Stock", "0") == [
        wide,
        "2024010２,09:01,2330,1,1,1,1,1,1",
        line(D1, "09:02", "2330"),
    ]
    # A byte-order mark is a character of the first line and moves its code.
    minutes.write("Stock", f"{D2}_F06.txt", "\ufeff" + line(D2, "09:00", "2330") + "\n" + line(D2, "09:01", "2330"))
    assert reader.getCandle2(D2, D2, "2330", "Stock", "0") == [line(D2, "09:01", "2330")]
    assert reader.getCandle2(D2, D2, "0,233", "Stock", "0") == []


@pytest.mark.parametrize("bad", [b"\xff", b"\xe4\xb8", b"\xed\xa0\x80", b"\xc0\xaf"])
def test_decoding_errors_are_the_interpreters(minutes, reader, bad):
    body = ("".join(line(D1, "09:00", "2330") + "\n" for _ in range(300))).encode() + bad + b"\n"
    path = minutes.write("Stock", f"{D1}_F06.txt", body)
    with pytest.raises(UnicodeDecodeError) as err:
        reader.getCandle2(D1, D1, "2330", "Stock", "0")
    with pytest.raises(UnicodeDecodeError) as expected, open(path) as f:
        f.readlines()
    assert str(err.value) == str(expected.value)


def test_product_that_is_not_text(minutes, reader):
    minutes.write("Stock", f"{D1}_F06.txt", "")
    assert reader.getCandle2(D1, D1, 2330, "Stock", "0") == []
    minutes.write("Stock", f"{D2}_F06.txt", stock_day(D2))
    with pytest.raises(TypeError, match='can only concatenate str'):
        reader.getCandle2(D1, D2, 2330, "Stock", "0")


# ---- the two entries and the dispatch


@pytest.mark.parametrize("kind", ["stock", "Stock ", "", None, "Index"])
def test_kind_outside_the_four(monkeypatch, kind):
    monkeypatch.delenv("APPDATA", raising=False)
    assert candle.getCandle2(D1, D2, "2330", kind, "0") is None
    assert candle.getCandle(5, "2330", kind, "0") is None


@pytest.mark.parametrize("kind", ["Future", "Option"])
@pytest.mark.parametrize("dn", [0, "3", "", None, "00"])
def test_session_outside_the_list_reads_nothing(monkeypatch, kind, dn):
    monkeypatch.delenv("APPDATA", raising=False)
    assert candle.getCandle2(D1, D2, "TXF", kind, dn) == []


@pytest.mark.parametrize("dn", ["0", "1", "2", 7, None])
def test_stock_and_warrant_ignore_the_session(minutes, reader, dn):
    minutes.write("Warrant", f"{D1}_F17.txt", [line(D1, "09:00", "03001P")])
    assert reader.getCandle2(D1, D1, "03001P", "Warrant", dn) == [line(D1, "09:00", "03001P")]


def dated(days_ago):
    return (datetime.date.today() - datetime.timedelta(days=days_ago)).strftime("%Y%m%d")


def test_get_candle_reads_today_and_the_61_days_before(minutes, reader):
    for ago in (-1, 0, 61, 62):
        minutes.write("Stock", f"{dated(ago)}_F06.txt", [line(dated(ago), "09:00", "2330")])
    got = reader.getCandle(10, "2330", "Stock", "0")
    assert [x[:8] for x in got] == [dated(61), dated(0)]


@pytest.mark.parametrize(
    "num, count",
    [(0, 0), (-3, 0), (0.99, 0), ("0", 0), (False, 0), (1, 1), (2.9, 2), ("5", 5), (" 3 ", 3), (True, 1), (100, 8)],
)
def test_get_candle_count(minutes, reader, num, count):
    rows = [line(dated(1), f"09:0{i}", "2330") for i in range(4)] + [line(dated(0), f"09:0{i}", "2330") for i in range(4)]
    minutes.write("Stock", f"{dated(1)}_F06.txt", rows[:4])
    minutes.write("Stock", f"{dated(0)}_F06.txt", rows[4:])
    assert reader.getCandle(num, "2330", "Stock", "0") == (rows[-count:] if count else [])


def test_get_candle_below_one_reads_nothing(monkeypatch):
    monkeypatch.delenv("APPDATA", raising=False)
    assert candle.getCandle(0.5, "2330", "no such kind", "0") == []


@pytest.mark.parametrize("num, error", [("x", ValueError), ("2.5", ValueError), (None, TypeError), ([1], TypeError)])
def test_get_candle_count_that_int_refuses(monkeypatch, num, error):
    monkeypatch.delenv("APPDATA", raising=False)
    with pytest.raises(error):
        candle.getCandle(num, "2330", "Stock", "0")


def test_get_candle_takes_today_from_the_datetime_it_finds(minutes, monkeypatch):
    class Date(datetime.date):
        @classmethod
        def today(cls):
            return cls(2024, 3, 2)

    class FakeDatetime:
        date = Date
        timedelta = datetime.timedelta

    monkeypatch.setattr(candle, "datetime", FakeDatetime)
    for d in ("20231231", "20240101", "20240302", "20240303"):
        minutes.write("Stock", f"{d}_F06.txt", [line(d, "09:00", "2330")])
    assert [x[:8] for x in candle.getCandle(9, "2330", "Stock", "0")] == ["20240101", "20240302"]


def test_results_are_new_lists(minutes, reader):
    minutes.write("Stock", f"{D1}_F06.txt", stock_day(D1))
    first = reader.getCandle2(D1, D1, "2330", "Stock", "0")
    first.append("mine")
    assert reader.getCandle2(D1, D1, "2330", "Stock", "0") == first[:-1]


# ---- futures


def future_day(date, contracts, time="08:45"):
    return [line(date, time, c) for c in contracts]


@pytest.mark.parametrize(
    "contracts, front",
    [
        ([], "ZZZZZ"),
        (["MXFA4"], "ZZZZZ"),
        (["TXFK1", "TXFL1"], "TXFK1"),
        (["TXFA2", "TXFL1"], "TXFL1"),
        (["TXFA0", "TXFA1", "TXFL9"], "TXFL9"),
        (["TXFA0", "TXFB8", "TXFC9"], "TXFC9"),
        (["TXFB4", "TXFA4", "TXFB4", "MXFA3"], "TXFA4"),
    ],
)
def test_front_month(contracts, front):
    data = [x + "\n" for x in future_day(D1, contracts)]
    assert candle.getFutureName("TXF", data) == front
    assert candle.getFutureName("TXF", tuple(data)) == front  # through Python objects
    assert candle.getFutureName("TXFA4", data) == "ZZZZZ"


def test_front_month_of_a_short_field():
    with pytest.raises(IndexError, match="string index out of range"):
        candle.getFutureName("TXF", ["20240102,08:45,TXFA4,1", "20240102,08:45,TXFA"])
    with pytest.raises(TypeError):
        candle.getFutureName("TXF", None)


def future_files(minutes):
    """Two dates over a roll-over: TXFA4 is front on the first, TXFB4 on the second."""
    minutes.write("Future", f"{D1}_I020.txt", future_day(D1, ["TXFA4", "TXFB4", "MXFA4"]))
    minutes.write("Future_N", f"{D1}_I020_N.txt", future_day(D1, ["TXFB4", "TXFA4", "MXFA4"], "15:00"))
    minutes.write("Future", f"{D2}_I020.txt", future_day(D2, ["TXFB4", "TXFC4", "MXFB4"]))
    minutes.write("Future_N", f"{D2}_I020_N.txt", future_day(D2, ["TXFC4", "TXFB4"], "15:00"))


@pytest.mark.parametrize(
    "product, dn, expected",
    [
        ("TXF", "0", [(D1, "08:45", "TXFA4"), (D1, "15:00", "TXFA4"), (D2, "08:45", "TXFB4"), (D2, "15:00", "TXFB4")]),
        ("TXF", "1", [(D1, "08:45", "TXFA4"), (D2, "08:45", "TXFB4")]),
        ("MXF", "2", [(D1, "15:00", "MXFA4")]),
        ("TXFB4", "0", [(D1, "08:45", "TXFB4"), (D1, "15:00", "TXFB4"), (D2, "08:45", "TXFB4"), (D2, "15:00", "TXFB4")]),
        ("txf", "0", []),
        ("TXFB", "0", []),
        ("TXFB4X", "1", []),
    ],
)
def test_futures_lines(minutes, reader, product, dn, expected):
    future_files(minutes)
    assert reader.getCandle2(D1, D2, product, "Future", dn) == [line(*e) for e in expected]


def test_futures_count_limit(minutes, reader):
    future_files(minutes)
    assert reader.getCandle(2, "TXF", "Future", "0") == []  # the fixture's dates are long past
    for ago, contracts in ((1, ["TXFA4"] * 3), (0, ["TXFA4"] * 7)):
        minutes.write("Future", f"{dated(ago)}_I020.txt", future_day(dated(ago), contracts))
        minutes.write("Future_N", f"{dated(ago)}_I020_N.txt", [])
    got = reader.getCandle(5, "TXF", "Future", "0")
    assert got == [line(dated(0), "08:45", "TXFA4")] * 5
    assert len(reader.getCandle(50, "TXF", "Future", "1")) == 10


def test_both_sessions_drop_a_failing_file_whole(minutes, reader):
    future_files(minutes)
    good = line(D1, "08:46", "TXFA4")
    minutes.write("Future", f"{D1}_I020.txt", (good + "\n").encode() + b"\xff\n")
    minutes.write("Future_N", f"{D3}_I020_N.txt", future_day(D3, ["TXFC4"], "15:00"))  # no day file
    got = reader.getCandle2(D1, D3, "TXF", "Future", "0")
    assert got == [line(D1, "15:00", "TXFA4"), line(D2, "08:45", "TXFB4"), line(D2, "15:00", "TXFB4"),
                   line(D3, "15:00", "TXFC4")]
    with pytest.raises(UnicodeDecodeError):
        reader.getCandle2(D1, D3, "TXF", "Future", "1")


def test_one_session_raises_where_both_drop(minutes, reader):
    future_files(minutes)
    minutes.write("Future", f"{D1}_I020.txt", b"\xff\n")
    minutes.write("Future", f"{D3}_I020_N.txt", [])  # a stray night file in the day folder
    assert reader.getCandle2(D1, D3, "TXF", "Future", "0")[0] == line(D1, "15:00", "TXFA4")
    with pytest.raises(UnicodeDecodeError):
        reader.getCandle2(D1, D3, "TXF", "Future", "1")
    with pytest.raises(FileNotFoundError) as err:
        reader.getCandle2(D2, D3, "TXF", "Future", "1")
    assert err.value.filename.endswith(f"/Future/{D3}_I020.txt")
    assert reader.getCandle2(D1, D3, "TXF", "Future", "2")[-1] == line(D2, "15:00", "TXFB4")


def test_both_sessions_need_both_folders(minutes, reader):
    minutes.write("Future", f"{D1}_I020.txt", future_day(D1, ["TXFA4"]))
    with pytest.raises(FileNotFoundError) as err:
        reader.getCandle2(D1, D1, "TXF", "Future", "0")
    assert err.value.filename.endswith("/Future_N/")
    assert reader.getCandle2(D1, D1, "TXF", "Future", "1") == [line(D1, "08:45", "TXFA4")]


def test_futures_product_that_is_not_text(minutes, reader):
    future_files(minutes)
    assert reader.getCandle2(D1, D2, 3, "Future", "0") == []
    with pytest.raises(TypeError, match="has no len"):
        reader.getCandle2(D1, D2, 3, "Future", "1")


# ---- names looked up at the moment of use


def test_rebound_front_month_is_called_per_file(minutes, monkeypatch):
    future_files(minutes)
    calls = []

    def front(product, data):
        calls.append((product, data))
        return "TXFB4"

    monkeypatch.setattr(candle, "getFutureName", front)
    assert candle.getCandle2(D1, D2, "TXF", "Future", "0") == [line(*e) for e in [
        (D1, "08:45", "TXFB4"), (D1, "15:00", "TXFB4"), (D2, "08:45", "TXFB4"), (D2, "15:00", "TXFB4")]]
    assert [p for p, _ in calls] == ["TXF"] * 4
    assert calls[0][1] == [x + "\n" for x in future_day(D1, ["TXFA4", "TXFB4", "MXFA4"])]
    calls.clear()
    candle.getCandle2(D1, D2, "TXFA4", "Future", "0")
    assert calls == []  # a contract code is used as it stands


@pytest.mark.parametrize("error", [ValueError("x"), IndexError, MemoryError, GeneratorExit])
def test_guard_drops_other_failures(minutes, monkeypatch, error):
    future_files(minutes)

    def front(product, data):
        raise error

    monkeypatch.setattr(candle, "getFutureName", front)
    assert candle.getCandle2(D1, D2, "TXF", "Future", "0") == []
    with pytest.raises(type(error) if isinstance(error, BaseException) else error):
        candle.getCandle2(D1, D2, "TXF", "Future", "1")


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit(3)])
def test_guard_lets_ctrl_c_and_exit_through(minutes, monkeypatch, error):
    future_files(minutes)

    def front(product, data):
        raise error

    monkeypatch.setattr(candle, "getFutureName", front)
    with pytest.raises(KeyboardInterrupt if error is KeyboardInterrupt else SystemExit):
        candle.getCandle2(D1, D2, "TXF", "Future", "0")


def test_missing_front_month_name(minutes, monkeypatch):
    future_files(minutes)
    monkeypatch.delattr(candle, "getFutureName")
    assert candle.getCandle2(D1, D2, "TXF", "Future", "0") == []
    with pytest.raises(NameError, match="name 'getFutureName' is not defined"):
        candle.getCandle2(D1, D2, "TXF", "Future", "1")
    monkeypatch.setattr(builtins, "getFutureName", lambda p, d: "TXFC4", raising=False)
    assert candle.getCandle2(D1, D2, "TXF", "Future", "1") == [line(D2, "08:45", "TXFC4")]


def test_rebound_os_and_open_are_used(minutes, monkeypatch):
    minutes.write("Stock", f"{D1}_F06.txt", stock_day(D1))
    opened = []

    def counting_open(path, *args, **kwargs):
        opened.append(path)
        return builtins.open(path, *args, **kwargs)

    monkeypatch.setattr(candle, "open", counting_open, raising=False)
    assert len(candle.getCandle2(D1, D1, "2330", "Stock", "0")) == 2
    assert opened == [os.environ["APPDATA"] + f"/quorvan/tmp/Minutes/Stock/{D1}_F06.txt"]
    monkeypatch.delattr(candle, "open")

    class FakeOs:
        environ = {"APPDATA": os.environ["APPDATA"]}

        @staticmethod
        def listdir(path):
            return [f"{D1}_F06.txt", f"{D2}_F06.txt"]

    monkeypatch.setattr(candle, "os", FakeOs)
    with pytest.raises(FileNotFoundError):
        candle.getCandle2(D1, D2, "2330", "Stock", "0")
    monkeypatch.setattr(os, "listdir", FakeOs.listdir)
    monkeypatch.setattr(candle, "os", os)
    with pytest.raises(FileNotFoundError):
        candle.getCandle2(D1, D2, "2330", "Stock", "0")


def test_file_without_the_product_keeps_the_fallback_code(minutes, reader):
    # No TXF line: the front month is "ZZZZZ", and lines of that code pass.
    rows = future_day(D1, ["MXFA4", "ZZZZZ"])
    minutes.write("Future", f"{D1}_I020.txt", rows)
    assert reader.getCandle2(D1, D1, "TXF", "Future", "1") == [rows[1]]


def test_entry_name_that_is_not_utf8(minutes, reader):
    minutes.write("Stock", f"{D1}_F06.txt", stock_day(D1))
    (minutes.folder("Stock") / os.fsdecode(b"2024010\xff.txt")).write_text("")
    assert reader.getCandle2(D1, D1, "2330", "Stock", "0") == stock_day(D1, ["2330"])
    with pytest.raises(FileNotFoundError) as err:
        reader.getCandle2("20240101", "2024011", "2330", "Stock", "0")
    assert err.value.filename.endswith("/2024010\udcff_F06.txt")
