"""Tick archives built with Python's tarfile: outer archives whose regular
members are inner archives of minute files, and hostile members of every kind."""
import io
import tarfile

COMPRESSIONS = ("", "gz", "bz2", "xz")


def member(name, data=b"", kind=tarfile.REGTYPE, link="", mode=0o644, uid=0):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = link
    info.mode = mode
    info.uid = uid
    info.mtime = 1_546_300_800
    if kind in (tarfile.REGTYPE, tarfile.AREGTYPE):
        info.size = len(data)
    return info, data


def folder(name, mode=0o755):
    return member(name, kind=tarfile.DIRTYPE, mode=mode)


def symlink(name, target):
    return member(name, kind=tarfile.SYMTYPE, link=target, mode=0o777)


def hardlink(name, target):
    return member(name, kind=tarfile.LNKTYPE, link=target)


def tar(members, compression=""):
    """`members`: (TarInfo, data) pairs, or (name, bytes) for a regular file."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:" + compression, format=tarfile.GNU_FORMAT) as t:
        for item in members:
            info, data = item if isinstance(item[0], tarfile.TarInfo) else member(*item)
            t.addfile(info, io.BytesIO(data) if info.isreg() else None)
    return out.getvalue()


def inner(files, compression="gz"):
    """An inner archive of minute files: {name: text}."""
    return tar([(name, text.encode()) for name, text in files.items()], compression)


def day(date, suffix="_F06.txt"):
    return f"{date}{suffix}"
