"""A web service on 127.0.0.1 for the HTTP client: HTTPS with a certificate
authority made for the test session (trustme), or plain HTTP. It records
every request (method, path, headers, raw body, form fields in order) and
answers each path with scripted replies: a status, a body, headers, a delay
before the answer, a stall after the headers, a body cut short, a chunked or
gzip body, or a connection closed without a reply."""

import gzip
import http.server
import os
import pathlib
import socket
import ssl
import struct
import threading
import time
import urllib.parse
from dataclasses import dataclass, field


@dataclass
class Reply:
    status: int = 200
    body: bytes = b""  # or str (sent as UTF-8), or a path-like to stream from
    headers: dict = field(default_factory=dict)
    delay: float = 0.0  # seconds before the status line
    stall: float = 0.0  # seconds to hang after the headers (and `head` bytes of the body)
    head: int = 0  # body bytes sent before the stall
    cut: int = -1  # close after this many body bytes (Content-Length stays whole)
    reset: int = -1  # reset the connection (RST) once this many body bytes are read
    chunked: bool = False
    gzip: bool = False
    close: bool = False  # close the connection without any reply
    on_request: object = None  # called with the Request before answering


@dataclass
class Request:
    method: str
    path: str
    headers: dict
    body: bytes

    @property
    def fields(self):
        """The form fields in order, as (name, value) pairs."""
        return urllib.parse.parse_qsl(self.body.decode("ascii"), keep_blank_values=True, strict_parsing=False)

    @property
    def form(self):
        return dict(self.fields)


class WebPeer:
    """Serves on 127.0.0.1 (an ephemeral port). `tls` is an ssl.SSLContext or None."""

    def __init__(self, tls=None):
        self.requests = []
        self._replies = {}
        self._default = {}
        self._routes = {}
        self._lock = threading.Lock()
        peer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                path = self.path.split("?", 1)[0]
                req = Request(self.command, self.path, dict(self.headers.items()), body)
                with peer._lock:
                    peer.requests.append(req)
                    route = peer._routes.get(path)
                    queue = peer._replies.get(path)
                    if route:
                        reply = route(req)
                        reply = reply if isinstance(reply, Reply) else Reply(body=reply)
                    else:
                        reply = queue.pop(0) if queue else peer._default.get(path, Reply(404, b"not here"))
                if reply.on_request:
                    reply.on_request(req)
                peer._answer(self, reply)

            do_GET = _serve
            do_POST = _serve

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass  # a refused handshake, a client that went away

        self.server = Server(("127.0.0.1", 0), Handler)
        if tls is not None:
            # The handshake runs in the request's thread, so a client that never
            # completes one does not hold up the others.
            self.server.socket = tls.wrap_socket(self.server.socket, server_side=True, do_handshake_on_connect=False)
        self.port = self.server.server_address[1]
        self.host = f"localhost:{self.port}"
        self._thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()

    def reply(self, path, *replies, always=False):
        """Queue replies for `path` (Reply, str or bytes); `always` keeps the last one."""
        made = [r if isinstance(r, Reply) else Reply(body=r) for r in replies]
        with self._lock:
            if always:
                self._default[path] = made[-1]
                made = made[:-1]
            self._replies.setdefault(path, []).extend(made)
        return self

    def route(self, path, choose):
        """Answer every request for `path` with choose(request): a Reply, str or bytes."""
        with self._lock:
            self._routes[path] = choose
        return self

    def paths(self):
        return [r.path for r in self.requests]

    def _answer(self, handler, reply):
        if reply.delay:
            time.sleep(reply.delay)
        if reply.close:
            handler.close_connection = True
            try:
                handler.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        body = reply.body
        from_file = not isinstance(body, (bytes, str))
        if isinstance(body, str):
            body = body.encode()
        headers = dict(reply.headers)
        if reply.gzip:
            body = gzip.compress(pathlib.Path(body).read_bytes() if from_file else body)
            from_file = False
            headers["Content-Encoding"] = "gzip"
        if reply.chunked:
            headers["Transfer-Encoding"] = "chunked"
        else:
            headers.setdefault("Content-Length", str(os.path.getsize(body) if from_file else len(body)))
        handler.send_response(reply.status)
        for name, value in headers.items():
            handler.send_header(name, value)
        handler.send_header("Connection", "close")
        handler.end_headers()
        handler.close_connection = True
        out = handler.wfile
        try:
            if from_file:
                with open(body, "rb") as f:
                    while chunk := f.read(1 << 16):
                        self._write(out, chunk, reply.chunked)
            else:
                if reply.reset >= 0:
                    self._write(out, body[: reply.reset], reply.chunked)
                    out.flush()
                    self._reset(handler)
                    return
                if reply.cut >= 0:
                    body = body[: reply.cut]
                if reply.stall:
                    self._write(out, body[: reply.head], reply.chunked)
                    out.flush()
                    time.sleep(reply.stall)
                    body = body[reply.head :]
                self._write(out, body, reply.chunked)
                if reply.cut >= 0:
                    out.flush()
                    return
            if reply.chunked:
                out.write(b"0\r\n\r\n")
            out.flush()
        except OSError:
            pass

    @staticmethod
    def _reset(handler):
        """Closes the connection with an RST instead of a FIN, once the client
        has had time to read what was sent."""
        time.sleep(0.2)
        conn = handler.connection
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        # The file objects hold the socket open; without them close() resets it.
        handler.wfile.close()
        handler.rfile.close()
        conn.close()

    @staticmethod
    def _write(out, data, chunked):
        if not data:
            return
        if chunked:
            out.write(b"%x\r\n" % len(data) + data + b"\r\n")
        else:
            out.write(data)

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self._thread.join(2)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Authority:
    """A certificate authority made for the test session, and server contexts it signs."""

    def __init__(self, folder):
        import trustme

        self.ca = trustme.CA()
        self.ca_file = str(folder / "authority.pem")
        self.ca.cert_pem.write_to_path(self.ca_file)

    def server_context(self, *names):
        cert = self.ca.issue_cert(*(names or ("localhost", "127.0.0.1")))
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        cert.configure_cert(ctx)
        return ctx


def silent_listener():
    """A TCP socket on 127.0.0.1 that accepts nothing (a full backlog makes a
    connect hang): (socket, port), for the connect time-out."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(0)
    fillers = []
    # Fill the backlog so that the next SYN is dropped.
    for _ in range(8):
        c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        c.setblocking(False)
        try:
            c.connect(s.getsockname())
        except BlockingIOError:
            pass
        fillers.append(c)
    return s, s.getsockname()[1], fillers
