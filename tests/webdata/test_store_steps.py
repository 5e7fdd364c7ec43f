"""The local store through downloads cut short: a reset killed, or failing,
at each of its file-system steps; what such downloads leave behind; and a
kind folder that cannot be removed. _DownloadTick runs against the HTTPS peer
with the real unpacking, some runs in a child process into which a small
library is preloaded that counts the steps below the store (every rename,
unlink, rmdir and mkdir) and kills or fails one of them."""

import os
import shutil
import subprocess
import sys

import pytest

from tarballs import day, inner, tar
from webtools import tree

TICK = "/assets/api/zedra/getdata.php"

# A stock folder that fails the first-name test (so the next download resets
# it), with a folder in it; and what the reset brings.
OLD = {day("20170102"): b"old\n" * 300, day("20170103"): b"older\n", "notes/a.txt": b"note\n"}
NEW = {day("20190102"): b"new\n", day("20190103"): b"newer\n"}
ARCHIVE = tar([("Minutes/Stock/a.tar", inner({name: data.decode() for name, data in NEW.items()}))], "gz")

CHILD = """
from quorvaninfo.Tessaro import TSRGetCandle as t
t._email, t._passwd = "u@x.tw", "pw"
try:
    print(t._DownloadTick("stock"))
except Exception as e:
    print(type(e).__name__, getattr(e, "errno", None), getattr(e, "filename", None))
"""


def as_tree(files):
    """{path: bytes} as tree() shows it, with the folders on the way."""
    out = {}
    for name, data in files.items():
        parts = name.split("/")
        for i in range(1, len(parts)):
            out["/".join(parts[:i])] = "folder"
        out[name] = data
    return out


class Store:
    def __init__(self, base):
        self.base = base
        self.tmp = base / "appdata" / "quorvan" / "tmp"
        self.minutes = self.tmp / "Minutes"
        self.kind = self.minutes / "Stock"
        self.outside = base / "outside"

    def prepare(self, files=OLD):
        """A store from an earlier download of stocks: the archive and `files`."""
        if self.tmp.exists():
            shutil.rmtree(self.tmp)
        self.tmp.mkdir(parents=True)
        (self.tmp / "stock").write_bytes(b"previous archive")
        self.fill(self.kind, files)

    @staticmethod
    def fill(folder, files):
        folder.mkdir(parents=True, exist_ok=True)
        for name, data in files.items():
            (folder / name).parent.mkdir(parents=True, exist_ok=True)
            (folder / name).write_bytes(data)

    def state(self, folder=None):
        """What the kind folder holds, or None when it is missing."""
        folder = folder or self.kind
        return tree(folder) if folder.is_dir() else None

    def leftovers(self):
        return sorted(str(p.relative_to(self.tmp)) for p in self.tmp.rglob(".qv-*"))


@pytest.fixture
def store(signed_in, tmp_path):
    return Store(tmp_path)


@pytest.fixture
def serve(web):
    """serve(body): what the tick download is answered from now on."""
    body = {"now": ARCHIVE}
    web.route(TICK, lambda request: body["now"])
    return lambda now: body.update(now=now)


def tick_requests(web):
    return [r for r in web.requests if r.path == TICK]


@pytest.fixture(scope="module")
def steps_library():
    folder = os.environ.get("QUORVANINFO_PROBE_DIR")
    library = os.path.join(folder or "", "libqv_fs_steps.so")
    if not folder or not os.path.exists(library):
        pytest.skip("the step library is built beside the probe module by scripts/test")
    return library


@pytest.fixture
def child(store, steps_library):
    """child(*prefix, **env) -> a download of stocks in a fresh interpreter,
    the step library preloaded; its printed result or error."""

    def run(*prefix, **env):
        environment = dict(os.environ, QV_STEPS_UNDER=str(store.tmp), **env)
        preload = os.environ.get("LD_PRELOAD", "")
        environment["LD_PRELOAD"] = f"{preload} {steps_library}".strip()
        done = subprocess.run([*prefix, sys.executable, "-c", CHILD], env=environment, capture_output=True,
                              text=True, timeout=120)
        return done.returncode, done.stdout.strip()

    return run


