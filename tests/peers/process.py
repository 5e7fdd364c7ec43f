"""A process the process check sees under a given name: a link to `sleep`
named like the program (Tessaro.exe, Ravelin.exe), so the kernel's process
name is that name while nothing in any command line mentions it."""

import contextlib
import os
import shutil
import subprocess
import tempfile
import time


def _comm(pid):
    try:
        with open(f"/proc/{pid}/comm", "rb") as f:
            return f.read().rstrip(b"\n")
    except OSError:
        return None


@contextlib.contextmanager
def named_process(name):
    """Runs a process named `name` (str or bytes) until the block ends."""
    raw = os.fsencode(name)
    folder = tempfile.mkdtemp(prefix="qv-proc-")
    link = os.path.join(os.fsencode(folder), raw)
    os.symlink(shutil.which("sleep"), link)
    proc = subprocess.Popen([link, "600"], cwd="/")
    try:
        deadline = time.monotonic() + 5
        while _comm(proc.pid) != raw[:15]:
            if time.monotonic() > deadline:
                raise RuntimeError(f"process {name!r} did not start")
            time.sleep(0.01)
        yield proc
    finally:
        proc.kill()
        proc.wait()
        shutil.rmtree(folder, ignore_errors=True)
