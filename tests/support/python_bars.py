"""The bar builder written plainly in Python, step for step as the bar request,
the bar grouping and the two session grids are described, with this
package's decisions where the description leaves a point open:

- a bar length below one minute raises ValueError;
- warrants take the stock grid and options the futures grid; in the grid a
  warrant's closing minute (13:30) counts as ending at 13:30 and an option's
  (13:45, 05:00) as ending at 13:45 and 05:00, so it joins the bar that ends
  there, as a stock's and a future's closing minutes do;
- a cut never moves a bar's end to or before the end of the bar before it;
  such a cut is skipped (the restart of the grid still happens).

This is the reference that the native bar builder is timed against
(bench/bench_bars.py) and compared with (tests/candle/test_bars_differential.py).
`getTACandle` reads through `getCandle2`, by default the package's own
reader; the benchmark hands it the plain Python reader of python_reader.py.
"""

import datetime
import sys

import numpy as np
import pandas as pd

FORMAT = "%Y%m%d%H:%M"
KEYS = ("time", "product", "open", "high", "low", "close", "volume", "amount")


def _at(date, clock):
    return datetime.datetime.strptime(date + clock, FORMAT)


def _date(t):
    return str(t).replace("-", "")[0:8]


def _cut(Bar, end):
    # A bar never ends at or before the bar before it.
    if len(Bar) < 2 or end > Bar[-2][0]:
        Bar[-1][0] = end


def _cycle(N):
    n = int(N)
    if n < 1:
        raise ValueError("bar length must be at least one minute")
    return datetime.timedelta(0, n * 60)


def _step(Bar, StartTime, Cycle, T, P, O, H, L, C, V, A):
    if T > StartTime:
        while T > StartTime:
            StartTime = StartTime + Cycle
        Bar.append([StartTime, P, O, H, L, C, V, A])
    else:
        if H > Bar[-1][3]:
            Bar[-1][3] = H
        if L < Bar[-1][4]:
            Bar[-1][4] = L
        Bar[-1][5] = C
        Bar[-1][6] = Bar[-1][6] + V
        Bar[-1][7] = A
    return StartTime


def _closing(T, closes):
    # A closing minute of a warrant or an option counts at the close.
    for end, close in closes:
        if T == _at(_date(T), end):
            return _at(_date(T), close)
    return T


def _minute(Candle, i):
    """End time, product code, then the six numbers through float(), in order."""
    T = Candle[i][0]
    P = Candle[i][1]
    O = float(Candle[i][2])
    H = float(Candle[i][3])
    L = float(Candle[i][4])
    C = float(Candle[i][5])
    V = float(Candle[i][6])
    A = float(Candle[i][7])
    return T, P, O, H, L, C, V, A


def _stock_grid(Candle, N, kind):
    Cycle = _cycle(N)
    Date = _date(Candle[0][0])
    StartTime = _at(Date, "09:00")
    Bar = []
    for i in range(len(Candle)):
        T, P, O, H, L, C, V, A = _minute(Candle, i)
        if kind == "Warrant":
            T = _closing(T, (("13:31", "13:30"),))
        StartTime = _step(Bar, StartTime, Cycle, T, P, O, H, L, C, V, A)
        if i == len(Candle) - 1:
            break
        ThisDate = _date(Candle[i][0])
        NextDate = _date(Candle[i + 1][0])
        Close = _at(ThisDate, "13:30")
        Open = _at(NextDate, "09:00")
        if ThisDate != NextDate and Bar[-1][0] >= Close:
            StartTime = Open
            _cut(Bar, Close)
    LastDate = _date(Candle[-1][0])
    if Bar[-1][0] >= _at(LastDate, "13:30"):
        _cut(Bar, _at(LastDate, "13:30"))
    return Bar


def _future_grid(Candle, N, kind, DN):
    Date = _date(Candle[0][0])
    Cycle = _cycle(N)
    if DN == "0" or DN == "1":
        StartTime = _at(Date, "08:45")
    elif DN == "2":
        StartTime = _at(Date, "15:00")
    Bar = []
    for i in range(len(Candle)):
        T, P, O, H, L, C, V, A = _minute(Candle, i)
        if kind == "Option":
            T = _closing(T, (("13:46", "13:45"), ("05:01", "05:00")))
        StartTime = _step(Bar, StartTime, Cycle, T, P, O, H, L, C, V, A)
        if i == len(Candle) - 1:
            break
        Next_T = Candle[i + 1][0]
        Next_P = Candle[i + 1][1]
        Next_D = _date(Next_T)
        Date = _date(T)
        if DN == "0":
            if T < _at(Date, "06:00") and Next_T >= _at(Date, "06:00"):
                StartTime = _at(Date, "08:45")
                if Bar[-1][0] > _at(Date, "05:00"):
                    _cut(Bar, _at(Date, "05:00"))
            elif T < _at(Date, "14:00") and Next_T >= _at(Date, "14:00"):
                StartTime = _at(Date, "15:00")
                if P == Next_P and Bar[-1][0] > _at(Date, "13:45"):
                    _cut(Bar, _at(Date, "13:45"))
                elif P != Next_P and Bar[-1][0] > _at(Date, "13:30"):
                    _cut(Bar, _at(Date, "13:30"))
        elif DN == "1":
            if Date != Next_D and P == Next_P and Bar[-1][0] >= _at(Date, "13:45"):
                StartTime = _at(Next_D, "08:45")
                _cut(Bar, _at(Date, "13:45"))
            elif Date != Next_D and P != Next_P and Bar[-1][0] >= _at(Date, "13:30"):
                StartTime = _at(Next_D, "08:45")
                _cut(Bar, _at(Date, "13:30"))
        elif DN == "2":
            if Bar[-1][0] >= _at(Date, "05:00") and Bar[-1][0] < _at(Date, "06:00"):
                StartTime = _at(Next_D, "15:00")
                _cut(Bar, _at(Date, "05:00"))
    if _at(Date, "13:30") < Bar[-1][0] < _at(Date, "13:45"):
        _cut(Bar, _at(Date, "13:30"))
    elif _at(Date, "13:45") < Bar[-1][0] < _at(Date, "15:00"):
        _cut(Bar, _at(Date, "13:45"))
    elif _at(Date, "05:00") < Bar[-1][0] < _at(Date, "07:00"):
        _cut(Bar, _at(Date, "05:00"))
    return Bar


