"""GetTACandle end to end on a year of stock minute files served as a tick
archive over HTTPS on loopback: the download, the unpacking and the bars,
each stage beside the bare copy of the same bytes measured in the same run
(curl writing the same answer to disk, tar -x of the same archives). The
stage ratios show what our code adds; the bars stage has no bare copy and is
shown as its share of the whole. Writes the data on its first run (bench/data).

    python bench/bench_download.py [--runs N]
"""

import argparse
import contextlib
import io
import os
import pathlib
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

import minute_data  # noqa: E402
from peers.web import Authority, Reply, WebPeer  # noqa: E402
from timing import best_of  # noqa: E402

TICK = "/assets/api/zedra/getdata.php"
LOGIN = "/assets/api/zedra/tsr_candle_login.php"


def build_archive(appdata, target):
    """An outer gzip tar holding one inner tar of the year's stock files."""
    stock = appdata / "quorvan" / "tmp" / "Minutes" / "Stock"
    inner = io.BytesIO()
    with tarfile.open(fileobj=inner, mode="w") as tar:
        for f in sorted(stock.iterdir()):
            tar.add(f, arcname=f.name)
    with tarfile.open(target, "w:gz") as outer:
        info = tarfile.TarInfo("Minutes/Stock/2023.tar")
        info.size = inner.tell()
        inner.seek(0)
        outer.addfile(info, inner)
    return target


def fresh(folder):
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)


def bare_unpack(archive, folder):
    """tar -x of the outer archive, then of each inner one into its kind folder."""
    subprocess.run(["tar", "-xf", str(archive), "-C", str(folder)], check=True)
    for inner in (folder / "Minutes").glob("*/*.tar"):
        subprocess.run(["tar", "-xf", str(inner), "-C", str(inner.parent)], check=True)
        inner.unlink()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    runs = parser.parse_args().runs

    source = minute_data.DATA / "appdata"
    days = minute_data.stock_year(source)
    first, last = days[0], days[-1]
    work = pathlib.Path(tempfile.mkdtemp(prefix="qv-bench-download-"))
    try:
        archive = build_archive(source, work / "served.tar.gz")
        size = archive.stat().st_size
        authority = Authority(work)
        peer = WebPeer(authority.server_context())
        os.environ.update(QUORVANINFO_WEB_HOST=peer.host, QUORVANINFO_CA_FILE=authority.ca_file)
        appdata = work / "appdata"
        os.environ["APPDATA"] = str(appdata)
        tmp = appdata / "quorvan" / "tmp"
        peer.reply(LOGIN, "1", always=True)
        peer.reply(TICK, Reply(body=archive), always=True)

        from quorvaninfo.Tessaro import TSRGetCandle as T, candle

        T._email, T._passwd = "bench@example.com", "bench"
        create_data = getattr(T, "_CreateData", None)

        # Download: _DownloadTick with the unpacking left out, against curl.
        T._CreateData = lambda path, fname: None

        def ours_download():
            fresh(tmp)
            return T._DownloadTick("stock")

        def curl_download():
            fresh(tmp)
            subprocess.run(["curl", "-s", "--fail", "--cacert", authority.ca_file, "-o", str(tmp / "stock"),
                            "-d", "email=x&passwd=y&kind=stock&last_date=0", f"https://{peer.host}{TICK}"],
                           check=True)

        download, _ = best_of(runs, ours_download)
        download_bare, _ = best_of(runs, curl_download)
        print(f"archive: {size / 1e6:.1f} MB gzip tar of {len(days)} stock days")
        print(f"download   ours {download * 1e3:8.1f} ms   curl -o   {download_bare * 1e3:8.1f} ms"
              f"   ratio {download / download_bare:.2f}")

        # Unpacking: _CreateData against tar -x of the same archives.
        unpack = None
        if create_data is not None:
            T._CreateData = create_data

            def ours_unpack():
                fresh(tmp)
                shutil.copyfile(archive, tmp / "stock")
                start = time.perf_counter()
                create_data(str(tmp), "stock")
                return time.perf_counter() - start

            def bare():
                fresh(tmp)
                shutil.copyfile(archive, tmp / "stock")
                start = time.perf_counter()
                bare_unpack(tmp / "stock", tmp)
                return time.perf_counter() - start

            unpack = min(ours_unpack() for _ in range(runs))
            unpack_bare = min(bare() for _ in range(runs))
            print(f"unpack     ours {unpack * 1e3:8.1f} ms   tar -x    {unpack_bare * 1e3:8.1f} ms"
                  f"   ratio {unpack / unpack_bare:.2f}")
        else:
            print("unpack     skipped: this build has no _CreateData")
            bare_unpack(archive, tmp)

        bars, _ = best_of(runs, lambda: candle.getTACandle(first, last, "2330", "Stock", "1", 5))

        if create_data is not None:
            def end_to_end():
                fresh(tmp)
                with contextlib.redirect_stdout(io.StringIO()):
                    return T.GetTACandle(first, last, "2330", "Stock", "1", 5)

            total, result = best_of(runs, end_to_end)
            assert len(result["time"]) > 0
            print(f"bars       {bars * 1e3:8.1f} ms   ({bars / total:.0%} of GetTACandle)")
            print(f"GetTACandle end to end {total * 1e3:8.1f} ms"
                  f"   bare download + tar -x + bars {(download_bare + unpack_bare + bars) * 1e3:8.1f} ms"
                  f"   ratio {total / (download_bare + unpack_bare + bars):.2f}")
        else:
            print(f"bars       {bars * 1e3:8.1f} ms")
        peer.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
