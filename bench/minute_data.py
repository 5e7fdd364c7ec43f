"""Synthetic minute-data folders for benchmarks.

`futures_year(appdata)` writes a year of index-futures minute files in the
layout the readers expect: one day file (08:45 to 13:45) and one night file
(15:00 to 05:00) per trading day, each minute holding a line for every listed
contract of TXF and MXF (three near months and two quarterly months).
`options_year(appdata)` writes a year of index-option files for the same
trading days and sessions: each minute holds a call and a put line for two
strikes of the front month.
`stock_year(appdata)` writes a year of stock files for the same trading days:
each minute of the continuous session (09:00 to 13:24) and the closing
auction (13:30) holds a line for each of a few stocks. Prices follow a seeded
random walk, so a second run writes the same bytes.

    python bench/minute_data.py [APPDATA]     # default: bench/data/appdata
"""

import datetime
import pathlib
import random
import sys

DATA = pathlib.Path(__file__).resolve().parent / "data"
MONTH_LETTERS = "ABCDEFGHIJKL"
PRODUCTS = ("TXF", "MXF")
MARKER = ".complete"


def third_wednesday(year, month):
    first = datetime.date(year, month, 1)
    return first + datetime.timedelta(days=(2 - first.weekday()) % 7 + 14)


def trading_days(year, count=245, seed=7):
    """`count` weekdays of `year`, a few seeded holidays left out."""
    days = [d for d in (datetime.date(year, 1, 1) + datetime.timedelta(n) for n in range(366))
            if d.year == year and d.weekday() < 5]
    rng = random.Random(seed)
    while len(days) > count:
        days.pop(rng.randrange(len(days)))
    return days


def listed_months(day):
    """(year, month) of the five listed contracts on `day`: the next three
    months that have not expired, then the next two quarter months."""
    year, month = day.year, day.month
    if day > third_wednesday(year, month):
        year, month = (year + 1, 1) if month == 12 else (year, month + 1)
    months = []
    y, m = year, month
    while len(months) < 3:
        months.append((y, m))
        y, m = (y + 1, 1) if m == 12 else (y, m + 1)
    while len(months) < 5:
        if m % 3 == 0:
            months.append((y, m))
        y, m = (y + 1, 1) if m == 12 else (y, m + 1)
    return months


def contract(product, year, month):
    return f"{product}{MONTH_LETTERS[month - 1]}{year % 10}"


def session_minutes(day, night):
    if not night:
        start, count = datetime.datetime.combine(day, datetime.time(8, 45)), 301
    else:
        start, count = datetime.datetime.combine(day, datetime.time(15, 0)), 841
    return [start + datetime.timedelta(minutes=i) for i in range(count)]


def write_session(path, day, night, prices, rng):
    codes = [contract(p, y, m) for p in PRODUCTS for (y, m) in listed_months(day)]
    totals = dict.fromkeys(codes, 0)
    out = []
    for t in session_minutes(day, night):
        stamp = t.strftime("%Y%m%d,%H:%M")
        for code in codes:
            last = prices.setdefault(code, 17000 + rng.randrange(-300, 300))
            open_ = last
            close = open_ + rng.randrange(-6, 7)
            high = max(open_, close) + rng.randrange(0, 4)
            low = min(open_, close) - rng.randrange(0, 4)
            volume = rng.randrange(1, 400 if code.startswith("TXF") else 900)
            totals[code] += volume
            prices[code] = close
            out.append(f"{stamp},{code},{open_},{high},{low},{close},{volume},{totals[code]}\n")
    path.write_text("".join(out), encoding="ascii", newline="")


def write_year(appdata, marker_name, wanted, year, days, seed, write_day):
    """Calls write_day(minutes, day, prices, rng) for each trading day unless
    the marker says these files are written already; returns the dates as
    YYYYMMDD texts."""
    minutes = pathlib.Path(appdata) / "quorvan" / "tmp" / "Minutes"
    dates = [d.strftime("%Y%m%d") for d in trading_days(year, days, seed)]
    marker = minutes / marker_name
    if marker.exists() and marker.read_text() == wanted:
        return dates
    rng = random.Random(seed)
    prices = {}
    for day in trading_days(year, days, seed):
        write_day(minutes, day, prices, rng)
    marker.write_text(wanted)
    return dates


