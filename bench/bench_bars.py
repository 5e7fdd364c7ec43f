"""getTACandle over a generated year: TXF bars of both sessions for bar
lengths of 1, 5 and 60 minutes and 5-minute bars of a stock, each beside the
same request made by the bar builder written plainly in Python (with the
plain Python reader) in the same run, after checking that all eight arrays
agree. Then the peak resident memory of a fresh process that imports the
package and makes the futures request. Writes the data on its first run
(bench/data, about 190 MB).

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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5, help="runs of each native measurement (best is kept)")
    args = parser.parse_args()

    appdata = minute_data.DATA / "appdata"
    dates = minute_data.futures_year(appdata)
    minute_data.stock_year(appdata)
    os.environ["APPDATA"] = str(appdata)
    from quorvaninfo.Tessaro import candle

    first, last = dates[0], dates[-1]
    requests = [(f"TXF, both sessions, {n:>2} min", (first, last, "TXF", "Future", "0", n)) for n in (1, 5, 60)]
    requests.append(("2330, stock,       5 min", (first, last, "2330", "Stock", "0", 5)))

    print(f"getTACandle over {len(dates)} trading days ({first} to {last})")
    print(f"{'request':<28}{'bars':>8}{'getTACandle':>14}{'plain Python':>15}{'ratio':>9}")
    for name, request in requests:
        t_native, bars = best_of(args.runs, lambda: candle.getTACandle(*request))
        t_python, expected = best_of(1, lambda: python_bars.getTACandle(*request, getCandle2=python_reader.getCandle2))
        python_bars.assert_same_bars(bars, expected)
        print(f"{name:<28}{len(bars['time']):>8}{t_native * 1e3:>11.1f} ms{t_python * 1e3:>12.0f} ms"
              f"{t_python / t_native:>8.1f}x")

    out = subprocess.run([sys.executable, "-c", MEMORY, first, last], capture_output=True, text=True, check=True,
                         env=dict(os.environ)).stdout.split()
    print(f"fresh process, import and the TXF 5-minute request: {int(out[0])} bars, "
          f"peak resident {int(out[1]) / 1024:.0f} MB")


if __name__ == "__main__":
    main()
