"""_CreateData: the tick archive unpacked into the download folder, each inner
archive into its kind folder, confined to the folder it is unpacked into."""
import os
import pathlib
import stat
import tarfile

import pytest

from tarballs import COMPRESSIONS, day, folder, hardlink, inner, member, symlink, tar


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


def test_modes_times_and_owners(store):
    archive = tar(
        [
            ("Minutes/Stock/a.tar", tar([member(day("20190102"), b"x\n", mode=0o6755, uid=4321)])),
            folder("Minutes/Future", mode=0o2775),
        ]
    )
    store.unpack(archive)
    st = (store.path / "Minutes/Stock" / day("20190102")).stat()
    assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_mtime) == (0o755, os.getuid(), 1_546_300_800)
    assert stat.S_IMODE((store.path / "Minutes/Future").stat().st_mode) == 0o775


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
