"""_CreateData: the tick archive unpacked into the download folder, each inner
archive into its kind folder, confined to the folder it is unpacked into."""
import os
import pathlib
import stat
import tarfile

import pytest

from tarballs import COMPRESSIONS, day, folder, hardlink, inner, member, symlink, tar
from webtools import tree


@pytest.fixture
def create_data():
    from quorvaninfo.Tessaro import TSRGetCandle

    return TSRGetCandle._CreateData


class Store:
    """A download folder with the tick archive `stock` in it, and a folder
    beside it that no archive may reach."""

    def __init__(self, root: pathlib.Path, create_data):
        self.path = root / "appdata" / "quorvan" / "tmp"
        self.path.mkdir(parents=True)
        self.outside = root / "outside"
        self.outside.mkdir()
        (self.outside / "keep.txt").write_text("mine")
        self._create_data = create_data

    def unpack(self, archive: bytes, fname="stock"):
        (self.path / fname).write_bytes(archive)
        return self._create_data(str(self.path), fname)

    def files(self, below=""):
        base = self.path / below
        return sorted(str(p.relative_to(base)) for p in base.rglob("*") if not p.is_dir())

    def text(self, name):
        return (self.path / name).read_text()

    def outside_untouched(self):
        return sorted(os.listdir(self.outside)) == ["keep.txt"] and (self.outside / "keep.txt").read_text() == "mine"

    def links_leading_out(self):
        """Every symbolic link in the store whose target, as all links now
        stand, lies outside the store."""
        top = os.path.realpath(self.path)
        found = []
        for p in self.path.rglob("*"):
            if p.is_symlink() and os.path.commonpath([top, os.path.realpath(p)]) != top:
                found.append(str(p.relative_to(self.path)))
        return found

    def snapshot(self):
        """Every file, link and folder below the store with its content."""
        return tree(self.path)


@pytest.fixture
def store(tmp_path, create_data):
    return Store(tmp_path, create_data)


STOCK = {day("20190102"): "20190102,09:00,2330\n", day("20190103"): "20190103,09:00,2330\n"}


@pytest.mark.parametrize("outer", COMPRESSIONS)
@pytest.mark.parametrize("compression", COMPRESSIONS)
def test_every_compression_gives_the_same_files(store, outer, compression):
    archive = tar(
        [
            folder("Minutes"),
            folder("Minutes/Stock"),
            ("Minutes/Stock/part1.tar", inner(STOCK, compression)),
            ("Minutes/Future_N/night.tar", inner({day("20190102", "_I020_N.txt"): "night\n"}, compression)),
        ],
        outer,
    )
    assert store.unpack(archive) is None
    assert store.files() == [
        "Minutes/Future_N/20190102_I020_N.txt",
        "Minutes/Stock/20190102_F06.txt",
        "Minutes/Stock/20190103_F06.txt",
        "stock",
    ]
    assert store.text("Minutes/Stock/20190103_F06.txt") == STOCK[day("20190103")]
    assert (store.path / "stock").read_bytes() == archive


def test_an_archive_without_members_changes_nothing(store):
    store.unpack(tar([], "gz"))
    assert store.files() == ["stock"]
    assert os.listdir(store.path) == ["stock"]


def test_folder_members_are_made_and_never_opened(store):
    store.unpack(tar([folder("Minutes"), folder("Minutes/Stock"), folder("Minutes/Option_N")]))
    assert (store.path / "Minutes/Stock").is_dir() and (store.path / "Minutes/Option_N").is_dir()
    assert store.files() == ["stock"]


def test_files_are_replaced_others_kept_and_the_later_archive_wins(store):
    stock = store.path / "Minutes/Stock"
    stock.mkdir(parents=True)
    (stock / day("20190102")).write_text("old\n")
    (stock / day("20181228")).write_text("kept\n")
    # A second name of the old file, outside: a file is replaced, never rewritten.
    os.link(stock / day("20190102"), store.outside / "backup")
    store.unpack(
        tar(
            [
                ("Minutes/Stock/a.tar", inner({day("20190102"): "first\n", day("20190103"): "a\n"})),
                ("Minutes/Stock/b.tar", inner({day("20190103"): "second\n"}, "xz")),
            ]
        )
    )
    assert store.files("Minutes/Stock") == [day("20181228"), day("20190102"), day("20190103")]
    assert store.text(f"Minutes/Stock/{day('20190102')}") == "first\n"
    assert store.text(f"Minutes/Stock/{day('20190103')}") == "second\n"
    assert store.text(f"Minutes/Stock/{day('20181228')}") == "kept\n"
    assert (store.outside / "backup").read_text() == "old\n"


