"""The reader written plainly in Python, line for line as the reader is
described, for the kinds the benchmarks read (stocks, warrants, futures): the
reference the native reader is timed against."""

import os


def getFutureName(product, data):
    names = sorted(set([x[15:20] for x in data if x[15:18] == product]))
    best = "ZZZZZ"
    for name in names:
        if name[4] == "9" and best[4] == "0":
            best = name
        elif name[4] < best[4] and not (name[4] == "0" and best[4] == "9"):
            best = name
        elif name[4] == best[4] and name[3] < best[3]:
            best = name
    return best


def _one_folder_dates(path, d1, d2):
    date_list = []
    for name in sorted(os.listdir(path)):
        t = name[0:8]
        if date_list and date_list[-1] == t:
            continue
        if t >= d1 and t <= d2:
            date_list.append(t)
    return date_list


def _one_folder(path, suffix, d1, d2, width, product):
    Candle = []
    for date in _one_folder_dates(path, d1, d2):
        with open(path + date + suffix) as f:
            data = f.readlines()
        Candle += [x.strip("\n") for x in data if x[14:14 + width + 2] == "," + product + ","]
    return Candle


def getCandle2(d1, d2, product, kind, DN):
    Num = 0
    prod = product
    Candle = []
    if kind == "Stock":
        Candle = _one_folder(os.environ["APPDATA"] + "/quorvan/tmp/Minutes/Stock/", "_F06.txt", d1, d2, 4, product)
    elif kind == "Warrant":
        Candle = _one_folder(os.environ["APPDATA"] + "/quorvan/tmp/Minutes/Warrant/", "_F17.txt", d1, d2, 6, product)
    elif kind == "Future":
        if DN == "0":
            path_D = os.environ["APPDATA"] + "/quorvan/tmp/Minutes/Future/"
            path_N = os.environ["APPDATA"] + "/quorvan/tmp/Minutes/Future_N/"
            names = os.listdir(path_D) + os.listdir(path_N)
            date_list = sorted(set([x[0:8] for x in names]))
            date_list = [t for t in date_list if t >= d1 and t <= d2]
            for date in date_list:
                for path, suffix in ((path_D, "_I020.txt"), (path_N, "_I020_N.txt")):
                    try:
                        with open(path + date + suffix) as f:
                            data = f.readlines()
                        if len(product) == 3:
                            prod = getFutureName(product, data)
                        data = [x.strip("\n") for x in data if x[14:21] == "," + prod + ","]
                        Candle += data
                    except Exception:
                        pass
        elif DN == "1" or DN == "2":
            path = os.environ["APPDATA"] + ("/quorvan/tmp/Minutes/Future/" if DN == "1"
                                            else "/quorvan/tmp/Minutes/Future_N/")
            suffix = "_I020.txt" if DN == "1" else "_I020_N.txt"
            for date in _one_folder_dates(path, d1, d2):
                with open(path + date + suffix) as f:
                    data = f.readlines()
                if len(product) == 3:
                    prod = getFutureName(product, data)
                Candle += [x.strip("\n") for x in data if x[14:21] == "," + prod + ","]
    else:
        raise NotImplementedError(kind)
    Num = min(Num, len(Candle))
    return Candle[-Num:]
