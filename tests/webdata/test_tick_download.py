"""_DownloadTick and _ResetTick against the HTTPS peer, with the disk checked
at request time. The unpacking itself (_CreateData) is stood in for by a
recorder, so these tests see exactly what the download hands it."""

import hashlib
import os
import pathlib

import pytest
import requests

from peers.web import Reply
from support.interrupt import interrupt_later

TICK = "/assets/api/zedra/getdata.php"
LOGIN = "/assets/api/zedra/tsr_candle_login.php"


class Store:
    def __init__(self, base):
        self.tmp = base / "quorvan" / "tmp"
        self.minutes = self.tmp / "Minutes"

    def archive(self, kind):
        return self.tmp / kind

    def folder(self, name):
        return self.minutes / name

    def fill(self, name, *files):
        folder = self.folder(name)
        folder.mkdir(parents=True, exist_ok=True)
        for f in files:
            (folder / f).write_text("x")
        return folder


@pytest.fixture
def store(tmp_path, monkeypatch):
    monkeypatch.setenv("APPDATA", str(tmp_path / "appdata"))
    return Store(tmp_path / "appdata")


@pytest.fixture
def unpacked(tsr, monkeypatch, store):
    """_CreateData as a recorder: (path, fname, kind folders present then)."""
    calls = []

    def record(path, fname):
        calls.append((path, fname, sorted(p.name for p in store.minutes.iterdir()) if store.minutes.exists() else []))

    monkeypatch.setattr(tsr, "_CreateData", record)
    return calls


@pytest.fixture
def session(tsr, web, unpacked):
    tsr._email, tsr._passwd = "u@x.tw", "pw"
    web.reply(LOGIN, "1", always=True)
    return tsr


def tick_requests(web):
    return [r for r in web.requests if r.path == TICK]


def test_appdata_missing_is_a_key_error_before_the_session_check(tsr, web, monkeypatch):
    monkeypatch.delenv("APPDATA", raising=False)
    tsr._email, tsr._passwd = "u", "p"
    with pytest.raises(KeyError, match="APPDATA"):
        tsr._DownloadTick("stock")
    assert web.requests == []


def test_no_session_touches_nothing(tsr, web, store):
    assert tsr._DownloadTick("stock") == 0
    assert not store.tmp.exists() and web.requests == []


@pytest.mark.parametrize("kind", ["", "a/b", ".", "..", "../stock", "a\\b", "x\0y"])
def test_kind_must_be_one_plain_name(session, web, store, kind):
    store.tmp.mkdir(parents=True)
    (store.tmp / "keep").write_text("mine")
    with pytest.raises(ValueError, match="plain name"):
        session._DownloadTick(kind)
    assert tick_requests(web) == [] and sorted(os.listdir(store.tmp)) == ["keep"]


def test_kind_that_is_not_text(session, web):
    with pytest.raises(TypeError):
        session._DownloadTick(5)
    assert tick_requests(web) == []


def test_first_download(session, web, store, unpacked):
    seen = []
    web.reply(TICK, Reply(body=b"archive bytes", on_request=lambda r: seen.append(store.tmp.is_dir())))
    assert session._DownloadTick("future") == 1
    (req,) = tick_requests(web)
    assert req.fields == [("email", "u@x.tw"), ("passwd", hashlib.sha512(b"pw").hexdigest()), ("kind", "future"),
                          ("last_date", "0")]
    assert seen == [True]  # the download folder exists when the request arrives
    assert store.archive("future").read_bytes() == b"archive bytes"
    assert not store.minutes.exists()  # no kind folder looked at without an archive
    assert unpacked == [(str(store.tmp), "future", [])]


# (kind, files of the kind folder or None for none, last_date, folder reset)
RULES = [
    ("stock", None, "0", False),
    ("stock", [], "0", False),
    ("stock", ["20190102_F06.txt", "20190103_F06.txt", "20240105_F06.txt"], "20240105", False),
    ("future", ["20190102_I020.txt", "20231229_I020.txt"], "20231229", False),
    ("stock", ["20190102_F06.txt", "20240105_F06.txt", "zz_stray"], "zz", False),
    ("stock", ["20190102_F06.txt", "notes"], "notes", False),
    ("stock", ["20200102_F06.txt", "20240105_F06.txt"], "0", True),
    ("future", ["20180102_I020.txt"], "0", True),
    ("option", ["20180102_I020.txt", "20240105_I020.txt"], "20240105", False),
    ("option", ["20190102_I020.txt", "20240105_I020.txt"], "0", True),
    ("warrant", ["20190102_F17.txt"], "0", True),
    ("warrant", [], "0", False),
    ("stock", ["201901"], "201901", False),
    ("stock", ["2019_01"], "0", True),
]