def test_a_hard_link_is_not_an_inner_archive(store):
    store.unpack(tar([("Minutes/Stock/a.tar", inner(STOCK)), hardlink("Minutes/Stock/copy.tar", "Minutes/Stock/a.tar")]))
    # copy.tar is extracted as the link it is and left alone; a.tar is unpacked and deleted.
    assert store.files() == ["Minutes/Stock/20190102_F06.txt", "Minutes/Stock/20190103_F06.txt",
                             "Minutes/Stock/copy.tar", "stock"]
    assert (store.path / "Minutes/Stock/copy.tar").read_bytes() == inner(STOCK)


def test_a_large_archive(store):
    lines = "".join(f"20190102,{m // 60:02d}:{m % 60:02d},2330,1,2,0,1,5,5\n" for m in range(1440))
    files = {day(f"2019{m:02d}{d:02d}"): lines for m in (1, 2) for d in range(1, 29)}
    archive = tar([("Minutes/Stock/year.tar", inner(files, "bz2"))], "gz")
    store.unpack(archive)
    assert len(store.files("Minutes/Stock")) == 56
    assert store.text(f"Minutes/Stock/{day('20190227')}") == lines


@pytest.mark.parametrize("mode", [0o6755, 0o4777, 0o777, 0o666, 0o644, 0o444, 0o700, 0o070, 0o000])
def test_file_modes_as_the_data_filter_leaves_them(store, mode):
    archive = tar(
        [
            ("Minutes/Stock/a.tar", tar([member(day("20190102"), b"x\n", mode=mode, uid=4321)])),
            folder("Minutes/Future", mode=mode | 0o2000),
        ]
    )
    store.unpack(archive)
    info = tarfile.TarInfo("x")
    info.mode = mode
    expected = tarfile.data_filter(info, str(store.path)).mode
    st = (store.path / "Minutes/Stock" / day("20190102")).stat()
    assert (oct(stat.S_IMODE(st.st_mode)), st.st_uid, st.st_mtime) == (oct(expected), os.getuid(), 1_546_300_800)
    # A folder's mode is never taken from the archive.
    umask = os.umask(0)
    os.umask(umask)
    st = (store.path / "Minutes/Future").stat()
    assert (oct(stat.S_IMODE(st.st_mode)), st.st_mtime) == (oct(0o777 & ~umask), 1_546_300_800)


def test_device_nodes_and_fifos_are_not_created(store):
    archive = tar(
        [
            member("Minutes/Stock/fifo", kind=tarfile.FIFOTYPE),
            member("Minutes/Stock/null", kind=tarfile.CHRTYPE),
            member("Minutes/Stock/disk", kind=tarfile.BLKTYPE),
            ("Minutes/Stock/a.tar", inner({day("20190102"): "x\n", "fifo2": ""})),
        ]
    )
    # An inner archive's FIFO is no more created than an outer one's.
    archive_with_inner_fifo = tar([("Minutes/Stock/b.tar", tar([member(day("20190103"), kind=tarfile.FIFOTYPE)]))])
    store.unpack(archive)
    store.unpack(archive_with_inner_fifo)
    assert sorted(os.listdir(store.path / "Minutes/Stock")) == [day("20190102"), "fifo2"]


@pytest.mark.parametrize(
    "archive, error",
    [
        (b"", tarfile.ReadError),
        (b"not an archive" * 100, tarfile.ReadError),
        (tar([("Minutes/Stock/a.tar", b"x" * 5000)])[:2000], tarfile.ReadError),
        (tar([("Minutes/Stock/a.tar", b"x" * 5000)], "gz")[:200], tarfile.ReadError),
        (__import__("gzip").compress(b""), tarfile.ReadError),
        (__import__("gzip").compress(tar([], "gz")), tarfile.ReadError),
    ],
    ids=["empty", "garbage", "truncated", "truncated-gzip", "empty-gzip", "compressed-twice"],
)
def test_a_damaged_archive_is_a_read_error(store, archive, error):
    with pytest.raises(error):
        store.unpack(archive)
    assert (store.path / "stock").read_bytes() == archive


