"""Ctrl-C from another thread, for the tests of waits that must give way to it."""

import os
import signal
import threading


def interrupt_later(seconds):
    """Sends SIGINT to this process after `seconds`; returns the started timer."""
    timer = threading.Timer(seconds, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    return timer
