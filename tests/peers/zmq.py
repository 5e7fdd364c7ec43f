"""A quote publisher on 127.0.0.1: the terminal's per-broker feed or the
practice program's port 7788, as the code under test sees them. It is an
XPUB socket, so it learns of each subscription (and of a subscriber whose
socket goes away) and a test publishes once a feed listens instead of
sleeping. Its socket is only ever used under its lock."""

import threading
import time

import zmq


def _bytes(frame):
    return frame.encode() if isinstance(frame, str) else frame


class ZmqPublisher:
    """Bound to tcp://127.0.0.1:port. Frames are str (sent as UTF-8) or bytes."""

    def __init__(self, port):
        self.port = port
        self.context = zmq.Context()
        self.sock = self.context.socket(zmq.XPUB)
        self.sock.setsockopt(zmq.LINGER, 0)
        # Every subscribe and unsubscribe, also repeated ones and those of a
        # subscriber whose socket closes.
        self.sock.setsockopt(zmq.XPUB_VERBOSER, 1)
        self.sock.setsockopt(zmq.SNDHWM, 0)
        self.sock.bind(f"tcp://127.0.0.1:{port}")
        self.events = []  # ("+" or "-", topic bytes), in arrival order
        self._lock = threading.RLock()
        self._threads = []

    def _read_events(self, timeout):
        with self._lock:
            while self.sock.poll(int(timeout * 1000)):
                event = self.sock.recv()
                self.events.append(("+" if event[:1] == b"\x01" else "-", event[1:]))
                timeout = 0

    def count(self, kind, topic):
        self._read_events(0)
        return self.events.count((kind, _bytes(topic)))

    def wait_for(self, kind, topic, count=1, timeout=5.0):
        """Waits until `count` events of `kind` ("+" a subscription, "-" one
        gone) for `topic` have arrived in all; tells whether they did."""
        deadline = time.monotonic() + timeout
        while self.count(kind, topic) < count:
            if time.monotonic() > deadline:
                return False
            self._read_events(0.02)
        return True

    def send(self, *frames):
        with self._lock:
            self.sock.send_multipart([_bytes(f) for f in frames])

    def on_subscribe(self, topic, *messages, delay=0.0):
        """From a background thread: waits for the next subscription to
        `topic`, then `delay` seconds, then publishes `messages` (each a tuple
        of frames)."""
        target = self.count("+", topic) + 1

        def run():
            if self.wait_for("+", topic, target):
                time.sleep(delay)
                for message in messages:
                    self.send(*message)

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        self._threads.append(thread)
        return thread

    def close(self):
        for thread in self._threads:
            thread.join(6)
        with self._lock:
            self.sock.close()
            self.context.term()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
