"""Bars from the bundled sample minute data: 60-minute TXF bars of both
sessions and 30-minute bars of a stock, built by candle and printed."""

import os
import pathlib

import pandas as pd

os.environ["APPDATA"] = str(pathlib.Path(__file__).resolve().parent / "appdata")

from quorvaninfo.Tessaro import candle  # noqa: E402

pd.set_option("display.width", 120)
print("TXF, day and night session, 60-minute bars")
print(candle.getDFCandle("20240102", "20240104", "TXF", "Future", "0", 60))
print()
print("2330, 30-minute bars")
print(candle.getDFCandle("20240102", "20240104", "2330", "Stock", "0", 30))