def test_missing_archive_and_wrong_arguments(store, create_data):
    with pytest.raises(FileNotFoundError) as e:
        create_data(str(store.path), "future")
    assert e.value.filename == str(store.path) + "/future"
    with pytest.raises(IsADirectoryError):
        create_data(str(store.path.parent), "tmp")
    with pytest.raises(TypeError, match="can only concatenate str"):
        create_data(str(store.path), 5)
    with pytest.raises(TypeError):
        create_data(path=store.path, fname="stock")
    with pytest.raises(TypeError, match="fname"):
        create_data(str(store.path))


def test_inner_failures_stop_where_they_are_reached(store):
    good = ("Minutes/Stock/a.tar", inner(STOCK))
    later = ("Minutes/Future/c.tar", inner({day("20190102", "_I020.txt"): "f\n"}))
    with pytest.raises(tarfile.ReadError):
        store.unpack(tar([good, ("Minutes/Stock/b.tar", b"not a tar" * 100), later]))
    # Before it: unpacked and deleted; it and the ones after: left as files.
    assert store.files() == ["Minutes/Future/c.tar", "Minutes/Stock/20190102_F06.txt",
                             "Minutes/Stock/20190103_F06.txt", "Minutes/Stock/b.tar", "stock"]


@pytest.mark.parametrize("name", ["lonely.tar", "Minutes/../lonely.tar"])
def test_a_name_of_one_part_fails_when_reached(store, name):
    with pytest.raises(IndexError):
        store.unpack(tar([("Minutes/Stock/a.tar", inner(STOCK)), (name, inner(STOCK))]))
    assert store.files() == ["Minutes/Stock/20190102_F06.txt", "Minutes/Stock/20190103_F06.txt", "lonely.tar", "stock"]


@pytest.mark.parametrize(
    "make, members, error",
    [
        (lambda p: (p / "Minutes").write_text("a file"), [("Minutes/Stock/a.tar", inner(STOCK))], NotADirectoryError),
        (lambda p: (p / "Minutes/Stock/a.tar/x").mkdir(parents=True), [("Minutes/Stock/a.tar", inner(STOCK))],
         IsADirectoryError),
        (lambda p: (p / "Minutes").write_text("a file"), [folder("Minutes")], FileExistsError),
        (lambda p: (p / "Minutes").mkdir(), [member("Minutes/..", b"")], IsADirectoryError),
    ],
    ids=["file-on-the-way", "folder-for-a-file", "file-for-a-folder", "file-for-the-folder-itself"],
)
def test_what_is_in_the_way_is_never_deleted(store, make, members, error):
    make(store.path)
    before = store.files()
    with pytest.raises(error):
        store.unpack(tar(members))
    assert store.files() == sorted(before + ["stock"])


def test_a_symbolic_link_that_stays_inside_is_made(store):
    store.unpack(tar([("Minutes/Stock/a.tar", tar([(day("20190102"), b"x\n"), symlink("latest", day("20190102"))]))]))
    link = store.path / "Minutes/Stock/latest"
    assert link.is_symlink() and os.readlink(link) == day("20190102")


def test_a_linked_download_folder_is_followed(tmp_path, create_data):
    real = tmp_path / "elsewhere"
    real.mkdir()
    (tmp_path / "appdata").symlink_to(real, target_is_directory=True)
    path = tmp_path / "appdata"
    (path / "stock").write_bytes(tar([("Minutes/Stock/a.tar", inner(STOCK))]))
    create_data(str(path), "stock")
    assert sorted(os.listdir(real / "Minutes/Stock")) == [day("20190102"), day("20190103")]


