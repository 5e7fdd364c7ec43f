"""The local store against a hostile web service: _DownloadTick with the real
unpacking, the HTTPS peer answering with crafted archives and replies, and a
canary beside the store that nothing may reach."""

import gzip
import os
import tarfile

import pytest
import requests

from peers.web import Reply
from tarballs import day, folder, inner, symlink, tar
from webtools import tree

TICK = "/assets/api/zedra/getdata.php"

OLD = {"20170102_F17.txt": b"old minutes\n" * 3500, "20170103_F17.txt": b"more\n"}
NEW = {day("20240102", "_F17.txt"): "20240102,09:00,030001\n"}


class Store:
    def __init__(self, base):
        self.tmp = base / "appdata" / "quorvan" / "tmp"
        self.minutes = self.tmp / "Minutes"
        self.outside = base / "outside"
        self.outside.mkdir()
        (self.outside / "profile").write_text("mine")

    def kind(self, name):
        return self.minutes / name

    def fill(self, name, files):
        self.kind(name).mkdir(parents=True, exist_ok=True)
        for file, data in files.items():
            (self.kind(name) / file).write_bytes(data)

    def snapshot(self, below=None):
        """Everything below the folder, with its bytes (a link: its target)."""
        return tree(below or self.minutes)

    def outside_untouched(self):
        return os.listdir(self.outside) == ["profile"] and (self.outside / "profile").read_text() == "mine"

    def climbing(self, depth):
        """A link target to the canary: inside as written, outside once d is a link to "."."""
        ups = len(self.tmp.parts) + depth
        return "d/" * ups + "../" * ups + str(self.outside / "profile").lstrip("/")


@pytest.fixture
def store(signed_in, tmp_path):
    return Store(tmp_path)


@pytest.fixture
def due_for_reset(store):
    """A warrant store from an earlier download: any non-empty Warrant folder is reset."""
    store.tmp.mkdir(parents=True)
    (store.tmp / "warrant").write_bytes(b"previous archive")
    store.fill("Warrant", OLD)
    store.fill("Stock", {day("20190102"): b"stock\n"})
    return store.snapshot()


def warrant_archive(files=NEW, *more):
    return tar([folder("Minutes"), ("Minutes/Warrant/w.tar", inner(files)), *more], "gz")


class TestLinks:
    def test_the_tick_archive_never_becomes_a_link_leading_out(self, tsr, web, store):
        web.reply(TICK, tar([symlink("stock", store.climbing(0)), symlink("d", ".")]), "second body")
        with pytest.raises(tarfile.LinkOutsideDestinationError, match="'stock'"):
            tsr._DownloadTick("stock")
        assert not (store.tmp / "stock").is_symlink()
        # The next download writes its archive in the store, not through a link.
        with pytest.raises(tarfile.ReadError):
            tsr._DownloadTick("stock")
        assert (store.tmp / "stock").read_bytes() == b"second body"
        assert store.outside_untouched()

    def test_a_minute_file_never_becomes_a_link_leading_out(self, tsr, web, store):
        name = day("20240102")
        web.reply(TICK, tar([("Minutes/Stock/a.tar", tar([symlink(name, store.climbing(2)), symlink("d", ".")]))]))
        with pytest.raises(tarfile.LinkOutsideDestinationError, match=name):
            tsr._DownloadTick("stock")
        assert not any(p.is_symlink() for p in store.minutes.rglob("*"))
        assert store.outside_untouched()


# Replies that cost the old folder when the reset came before the unpacking.
# Each: the reply, given the store, and the error.
FAILING = {
    "html-page": (lambda s: Reply(200, "<html><body>Service unavailable</body></html>"), tarfile.ReadError),
    "gzip-cut-short": (lambda s: Reply(body=warrant_archive()[:-20]), tarfile.ReadError),
    "no-content": (lambda s: Reply(204), tarfile.ReadError),
    "redirect-with-an-archive": (lambda s: Reply(302, warrant_archive(), {"Location": TICK}),
                                 requests.exceptions.HTTPError),
    "damaged-inner-archive": (lambda s: Reply(body=tar([("Minutes/Warrant/w.tar", inner(NEW, "")[:700])])),
                              tarfile.ReadError),
    "second-inner-archive-not-one": (lambda s: Reply(body=warrant_archive(NEW, ("Minutes/Warrant/x.tar", b"?" * 600))),
                                     tarfile.ReadError),
    "a-later-kind-fails": (lambda s: Reply(body=warrant_archive(NEW, ("Minutes/Stock/x.tar", b"?" * 600))),
                           tarfile.ReadError),
    "hostile-member": (lambda s: Reply(body=warrant_archive(NEW, ("Minutes/Warrant/y.tar", tar(
        [symlink("20240103_F17.txt", s.climbing(2)), symlink("d", ".")])))), tarfile.LinkOutsideDestinationError),
    "hostile-member-in-the-kind-folder": (lambda s: Reply(body=warrant_archive(NEW, symlink(
        "Minutes/Warrant/up", "../../../x"))), tarfile.LinkOutsideDestinationError),
}


