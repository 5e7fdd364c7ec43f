"""_CreateData on a tick archive of a year of stock minute files (one inner
gzip archive in a plain outer archive), beside `tar -x` doing the same two
extractions and the deletion of the inner archive. Writes the minute files on
its first run (bench/data).

    python bench/bench_unpack.py [--runs N] [--inner gz|bz2|xz|plain]
"""

import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tarfile
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import minute_data  # noqa: E402
from timing import best_of  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5, help="runs of each measurement (best is kept)")
    parser.add_argument("--inner", default="gz", choices=["gz", "bz2", "xz", "plain"])
    args = parser.parse_args()

    appdata = minute_data.DATA / "appdata"
    minute_data.stock_year(appdata)
    stock = appdata / "quorvan" / "tmp" / "Minutes" / "Stock"
    from quorvaninfo.Tessaro import TSRGetCandle

    work = pathlib.Path(tempfile.mkdtemp(prefix="bench-unpack-"))
    try:
        mode = "" if args.inner == "plain" else args.inner
        inner = work / "inner.tar"
        with tarfile.open(inner, "w:" + mode) as t:
            for f in sorted(stock.glob("*_F06.txt")):
                t.add(f, arcname=f.name)
        archive = work / "stock"
        with tarfile.open(archive, "w") as t:
            t.add(inner, arcname="Minutes/Stock/2023.tar")
        size = sum(f.stat().st_size for f in stock.glob("*_F06.txt"))

        def fresh(name):
            folder = work / name
            shutil.rmtree(folder, ignore_errors=True)
            folder.mkdir()
            shutil.copy(archive, folder / "stock")
            return folder

        def ours():
            folder = fresh("ours")
            TSRGetCandle._CreateData(str(folder), "stock")

        flag = {"gz": "-z", "bz2": "-j", "xz": "-J", "plain": ""}[args.inner]

        def bare():
            folder = fresh("bare")
            subprocess.run(["tar", "-xf", "stock"], cwd=folder, check=True)
            target = folder / "Minutes" / "Stock"
            subprocess.run(["tar", *([flag] if flag else []), "-xf", "2023.tar"], cwd=target, check=True)
            os.remove(target / "2023.tar")

        t_ours, _ = best_of(args.runs, ours)
        t_bare, _ = best_of(args.runs, bare)
        same = sorted(os.listdir(work / "ours" / "Minutes" / "Stock")) == sorted(
            os.listdir(work / "bare" / "Minutes" / "Stock"))
        print(f"tick archive: {archive.stat().st_size / 1e6:.1f} MB ({args.inner} inside), "
              f"minute files: {size / 1e6:.1f} MB, same files: {same}")
        print(f"_CreateData   {t_ours * 1e3:8.1f} ms")
        print(f"tar -x        {t_bare * 1e3:8.1f} ms")
        print(f"ratio         {t_ours / t_bare:8.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