# Hostile members, in the tick archive (outer) or in an inner archive. Each
# row: members ("{out}" is the folder beside the store), the error class, and
# the member that the error names.
HOSTILE = [
    ([("{out}/abs.txt", b"")], tarfile.AbsolutePathError, "{out}/abs.txt"),
    ([("../../../../../../outside/x", b"")], tarfile.OutsideDestinationError, "../../../../../../outside/x"),
    ([("a/../../../../../../../outside/keep.txt", b"overwritten")], tarfile.OutsideDestinationError,
     "a/../../../../../../../outside/keep.txt"),
    ([symlink("up", "../../../../../../outside")], tarfile.LinkOutsideDestinationError, "up"),
    ([symlink("up", "{out}")], tarfile.AbsoluteLinkError, "up"),
    ([hardlink("h", "../../../../../../outside/keep.txt")], tarfile.LinkOutsideDestinationError, "h"),
    ([hardlink("h", "{out}/keep.txt")], tarfile.AbsoluteLinkError, "h"),
    ([symlink("in", "."), ("in/x", b"through")], tarfile.FilterError, "in/x"),
    ([folder("d"), symlink("d/up", ".."), ("d/up/x", b"")], tarfile.FilterError, "d/up/x"),
]


def placed(members, out):
    done = []
    for info, data in (m if isinstance(m[0], tarfile.TarInfo) else member(*m) for m in members):
        info.name = info.name.replace("{out}", out)
        info.linkname = info.linkname.replace("{out}", out)
        done.append((info, data))
    return done


@pytest.mark.parametrize("members, error, named", HOSTILE, ids=[str(i) for i in range(len(HOSTILE))])
@pytest.mark.parametrize("where", ["outer", "inner"])
def test_hostile_members_are_refused(store, members, error, named, where):
    members = placed(members, str(store.outside))
    named = named.replace("{out}", str(store.outside))
    good = ("Minutes/Stock/a.tar", inner(STOCK))
    if where == "outer":
        archive = tar([good] + members)
    else:
        archive = tar([good, ("Minutes/Future/b.tar", tar([(day("20190102", "_I020.txt"), b"x\n")] + members))])
    with pytest.raises(error) as e:
        store.unpack(archive)
    assert e.value.tarinfo.name == named
    assert repr(named) in str(e.value)
    assert store.outside_untouched()
    if where == "inner":
        # The inner archives before it are unpacked; it stays.
        assert "Minutes/Stock/20190103_F06.txt" in store.files()
        assert "Minutes/Future/b.tar" in store.files()


def test_a_linked_kind_folder_inside_the_store_is_refused(store, tmp_path):
    (store.path / "Minutes").mkdir()
    (store.path / "Minutes/Stock").symlink_to(store.outside, target_is_directory=True)
    with pytest.raises(tarfile.OutsideDestinationError, match="Minutes/Stock/a.tar"):
        store.unpack(tar([("Minutes/Stock/a.tar", inner(STOCK))]))
    assert store.outside_untouched()


def climbing(store, depth=0):
    """A target to the canary beside the store, climbing through parts named
    d: inside the store as written, outside once d is a link to ".". `depth`:
    the link's folder below the download folder."""
    ups = len(store.path.parts) + depth
    return "d/" * ups + "../" * ups + str(store.outside / "keep.txt").lstrip("/")


# The link attacks: a link whose target passes through a name that a later
# member turns into a link. Each row: the tick archive's members, given the
# store, and the member the error names.
STOCK_LINK = "Minutes/Stock/" + day("20190102")
LINK_ATTACKS = {
    # The tick archive itself becomes a link leading out...
    "tick-archive": (lambda s: [symlink("stock", climbing(s)), symlink("d", ".")], "stock"),
    # ... or a minute file, made in the tick archive...
    "outer-minute-file": (lambda s: [folder("Minutes/Stock"), symlink(STOCK_LINK, climbing(s, 2)),
                                     symlink("Minutes/Stock/d", ".")], STOCK_LINK),
    # ... or in an inner archive.
    "inner-minute-file": (lambda s: [("Minutes/Stock/a.tar", tar([symlink(day("20190102"), climbing(s, 2)),
                                                                  symlink("d", ".")]))], day("20190102")),
    # The later link comes in the next step, an inner archive.
    "fixed-by-the-next-step": (lambda s: [symlink(STOCK_LINK, climbing(s, 2)),
                                          ("Minutes/Stock/a.tar", tar([symlink("d", ".")]))], STOCK_LINK),
}


@pytest.mark.parametrize("members, named", LINK_ATTACKS.values(), ids=LINK_ATTACKS.keys())
def test_a_link_leading_out_once_a_later_link_exists_is_refused(store, members, named):
    archive = tar(members(store))
    with pytest.raises(tarfile.LinkOutsideDestinationError) as e:
        store.unpack(archive)
    assert e.value.tarinfo.name == named
    assert store.links_leading_out() == []
    assert (store.path / "stock").read_bytes() == archive and not (store.path / "stock").is_symlink()
    assert store.outside_untouched()


