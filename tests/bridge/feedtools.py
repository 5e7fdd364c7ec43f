"""Small helpers of the quote feed tests."""

import os
import threading
import time

from support.interrupt import interrupt_later  # noqa: F401  (the feed tests take it from here)


def thread_count():
    """Threads of this process, native ones included (a ZeroMQ context has two)."""
    return len(os.listdir("/proc/self/task"))


def wait_until(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def later(seconds, action, *args):
    """Runs action(*args) on another thread after `seconds`."""
    timer = threading.Timer(seconds, action, args)
    timer.start()
    return timer

