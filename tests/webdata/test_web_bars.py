"""GetTACandle and GetDFCandle (download, then candle on the local store) and
_GetTACandle (bars the web service builds)."""

import datetime
import os

import numpy as np
import pytest
import requests

import tarballs
from peers.web import Reply

TICK = "/assets/api/zedra/getdata.php"
LOGIN = "/assets/api/zedra/tsr_candle_login.php"
SERVER_BARS = "/assets/download/getSomeCandle.php"
NO_SESSION = "請先登入或開啟Tessaro"


def line(date, time, code, close=100.0, volume=1):
    return f"{date},{time},{code},{close},{close + 1},{close - 1},{close},{volume},{volume}\n"


@pytest.fixture
def store(tmp_path, monkeypatch):
    monkeypatch.setenv("APPDATA", str(tmp_path / "appdata"))
    minutes = tmp_path / "appdata" / "quorvan" / "tmp" / "Minutes"
    (minutes / "Stock").mkdir(parents=True)
    for day in ("20240102", "20240103"):
        (minutes / "Stock" / f"{day}_F06.txt").write_text(
            line(day, "09:00", "2330") + line(day, "09:01", "2330", 101))
    return minutes


@pytest.fixture
def session(tsr, web, store, monkeypatch):
    """A session and a service that refuses the download: bars come from disk."""
    tsr._email, tsr._passwd = "u", "p"
    web.reply(LOGIN, "1", always=True)
    web.reply(TICK, "2", always=True)
    monkeypatch.setattr(tsr, "_CreateData", lambda path, fname: None)
    return tsr


def out_lines(capsys):
    return capsys.readouterr().out.splitlines()


BAD_DATES = [("20240230", "20240103"), ("20240102", "2024-01-03"), (20240102, "20240103"), ("20240102", None),
             ("20240102x", "20240103"), ("", "20240103")]


@pytest.mark.parametrize("sdate,edate", BAD_DATES)
@pytest.mark.parametrize("name,failed", [("GetTACandle", []), ("GetDFCandle", None)])
def test_date_check(session, web, capsys, sdate, edate, name, failed):
    assert getattr(session, name)(sdate, edate, "2330", "Stock", "1", 1) == failed
    assert out_lines(capsys) == ["時間格式錯誤"]
    assert web.requests == []


@pytest.mark.parametrize("name,failed", [("GetTACandle", []), ("GetDFCandle", None)])
def test_no_session(tsr, web, store, capsys, name, failed):
    assert getattr(tsr, name)("20240102", "20240103", "2330", "Stock", "1", 1) == failed
    assert out_lines(capsys) == ["generating data...", NO_SESSION]


@pytest.mark.parametrize("name,failed", [("GetTACandle", []), ("GetDFCandle", None)])
@pytest.mark.parametrize("kind", [5, "a/b"])
def test_download_error(session, capsys, name, failed, kind):
    assert getattr(session, name)("20240102", "20240103", "2330", kind, "1", 1) == failed
    assert out_lines(capsys) == ["generating data...", "伺服器異常，請稍後再執行"]


def test_bars_from_the_store(session, web, capsys):
    bars = session.GetTACandle("20240102", "20240103", "2330", "Stock", "1", 1)
    assert out_lines(capsys) == ["generating data...", "done"]
    assert list(bars) == ["time", "product", "open", "high", "low", "close", "volume", "amount"]
    assert len(bars["time"]) == 4
    frame = session.GetDFCandle("20240102", "20240103", "2330", "Stock", "1", 1)
    assert out_lines(capsys) == ["generating data...", "done"]
    assert list(frame.columns) == ["product", "open", "high", "low", "close", "volume", "amount"]
    assert [r.form["kind"] for r in web.requests if r.path == TICK] == ["stock", "stock"]


def test_seven_character_date_passes_to_candle_unchanged(session, monkeypatch):
    calls = []
    monkeypatch.setattr(session.candle, "getTACandle", lambda *a: calls.append(a) or "bars")
    assert session.GetTACandle("2024011", "20240103", "TXF", "Future", "0", "5") == "bars"
    assert calls == [("2024011", "20240103", "TXF", "Future", "0", "5")]


def test_kind_lower_cased_for_the_download_only(session, monkeypatch):
    kinds = []
    monkeypatch.setattr(session, "_DownloadTick", lambda kind: kinds.append(kind) or 1)
    monkeypatch.setattr(session.candle, "getDFCandle", lambda *a: a[3])
    assert session.GetDFCandle("20240102", "20240103", "TXF", "Future", "0", 1) == "Future"
    assert kinds == ["future"]


