"""The peak memory of one call, measured in a child process: its setup runs
first (imports, state, a warm-up call), then the high-water mark is reset to
the resident size and the call runs. The child sees the test's environment
(the peers' hosts, the CA file, the settings)."""

import json
import os
import subprocess
import sys
import textwrap

# Under the sanitizers freed memory is held back, so a peak says nothing.
MEASURED = not os.environ.get("QV_SANITIZED_SITE")

MiB = 1 << 20

CHILD = """
import json

def status(key):
    with open("/proc/self/status") as f:
        return int(next(line.split()[1] for line in f if line.startswith(key))) * 1024

{setup}
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
base = status("VmRSS:")
error = None
try:
{call}
except Exception as e:
    error = [type(e).__name__, getattr(e, "errno", None), str(e)]
print(json.dumps({{"extra": status("VmHWM:") - base, "error": error}}))
"""


def peak(setup, call):
    """(bytes the call added to the peak, None or [class name, errno, text])."""
    code = CHILD.format(setup=textwrap.dedent(setup), call=textwrap.indent(textwrap.dedent(call), "    "))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout.strip().splitlines()[-1])
    return result["extra"], result["error"]
