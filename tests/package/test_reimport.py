"""A module dropped from sys.modules and imported again: the old module, its
functions and classes are freed, and native memory does not grow with each
import. Each module is re-imported in a child interpreter that uses the
plain allocator (PYTHONMALLOC=malloc), so every byte kept shows in the C
heap's count."""
import ctypes
import json
import os
import subprocess
import sys

import pytest

from peers.web import Reply
from support.modules import MODULES

# Imports `name` again and again, dropping it each time: `warm` times first,
# then in batches; prints what it watched, what of it survived the first drop,
# and the smallest growth of the heap per import over the batches (a cache of
# the interpreter that grows once disturbs one batch, a leak shows in all).
CHILD = """\
import ctypes, gc, importlib, json, sys, weakref
name, warm, size, batches = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])

class Info(ctypes.Structure):
    _fields_ = [(f, ctypes.c_size_t) for f in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]
mallinfo2 = ctypes.CDLL(None).mallinfo2
mallinfo2.restype = Info

def in_use():
    info = mallinfo2()
    return info.uordblks + info.hblkhd

package, _, leaf = name.rpartition(".")
parent = importlib.import_module(package)

def drop():
    del sys.modules[name]
    delattr(parent, leaf)
    gc.collect()

# Weak references to the module and what it defined (functions, classes and
# their methods).
def watch():
    module = importlib.import_module(name)
    refs = {"<module>": weakref.ref(module)}
    for key, value in vars(module).items():
        if getattr(value, "__module__", None) != name:
            continue
        refs[key] = weakref.ref(value)
        if isinstance(value, type):
            for attr, member in vars(value).items():
                if callable(member):
                    refs[key + "." + attr] = weakref.ref(member)
    return refs

refs = watch()
drop()
# What was there before (numpy, pandas, ...) is left out of every collection.
gc.freeze()
alive = sorted(k for k, r in refs.items() if r() is not None)

for _ in range(warm):
    importlib.import_module(name)
    drop()
growth = []
for _ in range(batches):
    before = in_use()
    for _ in range(size):
        importlib.import_module(name)
        drop()
    growth.append((in_use() - before) / size)
print(json.dumps({"watched": sorted(refs), "alive": alive, "growth": min(growth)}))
"""

# What it kept per import before its own functions were freed with it was 6 to
# 24 KB; what the interpreter itself keeps per re-import of an extension
# module is a few hundred bytes.
BOUND = 1024

FAKE_PIP = 'import sys\nsys.stdout.write(\'[{"name": "quorvaninfo", "version": "0"}]\')\n'


def has_mallinfo2():
    return hasattr(ctypes.CDLL(None), "mallinfo2")


@pytest.mark.skipif(bool(os.environ.get("QV_SANITIZED_SITE")), reason="the sanitizer's allocator keeps its own count")
@pytest.mark.skipif(not has_mallinfo2(), reason="needs the C library's mallinfo2")
@pytest.mark.parametrize("name", [*MODULES, "quorvaninfo.version"])
def test_a_dropped_module_is_freed(name, request, tmp_path):
    env = dict(os.environ, PYTHONMALLOC="malloc")
    warm, size, batches = 100, 100, 4
    if name == "quorvaninfo.version":
        # Its import fetches the published version and runs the installer.
        web = request.getfixturevalue("web")
        web.reply("/api/skylet_1/tsrpy/tsrpy.txt", Reply(body="0"), always=True)
        pip = tmp_path / "fake" / "pip"
        pip.mkdir(parents=True)
        (pip / "__init__.py").write_text("")
        (pip / "__main__.py").write_text(FAKE_PIP)
        env = dict(os.environ, PYTHONMALLOC="malloc", PYTHONPATH=str(tmp_path / "fake"),
                   QUORVANINFO_VERSION_HOST=web.host)
        # Its TLS and child-process caches fill over the first hundred imports.
        warm, size, batches = 100, 25, 3
    done = subprocess.run([sys.executable, "-c", CHILD, name, str(warm), str(size), str(batches)], env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout.splitlines()[-1])
    entry = MODULES.get(name, {})
    assert {"<module>", *entry.get("functions", {}), *entry.get("classes", {})} <= set(got["watched"])
    assert got["alive"] == []
    assert got["growth"] < BOUND, got


# A function kept after its module is dropped works on; once the module's own
# getFutureName is gone, a name rebound to None is not taken for it.
KEPT = """\
import gc, sys
import quorvaninfo.Tessaro as package
from quorvaninfo.Tessaro import candle
get = candle.getCandle2
del sys.modules[candle.__name__], package.candle, candle
gc.collect()
print(get("20240102", "20240102", "TXFA4", "Future", "1"))
get.__globals__["getFutureName"] = None
gc.collect()
try:
    get("20240102", "20240102", "TXF", "Future", "1")
except TypeError as e:
    print(e)
"""


def test_a_kept_function_outlives_its_module(tmp_path):
    minutes = tmp_path / "quorvan" / "tmp" / "Minutes" / "Future"
    minutes.mkdir(parents=True)
    line = "20240102,09:00,TXFA4,1,2,0,1,5,5"
    (minutes / "20240102_I020.txt").write_text(line + "\n")
    done = subprocess.run([sys.executable, "-c", KEPT], env=dict(os.environ, APPDATA=str(tmp_path)),
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [repr([line]), "'NoneType' object is not callable"]