@pytest.mark.parametrize("kind,files,last_date,reset", RULES)
def test_last_date_rule(session, web, store, unpacked, kind, files, last_date, reset):
    store.archive(kind).parent.mkdir(parents=True)
    store.archive(kind).write_bytes(b"old")
    folder = store.folder(kind.capitalize())
    if files is not None:
        store.fill(kind.capitalize(), *files)
    before = []
    web.reply(TICK, Reply(body="new", on_request=lambda r: before.append(folder.exists())))
    assert session._DownloadTick(kind) == 1
    assert tick_requests(web)[0].form["last_date"] == last_date
    assert before == [True]  # created when missing, and not yet removed at request time
    kinds_at_unpack = unpacked[0][2]
    assert (kind.capitalize() in kinds_at_unpack) == (not reset)
    assert folder.exists() == (not reset)


def test_future_leaves_the_night_folder(session, web, store, unpacked):
    store.tmp.mkdir(parents=True)
    store.archive("future").write_bytes(b"old")
    store.fill("Future", "20170102_I020.txt")
    store.fill("Future_N", "20170102_I020_N.txt")
    web.reply(TICK, "new")
    session._DownloadTick("future")
    assert not store.folder("Future").exists() and store.folder("Future_N").exists()


def test_kind_folder_name_upper_cases_only_the_first_character(session, web, store):
    store.tmp.mkdir(parents=True)
    store.archive("sTOCK").write_bytes(b"old")
    web.reply(TICK, "new")
    session._DownloadTick("sTOCK")
    assert os.listdir(store.minutes) == ["STOCK"]


class TestFailuresKeepTheStore:
    @pytest.fixture
    def due_for_reset(self, store):
        store.tmp.mkdir(parents=True)
        store.archive("warrant").write_bytes(b"previous archive")
        return store.fill("Warrant", "20190102_F17.txt")

    @pytest.mark.parametrize(
        "reply",
        [Reply(400, "no"), Reply(404, "no"), Reply(500, "no"), Reply(599, "no"), Reply(300, "choose"),
         Reply(301, "moved", {"Location": "/elsewhere"}), Reply(302, "<html>found</html>", {"Location": "/x"}),
         Reply(303, ""), Reply(307, "again", {"Location": TICK}), Reply(308, "moved", {"Location": TICK})],
        ids=lambda r: str(r.status),
    )
    def test_error_or_redirect_status(self, session, web, store, unpacked, due_for_reset, reply):
        web.reply(TICK, reply)
        side = "Redirection" if reply.status < 400 else "Client" if reply.status < 500 else "Server"
        with pytest.raises(requests.exceptions.HTTPError, match=f"^{reply.status} {side} Error: ") as err:
            session._DownloadTick("warrant")
        assert err.value.response.status_code == reply.status
        assert store.archive("warrant").read_bytes() == b"previous archive"
        assert due_for_reset.exists() and unpacked == []
        assert len(tick_requests(web)) == 1  # no redirect followed

    def test_a_redirect_to_the_first_download_writes_no_archive(self, session, web, store, unpacked):
        web.reply(TICK, Reply(302, b"\x1f\x8b not an archive", {"Location": "/x"}))
        with pytest.raises(requests.exceptions.HTTPError):
            session._DownloadTick("stock")
        assert os.listdir(store.tmp) == [] and unpacked == []

    def test_refusal(self, session, web, store, unpacked, due_for_reset):
        web.reply(TICK, "2")
        assert session._DownloadTick("warrant") == 2
        assert store.archive("warrant").read_bytes() == b""
        assert due_for_reset.exists() and unpacked == []

    def test_refusal_as_the_first_download(self, session, web, store, unpacked):
        web.reply(TICK, Reply(body="2", chunked=True))
        assert session._DownloadTick("stock") == 2
        assert store.archive("stock").read_bytes() == b"" and unpacked == []

    def test_unreachable_service(self, session, web, store, unpacked, due_for_reset, monkeypatch):
        web.reply(TICK, Reply(close=True))
        with pytest.raises(requests.exceptions.ConnectionError):
            session._DownloadTick("warrant")
        assert store.archive("warrant").read_bytes() == b"previous archive" and due_for_reset.exists()

    def test_stream_that_breaks_off(self, session, web, store, unpacked, due_for_reset, monkeypatch):
        monkeypatch.setenv("QUORVANINFO_HTTP_TIMEOUT", "0.5")
        web.reply(TICK, Reply(body=b"a" * 20000, head=9000, stall=20))
        with pytest.raises(requests.exceptions.ConnectionError, match="Read timed out"):
            session._DownloadTick("warrant")
        # Emptied when the headers came, then holding what arrived.
        assert store.archive("warrant").read_bytes() == b"a" * 8192
        assert due_for_reset.exists() and unpacked == []