def test_wrong_product_code_stops(session, capsys):
    with pytest.raises(SystemExit, match="不支援此種商品格式"):
        session.GetTACandle("20240102", "20240103", "23301", "Stock", "1", 1)
    assert out_lines(capsys) == ["generating data...", "done"]
    with pytest.raises(SystemExit, match="不支援此種商品格式"):
        session.GetDFCandle("20240102", "20240103", "23301", "Stock", "1", 1)
    assert out_lines(capsys) == ["generating data..."]


def test_bar_builder_error(session, store, capsys):
    with pytest.raises(FileNotFoundError):
        session.GetTACandle("20240102", "20240103", "TXF", "Future", "1", 1)
    assert out_lines(capsys) == ["generating data...", "done"]
    assert session.GetDFCandle("20240102", "20240103", "TXF", "Future", "1", 1) is None
    lines = out_lines(capsys)
    assert lines == ["generating data...", "list index out of range", "done"]  # the Future folder now exists, empty


@pytest.mark.parametrize("stop", [KeyboardInterrupt, SystemExit])
def test_interrupts_pass_every_guard(session, monkeypatch, stop):
    def raise_(*a):
        raise stop

    monkeypatch.setattr(session, "_DownloadTick", raise_)
    with pytest.raises(stop):
        session.GetTACandle("20240102", "20240103", "2330", "Stock", "1", 1)
    monkeypatch.setattr(session, "datetime", type("D", (), {"strptime": staticmethod(raise_)}))
    with pytest.raises(stop):
        session.GetDFCandle("20240102", "20240103", "2330", "Stock", "1", 1)


def test_download_result_two_still_builds(session, monkeypatch, capsys):
    monkeypatch.setattr(session, "_DownloadTick", lambda kind: 2)
    assert len(session.GetTACandle("20240102", "20240103", "2330", "Stock", "1", 1)["time"]) == 4


class TestServerBars:
    @pytest.fixture
    def served(self, tsr, web):
        tsr._email, tsr._passwd = "u", "p"
        web.reply(LOGIN, "1", always=True)

        def serve(reply):
            web.reply(SERVER_BARS, reply)
            return tsr._GetTACandle("20240102", "20240103", "2330", "Future", "0", 5)

        return serve

    def test_no_session(self, tsr, web, capsys):
        assert tsr._GetTACandle("a", "b", "c", "d", "e", "f") == "0"
        assert web.requests == [] and capsys.readouterr().out == ""

    def test_minus_one(self, served):
        assert served(" -1\n") == "-1"

    def test_form(self, served, web):
        served("-1")
        assert web.requests[-1].fields == [("sdate", "20240102"), ("edate", "20240103"), ("product", "2330"),
                                           ("kind", "Future"), ("dn", "0"), ("cycle", "5")]

    def test_bar_dict(self, served):
        bars = served("\n2024-01-02 09:05:00 TXFA4 1 2 0.5 1.5 10 1e3\r\n2024-01-02 09:10:00 TXF 2 3 1 2.5 20 2000 \n\n")
        assert list(bars) == ["time", "product", "open", "high", "low", "close", "volume", "amount"]
        assert bars["time"].dtype == object and bars["time"].tolist() == [
            datetime.datetime(2024, 1, 2, 9, 5), datetime.datetime(2024, 1, 2, 9, 10)]
        assert bars["product"].dtype == np.dtype("<U5") and bars["product"].tolist() == ["TXFA4", "TXF"]
        assert bars["amount"].dtype == np.float64 and bars["amount"].tolist() == [1000.0, 2000.0]
        assert bars["close"].tolist() == [1.5, 2.5]

    @pytest.mark.parametrize(
        "reply,error",
        [
            ("2024-01-02  09:05:00 T 1 2 3 4 5 6", ValueError),
            ("2024-01-02 09:05:00 T 1 2 3 4 5", IndexError),
            ("2024-02-30 09:05:00 T 1 2 3 4 5 6", ValueError),
            ("2024-01-02 24:00:00 T 1 2 3 4 5 6", ValueError),
            ("2024-01-02 09:05:00 T 1 2 x 4 5 6", ValueError),
            ("", IndexError),
            (" \n ", IndexError),
        ],
    )
    def test_failures(self, served, reply, error):
        with pytest.raises(error):
            served(reply)

    def test_interpreter_forms(self, served):
        bars = served("2024-1-2 9:05:00 T 1_0 +2 .5 1e1 inf 6")
        assert bars["time"].tolist() == [datetime.datetime(2024, 1, 2, 9, 5)]
        assert bars["open"].tolist() == [10.0] and bars["volume"].tolist() == [float("inf")]

    NUMBERS = ["1", "-0", "0.1", "-.5", "5.", "1e5", "1E+5", "2.5e-3", "1e400", "1e-400", "+2", "1_000", "inf",
               "-Infinity", "nan", "\t7\t", "\x0c8", "1" * 30, "0.1000000000000000055511151231257827"]

    @pytest.mark.parametrize("text", NUMBERS)
    def test_numbers_read_as_float_reads_them(self, served, text):
        bars = served(f"2024-01-02 09:05:00 T {text} 0 0 0 0 {text}")
        got = bars["open"][0]
        want = float(text)
        assert (got == want or (np.isnan(got) and np.isnan(want))) and bars["amount"].dtype == np.float64

    @pytest.mark.parametrize("text", ["--1", "1.5e", ".", "e5", "1e5e", "0x10", "1,5", "nan(1)"])
    def test_numbers_float_refuses(self, served, text):
        with pytest.raises(ValueError):
            served(f"2024-01-02 09:05:00 T {text} 0 0 0 0 0")

    def test_rebound_np_gets_the_lists(self, served, tsr, monkeypatch):
        seen = []

        class Np:
            @staticmethod
            def array(values):
                seen.append(list(values))
                return np.array(values)

        monkeypatch.setattr(tsr, "np", Np)
        bars = served("2024-01-02 09:05:00 T 1 2 3 4 5 6")
        assert seen[2:] == [[1.0], [2.0], [3.0], [4.0], [5.0], [6.0]] and bars["low"].tolist() == [3.0]

    def test_rebound_datetime_is_used(self, served, tsr, monkeypatch):
        class Stamp:
            @staticmethod
            def strptime(text, fmt):
                return text

        monkeypatch.setattr(tsr, "datetime", Stamp)
        assert served("2024-01-02 09:05:00 T 1 2 3 4 5 6")["time"].tolist() == ["2024-01-02 09:05:00"]


