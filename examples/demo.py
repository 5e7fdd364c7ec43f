"""Bars from the bundled sample minute data: 60-minute TXF bars of both
sessions and 30-minute bars of a stock, built by candle and printed."""

import os
import pathlib

os.environ["APPDATA"] = str(pathlib.Path(__file__).resolve().parent / "appdata")

from quorvaninfo.Tessaro import candle  # noqa: E402


def show(title, frame):
    print(title)
    # Every row and column; whole numbers without ".0" keep a row within 80 columns.
    print(frame.to_string(float_format="{:.10g}".format))


show("TXF, day and night session, 60-minute bars", candle.getDFCandle("20240102", "20240104", "TXF", "Future", "0", 60))
print()
show("2330, 30-minute bars", candle.getDFCandle("20240102", "20240104", "2330", "Stock", "0", 30))