class TestReset:
    @pytest.mark.parametrize("reply, error", FAILING.values(), ids=FAILING.keys())
    def test_a_failure_leaves_the_old_folder(self, tsr, web, store, due_for_reset, reply, error):
        web.reply(TICK, reply(store))
        with pytest.raises(error):
            tsr._DownloadTick("warrant")
        after = store.snapshot()
        # Byte for byte, and nothing left beside it; only a later kind's
        # inner archive stays as a file, as without a reset.
        assert after.pop("Stock/x.tar", None) in (None, b"?" * 600)
        assert after == due_for_reset
        assert store.outside_untouched()

    def test_the_next_download_resets_again(self, tsr, web, store, due_for_reset):
        web.reply(TICK, Reply(200, "<html></html>"), warrant_archive())
        with pytest.raises(tarfile.ReadError):
            tsr._DownloadTick("warrant")
        assert tsr._DownloadTick("warrant") == 1
        assert store.snapshot(store.kind("Warrant")) == {name: text.encode() for name, text in NEW.items()}
        assert [r.form["last_date"] for r in web.requests if r.path == TICK] == ["0", "0"]

    def test_after_success_the_folder_holds_what_the_archive_brought(self, tsr, web, store, due_for_reset):
        web.reply(TICK, warrant_archive(NEW, symlink("Minutes/Warrant/latest", "20240102_F17.txt"),
                                        folder("Minutes/Warrant/empty")))
        assert tsr._DownloadTick("warrant") == 1
        assert store.snapshot() == {
            "Stock": "folder",
            "Stock/" + day("20190102"): b"stock\n",
            "Warrant": "folder",
            "Warrant/20240102_F17.txt": NEW["20240102_F17.txt"].encode(),
            "Warrant/empty": "folder",
            "Warrant/latest": "-> 20240102_F17.txt",
        }

    def test_a_folder_the_archive_brings_nothing_for_is_gone(self, tsr, web, store):
        store.tmp.mkdir(parents=True)
        (store.tmp / "future").write_bytes(b"previous")
        store.fill("Future", {"20170102_I020.txt": b"old"})
        store.fill("Future_N", {"20170102_I020_N.txt": b"old night"})
        night = {day("20240102", "_I020_N.txt"): "night\n"}
        web.reply(TICK, tar([("Minutes/Future_N/n.tar", inner(night))]))
        assert tsr._DownloadTick("future") == 1
        assert os.listdir(store.minutes) == ["Future_N"]
        assert sorted(os.listdir(store.kind("Future_N"))) == ["20170102_I020_N.txt", day("20240102", "_I020_N.txt")]


class TestRebound:
    """With the module's own unpacking, a rebound _ResetTick is still what
    removes the old folder, at the moment the new one takes its place."""

    def test_called_when_the_new_folder_is_ready(self, tsr, web, store, due_for_reset, monkeypatch):
        seen = []
        reset = tsr._ResetTick

        def watch(path):
            beside = [n for n in os.listdir(store.minutes) if n not in ("Stock", "Warrant")]
            seen.append((path, sorted(os.listdir(path)), [sorted(os.listdir(store.minutes / n)) for n in beside]))
            reset(path)

        monkeypatch.setattr(tsr, "_ResetTick", watch)
        web.reply(TICK, warrant_archive())
        assert tsr._DownloadTick("warrant") == 1
        assert seen == [(str(store.kind("Warrant")), sorted(OLD), [sorted(NEW)])]
        assert sorted(os.listdir(store.kind("Warrant"))) == sorted(NEW)

    def test_what_it_leaves_stays_under_the_new_files(self, tsr, web, store, due_for_reset, monkeypatch):
        monkeypatch.setattr(tsr, "_ResetTick", lambda path: os.remove(os.path.join(path, "20170103_F17.txt")))
        web.reply(TICK, warrant_archive({"20170102_F17.txt": "replaced\n", **NEW}))
        assert tsr._DownloadTick("warrant") == 1
        assert store.snapshot(store.kind("Warrant")) == {"20170102_F17.txt": b"replaced\n",
                                                        "20240102_F17.txt": NEW["20240102_F17.txt"].encode()}
        assert sorted(os.listdir(store.minutes)) == ["Stock", "Warrant"]

    def test_its_failure_keeps_the_old_folder(self, tsr, web, store, due_for_reset, monkeypatch):
        def refuse(path):
            raise PermissionError(13, "refused", path)

        monkeypatch.setattr(tsr, "_ResetTick", refuse)
        web.reply(TICK, warrant_archive())
        with pytest.raises(PermissionError):
            tsr._DownloadTick("warrant")
        assert store.snapshot() == due_for_reset

    def test_not_called_when_the_unpacking_fails(self, tsr, web, store, due_for_reset, monkeypatch):
        calls = []
        monkeypatch.setattr(tsr, "_ResetTick", calls.append)
        web.reply(TICK, Reply(body=gzip.compress(b"not a tar" * 100)))
        with pytest.raises(tarfile.ReadError):
            tsr._DownloadTick("warrant")
        assert calls == [] and store.snapshot() == due_for_reset


def test_a_damaged_member_of_an_incremental_download_keeps_the_file(tsr, web, store):
    store.tmp.mkdir(parents=True)
    (store.tmp / "stock").write_bytes(b"previous")
    kept = os.urandom(42_000)
    store.fill("Stock", {day("20190102"): kept, day("20190103"): b"x\n"})
    damaged = tar([(day("20190102"), b"n" * 84_000)])[: 512 + 38_000]
    web.reply(TICK, tar([("Minutes/Stock/a.tar", inner({day("20190104"): "new\n"})), ("Minutes/Stock/b.tar", damaged),
                         ("Minutes/Stock/c.tar", inner({day("20190105"): "later\n"}))]))
    with pytest.raises(tarfile.ReadError):
        tsr._DownloadTick("stock")
    files = store.snapshot(store.kind("Stock"))
    # What came before the damage stays; the damaged archive and those after it stay as files.
    assert sorted(files) == [day("20190102"), day("20190103"), day("20190104"), "b.tar", "c.tar"]
    assert files[day("20190102")] == kept and files[day("20190103")] == b"x\n"
