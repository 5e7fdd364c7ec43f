"""Small helpers of the quote feed tests."""

import os
import signal
import threading
import time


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


def interrupt_later(seconds):
    return later(seconds, os.kill, os.getpid(), signal.SIGINT)