class TestEndToEnd:
    """The real unpacking: an archive served, unpacked into the store, bars built from it."""

    @pytest.fixture
    def service(self, tsr, web, tmp_path, monkeypatch):
        monkeypatch.setenv("APPDATA", str(tmp_path / "appdata"))
        tsr._email, tsr._passwd = "u", "p"
        web.reply(LOGIN, "1", always=True)
        return tmp_path / "appdata" / "quorvan" / "tmp" / "Minutes"

    def files(self, *days, code="2330"):
        return {tarballs.day(d): line(d, "09:00", code) + line(d, "09:01", code, 101) for d in days}

    def test_first_download_then_bars(self, tsr, web, service, capsys):
        inner = tarballs.inner(self.files("20240102", "20240103"))
        web.reply(TICK, tarballs.tar([tarballs.folder("Minutes"), ("Minutes/Stock/a.tar", inner)], "gz"))
        bars = tsr.GetTACandle("20240102", "20240103", "2330", "Stock", "1", 1)
        assert out_lines(capsys) == ["generating data...", "done"]
        assert len(bars["time"]) == 4 and bars["product"].tolist() == ["2330"] * 4
        assert sorted(p.name for p in (service / "Stock").iterdir()) == ["20240102_F06.txt", "20240103_F06.txt"]

    def test_a_full_download_replaces_the_old_folder_only_once_it_arrived(self, tsr, web, service):
        (service / "Warrant").mkdir(parents=True)
        (service / "Warrant" / "20170102_F17.txt").write_text("old")
        (service.parent / "warrant").write_bytes(b"previous")
        inner = tarballs.inner({tarballs.day("20240102", "_F17.txt"): line("20240102", "09:00", "030001")})
        web.reply(TICK, Reply(404), tarballs.tar([("Minutes/Warrant/w.tar", inner)]))
        with pytest.raises(requests.exceptions.HTTPError):
            tsr._DownloadTick("warrant")
        assert os.listdir(service / "Warrant") == ["20170102_F17.txt"]
        assert tsr._DownloadTick("warrant") == 1
        assert os.listdir(service / "Warrant") == ["20240102_F17.txt"]
        assert [r.form["last_date"] for r in web.requests if r.path == TICK] == ["0", "0"]