@pytest.mark.parametrize("how", ["kill", "fail"])
@pytest.mark.parametrize("swap", ["exchange", "two-steps"])
def test_a_reset_cut_short_at_any_step_loses_nothing(tsr, web, store, serve, child, swap, how):
    two_steps = {"QV_STEPS_NO_EXCHANGE": "1"} if swap == "two-steps" else {}
    store.prepare()
    log = store.base / "steps.log"
    assert child(QV_STEPS_LOG=str(log), **two_steps) == (0, "1")
    steps = log.read_text().splitlines()
    calls = {s.split()[0] for s in steps}
    assert {"rename", "unlink", "rmdir", "mkdir"} <= calls
    assert ("exchange" in calls) == (swap == "exchange")
    assert store.state() == as_tree(NEW) and store.leftovers() == []

    for n, step in enumerate(steps, 1):
        store.prepare()
        serve(ARCHIVE)
        if how == "kill":
            assert child(QV_STEPS_KILL_AT=str(n), **two_steps)[0] == -9, step
        else:
            status, printed = child(QV_STEPS_FAIL_AT=str(n), **two_steps)
            # Only the renaming of the moved-aside folder before its removal
            # may fail unseen: the removal takes it under its old name.
            quiet = step.startswith("rename") and step.split()[1].endswith(".qv-Stock.old")
            assert status == 0 and (printed.startswith("PermissionError 13") or quiet and printed == "1"), step
        cut = store.state()
        if cut is None:
            # Only between the two steps of a swap; the old files are whole beside it.
            assert two_steps and store.state(store.minutes / ".qv-Stock.old") == as_tree(OLD), step
        else:
            assert cut in (as_tree(OLD), as_tree(NEW)), step

        serve("2")
        assert tsr._DownloadTick("stock") == 2, step
        assert store.state() == (cut if cut is not None else as_tree(OLD)), step
        serve(ARCHIVE)
        assert tsr._DownloadTick("stock") == 1, step
        assert store.state() == as_tree(NEW) and store.leftovers() == [], step


class TestLeftovers:
    """What downloads cut short leave is removed by the next download of the
    kind, before it lists the kind folder."""

    KEPT = {day("20190102"): b"kept\n", day("20190105"): b"kept too\n"}

    def test_removed_before_the_listing(self, tsr, web, store, serve):
        store.prepare(self.KEPT)
        store.fill(store.kind, {".qv-new": b"half a file"})
        store.fill(store.minutes / ".qv-Stock.new", {"a.tar": b"?", day("20190104"): b"half"})
        store.fill(store.minutes / ".qv-Stock.old", OLD)
        store.fill(store.minutes / ".qv-Future.new", {"x": b"another kind's"})
        (store.tmp / ".qv-stock.new").write_bytes(b"half an archive")
        assert tsr._DownloadTick("stock") == 1
        # Neither a reset nor a hidden file: the newest minute file decides.
        assert tick_requests(web)[0].form["last_date"] == "20190105"
        assert store.state() == as_tree({**self.KEPT, **NEW})
        assert store.leftovers() == ["Minutes/.qv-Future.new"]
        assert (store.tmp / "stock").read_bytes() == ARCHIVE

    def test_a_moved_aside_kind_folder_goes_back(self, tsr, web, store, serve):
        store.prepare(self.KEPT)
        store.kind.rename(store.minutes / ".qv-Stock.old")
        store.fill(store.minutes / ".qv-Stock.new", NEW)
        serve("2")
        assert tsr._DownloadTick("stock") == 2
        assert tick_requests(web)[0].form["last_date"] == "20190105"
        assert store.state() == as_tree(self.KEPT) and store.leftovers() == []

    @pytest.mark.parametrize("at", [".qv-Stock.old", ".qv-Stock.new", "Stock/.qv-new"])
    def test_links_are_removed_never_followed(self, tsr, web, store, serve, at):
        store.prepare(self.KEPT)
        store.fill(store.outside, OLD)
        if at != "Stock/.qv-new":
            shutil.rmtree(store.kind)  # a link is never put back as the kind folder
        (store.minutes / at).symlink_to(store.outside / ("" if at != "Stock/.qv-new" else day("20170102")))
        assert tsr._DownloadTick("stock") == 1
        assert tick_requests(web)[0].form["last_date"] == ("20190105" if at == "Stock/.qv-new" else "0")
        assert store.state() == as_tree({**(self.KEPT if at == "Stock/.qv-new" else {}), **NEW})
        assert store.leftovers() == [] and tree(store.outside) == as_tree(OLD)

    def test_not_looked_for_without_a_tick_archive(self, tsr, web, store, serve):
        store.prepare(self.KEPT)
        (store.tmp / "stock").unlink()
        store.fill(store.minutes / ".qv-Stock.new", NEW)
        assert tsr._DownloadTick("stock") == 1
        assert store.leftovers() == ["Minutes/.qv-Stock.new"] and store.state() == as_tree({**self.KEPT, **NEW})