def test_a_link_of_one_download_is_not_turned_outwards_by_the_next(store):
    with pytest.raises(tarfile.LinkOutsideDestinationError):
        store.unpack(tar([folder("Minutes/Stock"), symlink(STOCK_LINK, climbing(store, 2))]))
    store.unpack(tar([symlink("Minutes/Stock/d", ".")]))
    assert store.links_leading_out() == []


def test_a_link_the_step_turned_out_of_its_folder_is_removed(store):
    # Inside the kind folder when made; through x, made after it, it ends
    # below Future, outside the folder its archive was unpacked into.
    archive = tar(
        [
            symlink("Minutes/Stock/sub/e", "../../Future"),
            ("Minutes/Stock/a.tar", tar([symlink("L", "x/e"), symlink("x", "sub"), (day("20190102"), b"x\n")])),
        ]
    )
    with pytest.raises(tarfile.LinkOutsideDestinationError) as e:
        store.unpack(archive)
    assert e.value.tarinfo.name == "L"
    stock = store.path / "Minutes/Stock"
    assert not os.path.lexists(stock / "L") and os.readlink(stock / "x") == "sub"


@pytest.mark.parametrize(
    "target, where",
    [("../" + day("20190102"), "Minutes/Stock/old/up"), ("../Stock/" + day("20190102"), "Minutes/Future/across"),
     ("./a/./b", "Minutes/Stock/deep")],
    ids=["climbing", "across-kinds", "dots"],
)
def test_links_that_climb_first_and_stay_inside_are_made(store, target, where):
    store.unpack(tar([folder("Minutes/Stock/old"), folder("Minutes/Future"), symlink(where, target)]))
    assert os.readlink(store.path / where) == target


TICK_ARCHIVE_MEMBERS = {
    "file": [("stock", b"replaced")],
    "dotted": [("./stock", b"replaced")],
    "climbing": [("Minutes/../stock", b"replaced")],
    "folder": [folder("stock")],
    "link-inside": [folder("Minutes"), symlink("stock", "Minutes")],
    "hard-link": [("Minutes/x", b"other"), hardlink("stock", "Minutes/x")],
}


@pytest.mark.parametrize("members", TICK_ARCHIVE_MEMBERS.values(), ids=TICK_ARCHIVE_MEMBERS.keys())
def test_no_member_replaces_the_tick_archive(store, members):
    archive = tar(members)
    with pytest.raises(tarfile.FilterError, match="would replace the tick archive") as e:
        store.unpack(archive)
    last = members[-1][0]
    assert e.value.tarinfo.name == (last.name if isinstance(last, tarfile.TarInfo) else last)
    assert (store.path / "stock").read_bytes() == archive and not (store.path / "stock").is_symlink()


def cut(archive, keep):
    """The archive cut `keep` bytes into the data of its first member."""
    return archive[: 512 + keep]


@pytest.mark.parametrize("where", ["inner", "outer"])
def test_a_damaged_member_leaves_the_old_file_and_no_temporary(store, where):
    stock = store.path / "Minutes/Stock"
    stock.mkdir(parents=True)
    old = {day("20190102"): os.urandom(42_000), "b.tar": os.urandom(3000)}
    for name, data in old.items():
        (stock / name).write_bytes(data)
    if where == "inner":
        damaged = cut(tar([(day("20190102"), b"n" * 84_000)]), 40_000)
        members = [("Minutes/Stock/a.tar", inner({day("20190103"): "new\n"})), ("Minutes/Stock/b.tar", damaged)]
    else:
        members = [("Minutes/Stock/b.tar", inner({day("20190102"): "n" * 84_000}, ""))]
    archive = tar(members)
    if where == "outer":
        archive = cut(archive, 40_000)
    before = store.snapshot()
    with pytest.raises(tarfile.ReadError):
        store.unpack(archive)
    after = store.snapshot()
    if where == "inner":
        # The inner archive before it is unpacked; the damaged one stays a file.
        assert after.pop("Minutes/Stock/" + day("20190103")) == b"new\n"
        assert after.pop("Minutes/Stock/b.tar") == damaged
        del before["Minutes/Stock/b.tar"]
    assert after == dict(before, stock=archive)