def futures_year(appdata=DATA / "appdata", year=2023, days=245, seed=7):
    """Writes (once) a year of TXF/MXF minute files under `appdata` and returns
    the dates written, as YYYYMMDD texts."""

    def write_day(minutes, day, prices, rng):
        text = day.strftime("%Y%m%d")
        for folder, suffix, night in (("Future", "_I020.txt", False), ("Future_N", "_I020_N.txt", True)):
            (minutes / folder).mkdir(parents=True, exist_ok=True)
            write_session(minutes / folder / f"{text}{suffix}", day, night, prices, rng)

    return write_year(appdata, MARKER, f"{year} {days} {seed}", year, days, seed, write_day)


STRIKES = (17000, 17100)


def option_codes(day):
    """Call and put symbols of the front month: strike, month letter (A to L
    for a call, M to X for a put), year digit."""
    year, month = listed_months(day)[0]
    return [f"TXO{strike}{letters[month - 1]}{year % 10}" for strike in STRIKES
            for letters in (MONTH_LETTERS, "MNOPQRSTUVWX")]


def options_year(appdata=DATA / "appdata", year=2023, days=245, seed=7):
    """Writes (once) a year of TXO minute files under `appdata` and returns
    the dates written, as YYYYMMDD texts."""

    def write_day(minutes, day, prices, rng):
        text = day.strftime("%Y%m%d")
        codes = option_codes(day)
        for folder, suffix, night in (("Option", "_I020.txt", False), ("Option_N", "_I020_N.txt", True)):
            (minutes / folder).mkdir(parents=True, exist_ok=True)
            out = []
            totals = dict.fromkeys(codes, 0)
            for t in session_minutes(day, night):
                stamp = t.strftime("%Y%m%d,%H:%M")
                for code in codes:
                    open_ = prices.setdefault(code, 100 + rng.randrange(0, 200))
                    close = max(1, open_ + rng.randrange(-3, 4))
                    high = max(open_, close) + rng.randrange(0, 2)
                    low = max(1, min(open_, close) - rng.randrange(0, 2))
                    volume = rng.randrange(1, 200)
                    totals[code] += volume
                    prices[code] = close
                    out.append(f"{stamp},{code},{open_},{high},{low},{close},{volume},{totals[code]}\n")
            (minutes / folder / f"{text}{suffix}").write_text("".join(out), encoding="ascii", newline="")

    wanted = f"{year} {days} {seed} {STRIKES}"
    return write_year(appdata, MARKER + "_option", wanted, year, days, seed, write_day)


STOCKS = ("2330", "2317", "2454", "2308", "2881", "2882", "1301", "2002", "2412", "3008")


def stock_minutes(day):
    start = datetime.datetime.combine(day, datetime.time(9, 0))
    return [start + datetime.timedelta(minutes=i) for i in range(265)] + [
        datetime.datetime.combine(day, datetime.time(13, 30))]


def write_stock_day(path, day, prices, rng):
    totals = dict.fromkeys(STOCKS, 0)
    out = []
    for t in stock_minutes(day):
        stamp = t.strftime("%Y%m%d,%H:%M")
        for code in STOCKS:
            last = prices.setdefault(code, rng.randrange(600, 12000) * 5)  # in hundredths
            open_ = last
            close = max(100, open_ + rng.randrange(-20, 21) * 5)
            high = max(open_, close) + rng.randrange(0, 3) * 5
            low = min(open_, close) - rng.randrange(0, 3) * 5
            volume = rng.randrange(1, 800)
            totals[code] += volume
            prices[code] = close
            fields = (f"{x // 100}.{x % 100:02d}" for x in (open_, high, low, close))
            out.append(f"{stamp},{code},{','.join(fields)},{volume},{totals[code]}\n")
    path.write_text("".join(out), encoding="ascii", newline="")


def stock_year(appdata=DATA / "appdata", year=2023, days=245, seed=7):
    """Writes (once) a year of stock minute files under `appdata` and returns
    the dates written, as YYYYMMDD texts."""

    def write_day(minutes, day, prices, rng):
        (minutes / "Stock").mkdir(parents=True, exist_ok=True)
        write_stock_day(minutes / "Stock" / f"{day.strftime('%Y%m%d')}_F06.txt", day, prices, rng)

    wanted = f"{year} {days} {seed} {len(STOCKS)}"
    return write_year(appdata, MARKER + "_stock", wanted, year, days, seed, write_day)


if __name__ == "__main__":
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else DATA / "appdata"
    written = futures_year(root)
    stock_year(root)
    print(f"{len(written)} trading days under {root}")