def changeCandle(Candle, N, kind, DN):
    if kind == "Stock":
        return _stock_grid(Candle, N, kind)
    elif kind == "Future":
        return _future_grid(Candle, N, kind, DN)
    elif kind == "Warrant":
        return _stock_grid(Candle, N, kind)
    elif kind == "Option":
        return _future_grid(Candle, N, kind, DN)


def getTACandle(SDate, EDate, product, kind, DN, Cycle, getCandle2=None):
    if getCandle2 is None:
        from quorvaninfo.Tessaro import candle

        getCandle2 = candle.getCandle2
    # The code has a form that its kind admits; each test reads the code only
    # when its kind matches.
    stock_code = kind == "Stock" and len(product) == 4
    warrant_code = kind == "Warrant" and len(product) == 6
    # TXF or MXF alone (the front month of each file) or a contract code of them
    futures_code = kind == "Future" and (product[0:3] == "TXF" or product[0:3] == "MXF") and (
        len(product) == 3 or len(product) == 5)
    option_symbol = kind == "Option" and product[0:3] == "TXO" and len(product) == 10
    if not (stock_code or warrant_code or futures_code or option_symbol):
        sys.exit("不支援此種商品格式")
        return None
    Candle = getCandle2(SDate, EDate, product, kind, DN)
    if kind == "Stock":
        Candle = [x.replace("13:30", "13:29") for x in Candle]
    Candle = [x.strip("\n").split(",") for x in Candle]
    if kind == "Future":
        DeleteList = []
        # Closing minutes are folded into the minute before.
        for i in range(1, len(Candle)):
            day_close = Candle[i][1] == "13:45"
            night_close = Candle[i][1] == "05:00"
            # 13:30 where the contract ends: the last row, or another code follows
            contract_end = False
            if Candle[i][1] == "13:30":
                if i == len(Candle) - 1:
                    contract_end = True
                elif Candle[i][2] != Candle[i + 1][2]:
                    contract_end = True
            if day_close or night_close or contract_end:
                # into the nearest row before that stays (mended: a second
                # closing minute in a row would be lost with the first)
                j = i - 1
                while j in DeleteList:
                    j -= 1
                Candle[j][4] = str(max(float(Candle[j][4]), float(Candle[i][4])))
                Candle[j][5] = str(min(float(Candle[j][5]), float(Candle[i][5])))
                Candle[j][6] = Candle[i][6]
                Candle[j][7] = float(Candle[j][7]) + float(Candle[i][7])
                Candle[j][8] = Candle[i][8]
                DeleteList.append(i)
        DeleteList.reverse()
        for i in DeleteList:
            del Candle[i]
    Candle = [[datetime.datetime.strptime(x[0] + x[1], FORMAT) + datetime.timedelta(0, 60)] + x[2:] for x in Candle]
    Candle = changeCandle(Candle, Cycle, kind, DN)
    TACandle = {}
    for k in range(8):
        TACandle[KEYS[k]] = np.array([x[k] for x in Candle])
    return TACandle


def getDFCandle(SDate, EDate, product, kind, DN, Cycle, getCandle2=None):
    Candle = getTACandle(SDate, EDate, product, kind, DN, Cycle, getCandle2)
    Candle_df = pd.DataFrame(Candle)
    Candle_df.set_index("time", inplace=True)
    return Candle_df


def assert_same_bars(got, expected):
    """Both bar dicts hold the same keys, in order, and equal arrays of the
    same dtype and shape."""
    assert list(got) == list(expected) == list(KEYS), (list(got), list(expected))
    for key in KEYS:
        a, b = got[key], expected[key]
        assert type(a) is type(b) is np.ndarray, key
        assert a.dtype == b.dtype and a.shape == b.shape, (key, a.dtype, b.dtype, a.shape, b.shape)
        if key == "time":
            assert all(type(x) is datetime.datetime for x in a), key
            assert list(a) == list(b), key
        else:
            assert np.array_equal(a, b, equal_nan=a.dtype.kind == "f"), key
