"""getTACandle over a generated year: TXF bars of both sessions for bar
lengths of 1, 5 and 60 minutes, 5-minute bars of an option (both sessions)
and of a stock, each beside the
same request made by the bar builder written plainly in Python (with the
plain Python reader) in the same run, after checking that all eight arrays
agree, and beside the read floor: the bytes of every file in the folders the
request lists, read in the same run. Then the peak resident memory of a
fresh process that imports the package and makes the futures request over
one and over four years (the year's files linked under the next years'
dates). Writes the data on its first run (bench/data, about 250 MB).

    python bench/bench_bars.py [--runs N]
"""

import argparse
import os
import pathlib
import subprocess
import sys
import textwrap

# The plain Python reference builders are the tests' (tests/support).
HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parent / "tests")]

import minute_data  # noqa: E402
from support import python_bars, python_reader  # noqa: E402
from timing import best_of  # noqa: E402

# The peak of the process's own memory (VmHWM; ru_maxrss would count the
# parent's pages from before the exec).
MEMORY = textwrap.dedent(
    """
    import sys
    from quorvaninfo.Tessaro import candle
    bars = candle.getTACandle(sys.argv[1], sys.argv[2], "TXF", "Future", "0", 5)
    with open("/proc/self/status") as f:
        peak = [x.split()[1] for x in f if x.startswith("VmHWM:")][0]
    print(len(bars["time"]), peak)
    """
)


def folder_bytes(appdata, kind_folders):
    """Reads every file of the folders whole; the read floor of a request."""
    minutes = pathlib.Path(appdata) / "quorvan" / "tmp" / "Minutes"
    files = [f for k in kind_folders for f in sorted((minutes / k).iterdir()) if f.is_file()]

    def read():
        total = 0
        for f in files:
            with open(f, "rb") as fh:
                total += len(fh.read())
        return total

    return read


def later_years(appdata, years):
    """An APPDATA whose futures folders hold the year's files and, for each
    further year, the same files linked under dates one year on."""
    root = minute_data.DATA / f"years{years}" / "appdata"
    source = pathlib.Path(appdata) / "quorvan" / "tmp" / "Minutes"
    target = root / "quorvan" / "tmp" / "Minutes"
    for folder in ("Future", "Future_N"):
        (target / folder).mkdir(parents=True, exist_ok=True)
        for f in (source / folder).iterdir():
            for y in range(years):
                name = target / folder / f"{int(f.name[:4]) + y}{f.name[4:]}"
                if not name.exists():
                    os.link(f, name)
    return root


def peak(appdata, first, last):
    env = dict(os.environ, APPDATA=str(appdata))
    out = subprocess.run([sys.executable, "-c", MEMORY, first, last], capture_output=True, text=True, check=True,
                         env=env).stdout.split()
    return int(out[0]), int(out[1]) / 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5, help="runs of each native measurement (best is kept)")
    args = parser.parse_args()

    appdata = minute_data.DATA / "appdata"
    dates = minute_data.futures_year(appdata)
    minute_data.stock_year(appdata)
    minute_data.options_year(appdata)
    os.environ["APPDATA"] = str(appdata)
    from quorvaninfo.Tessaro import candle

    first, last = dates[0], dates[-1]
    requests = [(f"TXF, both sessions, {n:>2} min", (first, last, "TXF", "Future", "0", n)) for n in (1, 5, 60)]
    option = minute_data.option_codes(minute_data.trading_days(int(first[:4]))[0])[0]
    requests.append((f"{option}, both,  5 min", (first, last, option, "Option", "0", 5)))
    requests.append(("2330, stock,       5 min", (first, last, "2330", "Stock", "0", 5)))

    floors = {"Future": folder_bytes(appdata, ("Future", "Future_N")), "Stock": folder_bytes(appdata, ("Stock",)),
              "Option": folder_bytes(appdata, ("Option", "Option_N"))}
    for read in floors.values():
        read()  # page cache

    print(f"getTACandle over {len(dates)} trading days ({first} to {last}); "
          f"nproc {os.cpu_count()}, this process may use {len(os.sched_getaffinity(0))}")
    print(f"{'request':<28}{'bars':>8}{'getTACandle':>14}{'read floor':>13}{'x floor':>9}"
          f"{'plain Python':>15}{'ratio':>9}")
    for name, request in requests:
        t_native, bars = best_of(args.runs, lambda: candle.getTACandle(*request))
        t_floor, _ = best_of(args.runs, floors[request[3]])
        # The plain Python reader takes no options: the plain builder then reads through candle's.
        reader = candle.getCandle2 if request[3] == "Option" else python_reader.getCandle2
        t_python, expected = best_of(1, lambda: python_bars.getTACandle(*request, getCandle2=reader))
        python_bars.assert_same_bars(bars, expected)
        print(f"{name:<28}{len(bars['time']):>8}{t_native * 1e3:>11.1f} ms{t_floor * 1e3:>10.1f} ms"
              f"{t_native / t_floor:>8.2f}x{t_python * 1e3:>12.0f} ms{t_python / t_native:>8.1f}x")

    one = peak(appdata, first, last)
    four = peak(later_years(appdata, 4), first, str(int(last[:4]) + 3) + last[4:])
    print("fresh process, import and the TXF 5-minute request, peak resident:")
    print(f"  1 year  {one[0]:>8} bars {one[1]:6.0f} MB")
    print(f"  4 years {four[0]:>8} bars {four[1]:6.0f} MB   {(four[1] - one[1]) / 3:.1f} MB more per year (target 8)")


if __name__ == "__main__":
    main()
