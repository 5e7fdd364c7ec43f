"""A UDP program on 127.0.0.1 that records each request and answers it with
scripted datagrams: the terminal (5656), the practice program (10005) or a
last-quote port, as the code under test sees them."""

import socket
import threading
import time


class UdpPeer:
    """Bound to 127.0.0.1:port. Each request takes the next scripted answer, a
    list of datagrams sent back in order; with no answer left it stays silent."""

    def __init__(self, port=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.settimeout(0.05)
        self.port = self.sock.getsockname()[1]
        self.requests = []
        self._answers = []
        self._lock = threading.Lock()
        self._received = threading.Condition(self._lock)
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def answer(self, *datagrams):
        """Queue the answer to one request: str (sent as UTF-8) or bytes."""
        with self._lock:
            self._answers.append([d.encode() if isinstance(d, str) else d for d in datagrams])
        return self

    def wait_requests(self, count, timeout=5.0):
        with self._received:
            self._received.wait_for(lambda: len(self.requests) >= count, timeout)
            return list(self.requests)

    def texts(self):
        return [r.decode() for r in self.requests]

    def _serve(self):
        while not self._stop:
            try:
                data, addr = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                self.requests.append(data)
                answer = self._answers.pop(0) if self._answers else []
                self._received.notify_all()
            for datagram in answer:
                self.sock.sendto(datagram, addr)

    def close(self):
        self._stop = True
        self._thread.join(2)
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def free_udp_port():
    """A port on which nothing listens (refused at once)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FloodPeer:
    """A peer that answers a request with datagrams and never "over": as fast
    as it can (4,000 bytes each), or one small datagram every `every` seconds."""

    def __init__(self, port=0, size=4000, every=0.0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.port = self.sock.getsockname()[1]
        self.size, self.every, self.sent = size, every, 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        self.sock.settimeout(5)
        try:
            _, addr = self.sock.recvfrom(65536)
        except OSError:
            return
        payload = b"x" * self.size
        deadline = time.monotonic() + 30  # never past the test's own end
        while not self.stop.is_set() and time.monotonic() < deadline:
            try:
                self.sock.sendto(payload, addr)
            except OSError:
                time.sleep(0.001)  # the receiver's buffer is full, or it is gone
                continue
            self.sent += 1
            if self.every:
                time.sleep(self.every)

    def close(self):
        self.stop.set()
        self.thread.join(5)
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