@pytest.mark.parametrize("size", [8192 + 1, 3 * 8192 + 1])
def test_archive_ending_in_2_is_not_a_refusal(session, web, store, unpacked, size):
    body = os.urandom(size - 1) + b"2"
    web.reply(TICK, Reply(body=body))
    assert session._DownloadTick("stock") == 1
    assert store.archive("stock").read_bytes() == body and len(unpacked) == 1


@pytest.mark.parametrize("encoding", ["plain", "chunked", "gzip"])
def test_large_archive_streams_to_disk(session, web, store, tmp_path, encoding):
    big = tmp_path / "big.tar"
    big.write_bytes(os.urandom(1 << 20) * 5 + b"tail")
    reply = Reply(body=big) if encoding == "plain" else Reply(body=big, chunked=encoding == "chunked",
                                                              gzip=encoding == "gzip")
    web.reply(TICK, reply)
    assert session._DownloadTick("option") == 1
    assert store.archive("option").read_bytes() == big.read_bytes()


@pytest.mark.parametrize("kind_of_entry", ["link-to-a-file", "dangling-link"])
def test_the_archive_is_never_written_through_what_is_at_its_name(session, web, store, tmp_path, kind_of_entry):
    store.tmp.mkdir(parents=True)
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "profile").write_text("mine")
    at = store.archive("stock")
    at.symlink_to(outside / ("profile" if kind_of_entry == "link-to-a-file" else "made"))
    web.reply(TICK, "service body")
    assert session._DownloadTick("stock") == 1
    assert not at.is_symlink() and at.read_text() == "service body"
    assert sorted(os.listdir(outside)) == ["profile"] and (outside / "profile").read_text() == "mine"


def test_a_folder_at_the_archive_name_is_not_replaced(session, web, store):
    (store.archive("stock") / "inside").mkdir(parents=True)
    web.reply(TICK, "service body")
    with pytest.raises(IsADirectoryError):
        session._DownloadTick("stock")
    assert os.listdir(store.archive("stock")) == ["inside"]


def test_names_are_found_through_the_globals(session, web, store, monkeypatch):
    store.tmp.mkdir(parents=True)
    store.archive("warrant").write_bytes(b"old")
    store.fill("Warrant", "x")
    resets = []
    monkeypatch.setattr(session, "_ResetTick", lambda path: resets.append(path))
    web.reply(TICK, "new")
    assert session._DownloadTick("warrant") == 1
    assert resets == [str(store.folder("Warrant"))] and store.folder("Warrant").exists()
    monkeypatch.setattr(session, "GetStatus", lambda: "-1")
    assert session._DownloadTick("warrant") == 0


class TestResetTick:
    def test_removes_the_tree(self, tsr, tmp_path):
        top = tmp_path / "Stock"
        (top / "a" / "b").mkdir(parents=True)
        (top / "a" / "b" / "f").write_text("x")
        outside = tmp_path / "outside"
        outside.mkdir()
        (outside / "keep").write_text("x")
        os.symlink(outside, top / "link")
        assert tsr._ResetTick(str(top)) is None
        assert not top.exists() and (outside / "keep").exists()

    def test_path_like(self, tsr, tmp_path):
        (tmp_path / "d").mkdir()
        tsr._ResetTick(pathlib.Path(tmp_path / "d"))
        assert not (tmp_path / "d").exists()

    def test_missing(self, tsr, tmp_path):
        with pytest.raises(FileNotFoundError):
            tsr._ResetTick(str(tmp_path / "none"))

    def test_ctrl_c_between_entries(self, tsr, tmp_path):
        top = tmp_path / "Stock"
        for part in range(3):
            (top / str(part)).mkdir(parents=True)
            for i in range(10_000):
                os.close(os.open(top / str(part) / f"2019{i:04d}_F06.txt", os.O_CREAT | os.O_WRONLY))
        timer = interrupt_later(0.1)
        try:
            with pytest.raises(KeyboardInterrupt):
                tsr._ResetTick(str(top))
        finally:
            timer.cancel()
        # It stopped part way, not after the whole tree was gone.
        assert any(top.rglob("*"))
