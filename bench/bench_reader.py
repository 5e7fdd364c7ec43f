"""getCandle2 over a year of futures minute files (TXF, both sessions),
beside the same request read by plain Python and beside its two floors:
merely reading the files' bytes, and making the same str objects from one
buffer ("\n".join(lines).split("\n")). Writes the data on its first run
(bench/data, about 160 MB).

    python bench/bench_reader.py [--runs N]
"""

import argparse
import os
import pathlib
import sys

# The plain Python reference builders are the tests' (tests/support).
HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parent / "tests")]

import minute_data  # noqa: E402
from support import python_reader  # noqa: E402
from timing import best_of  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5, help="runs of each fast measurement (best is kept)")
    args = parser.parse_args()

    appdata = minute_data.DATA / "appdata"
    dates = minute_data.futures_year(appdata)
    os.environ["APPDATA"] = str(appdata)
    from quorvaninfo.Tessaro import candle

    minutes = appdata / "quorvan" / "tmp" / "Minutes"
    files = []
    for d in dates:
        files += [minutes / "Future" / f"{d}_I020.txt", minutes / "Future_N" / f"{d}_I020_N.txt"]
    size = sum(f.stat().st_size for f in files)

    def plain_read():
        total = 0
        for f in files:
            with open(f, "rb") as fh:
                total += len(fh.read())
        return total

    request = (dates[0], dates[-1], "TXF", "Future", "0")
    plain_read()  # page cache
    t_read, _ = best_of(args.runs, plain_read)
    t_native, lines = best_of(args.runs, lambda: candle.getCandle2(*request))
    # The same files read and scanned, with no line to keep: the cost of the
    # native scan without the Python text objects of the result.
    t_scan, none = best_of(args.runs, lambda: candle.getCandle2(dates[0], dates[-1], "TXFZ9", "Future", "0"))
    assert none == []
    t_python, expected = best_of(max(1, args.runs // 3), lambda: python_reader.getCandle2(*request))
    if lines != expected:
        sys.exit("getCandle2 and the Python reader disagree")
    joined = "\n".join(lines)
    t_objects, _ = best_of(args.runs, lambda: joined.split("\n"))
    floor = max(t_read, t_objects)

    print(f"{len(files)} files, {size / 1e6:.0f} MB, {sum(1 for _ in lines)} lines kept of TXF")
    print(f"nproc {os.cpu_count()}, this process may use {len(os.sched_getaffinity(0))}")
    print(f"  read the bytes        {t_read * 1e3:8.1f} ms")
    print(f"  the str objects       {t_objects * 1e3:8.1f} ms   (split of one buffer)")
    print(f"  getCandle2            {t_native * 1e3:8.1f} ms   {t_native / t_read:5.2f} x the plain read, "
          f"{t_native / floor:5.2f} x the larger floor (target 1.5)")
    print(f"    (no line kept)      {t_scan * 1e3:8.1f} ms   {t_scan / t_read:5.2f} x the plain read")
    print(f"  Python reader         {t_python * 1e3:8.1f} ms   {t_python / t_native:5.1f} x getCandle2")


if __name__ == "__main__":
    main()