def has_capability(number):
    with open("/proc/self/status") as f:
        effective = next(line for line in f if line.startswith("CapEff:")).split()[1]
    return bool(int(effective, 16) >> number & 1)


CAP_DAC_OVERRIDE = 1
WITHOUT_CAPABILITIES = ("setpriv", "--bounding-set=-all", "--inh-caps=-all")


class TestUnremovable:
    """A reset whose old kind folder cannot be removed fails before the
    request, and the kind folder stays byte for byte."""

    @staticmethod
    def other_user(path):
        for p in [path, *path.rglob("*")]:
            os.chown(p, 65534, 65534, follow_symlinks=False)

    # (what makes the folder unremovable, the error, the start of the entry it names)
    CASES = {
        "a-read-only-folder-in-it": (lambda s: (s.kind / "notes").chmod(0o555), "PermissionError 13",
                                     "Stock/notes/a.txt"),
        "owned-by-another-user": (lambda s: TestUnremovable.other_user(s.kind), "PermissionError 13", "Stock/"),
        "a-read-only-minutes-folder": (lambda s: s.minutes.chmod(0o555), "PermissionError 13", "Stock"),
        "another-users-in-a-sticky-folder-of-another-user": (
            lambda s: (TestUnremovable.other_user(s.minutes), s.minutes.chmod(0o1777), s.kind.chmod(0o777)),
            "PermissionError 1", "Stock"),
    }

    @pytest.mark.parametrize("make, error, named", CASES.values(), ids=CASES.keys())
    def test_for_a_user_who_may_not_remove_it(self, web, store, child, make, error, named):
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            pytest.skip("needs root, and setpriv to run a child without its capabilities")
        store.prepare()
        make(store)
        before = tree(store.minutes)
        try:
            status, printed = child(*WITHOUT_CAPABILITIES)
        finally:
            store.minutes.chmod(0o755)
        assert status == 0 and printed.startswith(f"{error} {store.minutes / named}"), printed
        assert tick_requests(web) == []
        assert tree(store.minutes) == before

    def test_removable_for_a_user_who_may(self, web, store, serve, child):
        if not has_capability(CAP_DAC_OVERRIDE):
            pytest.skip("needs a user who may change a read-only folder")
        store.prepare()
        (store.kind / "notes").chmod(0o555)
        assert child() == (0, "1")
        assert store.state() == as_tree(NEW)

    @pytest.mark.parametrize("mount", ["tmpfs", "bind"])
    def test_a_mount_point(self, tsr, web, store, serve, mount):
        store.prepare()
        if mount == "tmpfs":
            saved = store.base / "saved"
            shutil.copytree(store.kind, saved)
            command = ["mount", "-t", "tmpfs", "qv-test", str(store.kind)]
        else:
            command = ["mount", "--bind", str(store.kind), str(store.kind)]
        if not shutil.which("mount") or subprocess.run(command, capture_output=True).returncode != 0:
            pytest.skip("cannot mount here")
        try:
            if mount == "tmpfs":
                shutil.copytree(saved, store.kind, dirs_exist_ok=True)
            before = tree(store.minutes)
            with pytest.raises(OSError) as raised:
                tsr._DownloadTick("stock")
            assert (raised.value.errno, raised.value.filename) == (16, str(store.kind))
            assert tick_requests(web) == [] and tree(store.minutes) == before
        finally:
            subprocess.run(["umount", str(store.kind)], check=True)


def test_a_removal_that_fails_after_the_swap(tsr, web, store, serve, child):
    """The error reaches the caller, the kind folder holds the new files, and
    the next download removes the rest of the old one."""
    store.prepare()
    log = store.base / "steps.log"
    assert child(QV_STEPS_LOG=str(log)) == (0, "1")
    steps = log.read_text().splitlines()
    swap = next(i for i, s in enumerate(steps, 1) if s.startswith("exchange"))
    store.prepare()
    status, printed = child(QV_STEPS_FAIL_AT=str(swap + 1))
    assert status == 0 and printed.startswith("PermissionError 13 " + str(store.minutes / ".qv-Stock.new"))
    assert store.state() == as_tree(NEW) and store.leftovers()
    serve("2")
    assert tsr._DownloadTick("stock") == 2
    assert store.state() == as_tree(NEW) and store.leftovers() == []
