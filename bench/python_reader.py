"""The futures reader written plainly in Python, line for line as the reader
is described: the reference the native reader is timed against."""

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


def getCandle2(d1, d2, product, kind, DN):
    Num = 0
    prod = product
    Candle = []
    if kind == "Future":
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
        Num = min(Num, len(Candle))
        return Candle[-Num:]
    raise NotImplementedError(kind)
