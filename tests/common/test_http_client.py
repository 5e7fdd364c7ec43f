"""The shared HTTP client through the probe: form encoding, TLS checks,
statuses, streaming, bounded waits and Ctrl-C, and its failures as urllib's
and requests' exceptions."""

import http.client
import os
import socket
import ssl
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest
import requests

from peers.web import Reply
from support.interrupt import interrupt_later


def url(peer, path="/p", scheme="https"):
    return f"{scheme}://{peer.host}{path}"


class Shown(str):
    def __str__(self):
        return "shown"


class Raw(bytes):
    pass


FORMS = [
    [("email", "a@b.c"), ("passwd", "x"), ("app", "Tessaro"), ("ip", " ")],
    [("k", "A-Z a-z 0-9 _.-~")],
    [("k", "!*'();:@&=+$,/?#[]%\"<>\\^`{|}")],
    [("k", "中文 é\n\r\t")],
    [("k", "")],
    [("n", 12), ("f", 1.5), ("b", True), ("none", None)],
    [("raw", b"\x00\xff %")],
    [("名", "值")],
    [("sub", Shown("stored")), ("raw", Raw(b"r w"))],
]


@pytest.mark.parametrize("pairs", FORMS)
def test_form_encoding_is_urlencode(probe, pairs):
    assert probe.form_encode(pairs) == urllib.parse.urlencode(pairs)


def test_form_value_that_cannot_be_utf8(probe):
    with pytest.raises(UnicodeEncodeError):
        probe.form_encode([("k", "\ud800")])


def test_post_body_fields_and_headers(probe, web):
    web.reply("/p", "答覆")
    status, reason, body = probe.http_fetch(url(web), [("b", "2"), ("a", "1 1"), ("c", "中")])
    assert (status, reason, body.decode()) == (200, "OK", "答覆")
    (req,) = web.requests
    assert req.method == "POST" and req.path == "/p"
    assert req.body == b"b=2&a=1+1&c=%E4%B8%AD"
    assert req.fields == [("b", "2"), ("a", "1 1"), ("c", "中")]
    assert req.headers["Content-Type"] == "application/x-www-form-urlencoded"
    assert req.headers["User-Agent"].startswith("Python-urllib/")
    assert "Expect" not in req.headers and "Cookie" not in req.headers


def test_get_in_the_manner_of_requests(probe, web):
    web.reply("/v", "1.2.3\n")
    assert probe.http_fetch(url(web, "/v"), None, "requests")[2] == b"1.2.3\n"
    (req,) = web.requests
    assert req.method == "GET" and req.body == b""
    assert req.headers["User-Agent"] == requests.utils.default_user_agent()


def test_plain_http(probe, web_peer):
    peer = web_peer(tls=False)
    peer.reply("/p", "ok")
    assert probe.http_fetch(url(peer, scheme="http"), [("a", "1")])[2] == b"ok"


def test_each_request_has_its_own_connection(probe, web):
    web.reply("/p", "1", "2", "3")
    for _ in range(3):
        probe.http_fetch(url(web), [("a", "1")])
    assert len(web.requests) == 3


@pytest.mark.parametrize("status", [403, 500, 302])
def test_error_status_is_urllib_http_error(probe, web, status):
    web.reply("/p", Reply(status, "why", headers={"X-Why": "because", "Location": "https://elsewhere/"}))
    with pytest.raises(urllib.error.HTTPError) as err:
        probe.http_fetch(url(web), [("a", "1")])
    assert err.value.code == status
    assert err.value.read() == b"why"
    assert err.value.headers["X-Why"] == "because"
    assert err.value.url == url(web)
    assert len(web.requests) == 1  # no redirect followed


def test_204_is_success(probe, web):
    web.reply("/p", Reply(204))
    assert probe.http_fetch(url(web), [("a", "1")])[:2] == (204, "No Content")


@pytest.mark.parametrize("status,side", [(404, "Client"), (503, "Server")])
def test_error_status_is_requests_http_error(probe, web, status, side):
    web.reply("/p", Reply(status, "no"))
    with pytest.raises(requests.exceptions.HTTPError) as err:
        probe.http_stream(url(web), [("a", "1")])
    assert err.value.response.status_code == status
    assert str(err.value).startswith(f"{status} {side} Error: ")
    assert str(err.value).endswith(f" for url: {url(web)}")


def test_stream_statuses_outside_400_to_599_are_taken(probe, web):
    web.reply("/p", Reply(302, "moved"))
    assert probe.http_stream(url(web), [("a", "1")]) == [("head", 302), b"moved"]


class TestTls:
    def test_unknown_authority_is_refused(self, probe, web, monkeypatch):
        monkeypatch.delenv("QUORVANINFO_CA_FILE")
        with pytest.raises(urllib.error.URLError) as err:
            probe.http_fetch(url(web), [("a", "1")])
        reason = err.value.reason
        assert isinstance(reason, ssl.SSLCertVerificationError)
        assert "certificate verify failed" in str(reason)
        assert web.requests == []

    def test_certificate_for_another_host_is_refused(self, probe, web, web_peer):
        other = web_peer("elsewhere.example")
        other.reply("/p", "must not be reached")
        with pytest.raises(urllib.error.URLError) as err:
            probe.http_fetch(url(other), [("secret", "x")])
        reason = err.value.reason
        assert isinstance(reason, ssl.SSLCertVerificationError)
        assert "Hostname mismatch" in str(reason) and reason.verify_code == 62
        assert other.requests == []

    def test_requests_style_is_requests_ssl_error(self, probe, web, web_peer):
        other = web_peer("elsewhere.example")
        with pytest.raises(requests.exceptions.SSLError):
            probe.http_stream(url(other), [("a", "1")])
        assert other.requests == []

    def test_missing_ca_file(self, probe, web, monkeypatch, tmp_path):
        monkeypatch.setenv("QUORVANINFO_CA_FILE", str(tmp_path / "none.pem"))
        with pytest.raises(FileNotFoundError):
            probe.http_fetch(url(web), [("a", "1")])

    def test_plain_http_to_a_tls_port_fails(self, probe, web):
        address = url(web, scheme="http")
        with pytest.raises(OSError) as ours:
            probe.http_fetch(address, [("a", "1")])
        with pytest.raises(OSError) as theirs:
            urllib.request.urlopen(address, b"a=1")
        assert type(ours.value) is type(theirs.value)


def refused_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class TestConnectionFailures:
    def test_refused(self, probe, web):
        port = refused_port()
        with pytest.raises(urllib.error.URLError) as err:
            probe.http_fetch(f"https://127.0.0.1:{port}/p", [("a", "1")])
        assert isinstance(err.value.reason, ConnectionRefusedError)
        with pytest.raises(requests.exceptions.ConnectionError) as rerr:
            probe.http_stream(f"https://127.0.0.1:{port}/p", [("a", "1")])
        assert "Connection refused" in str(rerr.value)
        assert not isinstance(rerr.value, requests.exceptions.Timeout)

    def test_name_not_resolved(self, probe, web):
        with pytest.raises(urllib.error.URLError) as err:
            probe.http_fetch("https://no-such-host.invalid/p", [("a", "1")])
        assert isinstance(err.value.reason, socket.gaierror)
        with pytest.raises(requests.exceptions.ConnectionError):
            probe.http_stream("https://no-such-host.invalid/p", [("a", "1")])

    def test_closed_without_reply(self, probe, web):
        # urlopen wraps only connect and send in URLError: getresponse's error passes bare.
        web.reply("/p", Reply(close=True), Reply(close=True), Reply(close=True))
        with pytest.raises(http.client.RemoteDisconnected) as err:
            probe.http_fetch(url(web), [("a", "1")])
        assert not isinstance(err.value, urllib.error.URLError)
        with pytest.raises(http.client.RemoteDisconnected):
            urllib.request.urlopen(url(web), b"a=1", context=ssl.create_default_context(cafile=os.environ["QUORVANINFO_CA_FILE"]))
        with pytest.raises(requests.exceptions.ConnectionError):
            probe.http_stream(url(web), [("a", "1")])

    def test_body_cut_short(self, probe, web):
        web.reply("/p", *[Reply(body=b"x" * 100, cut=10)] * 3)
        with pytest.raises(http.client.IncompleteRead) as err:
            probe.http_fetch(url(web), [("a", "1")])
        assert err.value.partial == b"x" * 10 and err.value.expected == 90
        with pytest.raises(requests.exceptions.ChunkedEncodingError) as ours:
            probe.http_stream(url(web), [("a", "1")])
        with pytest.raises(requests.exceptions.ChunkedEncodingError) as theirs:
            requests.post(url(web), data={"a": "1"}, verify=os.environ["QUORVANINFO_CA_FILE"])
        assert str(ours.value) == str(theirs.value)  # what came is counted, streamed or not

    @pytest.mark.parametrize("chunked", [False, True], ids=["length", "chunked"])
    @pytest.mark.parametrize("tls", [True, False], ids=["https", "http"])
    def test_reset_in_the_body_is_what_the_facility_raises(self, probe, web_peer, authority, monkeypatch, tls,
                                                            chunked):
        monkeypatch.setenv("QUORVANINFO_CA_FILE", authority.ca_file)
        peer = web_peer(tls=tls)
        reset = Reply(body=b"x" * 100_000, reset=5000, chunked=chunked)
        peer.reply("/p", *[reset] * 4)
        address = url(peer, scheme="https" if tls else "http")
        context = ssl.create_default_context(cafile=authority.ca_file)

        def raised(call):
            with pytest.raises(Exception) as err:
                call()
            return err.value

        ours = raised(lambda: probe.http_fetch(address, [("a", "1")]))
        def urlopen():
            with urllib.request.urlopen(address, b"a=1", context=context) as reply:
                reply.read()

        theirs = raised(urlopen)
        assert (type(ours), str(ours)) == (type(theirs), str(theirs))
        # Before 3.13 the ssl module takes a reset for the end of the data.
        ended = tls and sys.version_info < (3, 13)
        assert isinstance(ours, http.client.IncompleteRead if ended else ConnectionResetError)
        if ended:
            assert ours.partial == b"x" * 5000

        ours = raised(lambda: probe.http_stream(address, [("a", "1")]))
        theirs = raised(lambda: requests.post(address, data={"a": "1"}, verify=authority.ca_file))
        assert type(ours) is requests.exceptions.ChunkedEncodingError
        assert (type(ours), str(ours)) == (type(theirs), str(theirs))

    @pytest.mark.parametrize("address", ["", "ftp://localhost/p", "localhost/p"])
    def test_unusable_address(self, probe, address):
        with pytest.raises(ValueError, match="unknown url type"):
            probe.http_fetch(address, [("a", "1")])


class TestStreaming:
    def test_pieces_of_exactly_the_piece_size(self, probe, web):
        body = os.urandom(8192 * 3 + 5)
        web.reply("/p", Reply(body=body))
        events = probe.http_stream(url(web), [("a", "1")])
        assert events[0] == ("head", 200)
        assert [len(p) for p in events[1:]] == [8192, 8192, 8192, 5]
        assert b"".join(events[1:]) == body

    def test_empty_body_still_reports_the_head(self, probe, web):
        web.reply("/p", Reply(body=b""))
        assert probe.http_stream(url(web), [("a", "1")]) == [("head", 200)]

    @pytest.mark.parametrize("kind", ["chunked", "gzip", "both"])
    def test_transfer_and_content_encoding_undone(self, probe, web, kind):
        body = os.urandom(20000)
        web.reply("/p", Reply(body=body, chunked=kind != "gzip", gzip=kind != "chunked"))
        events = probe.http_stream(url(web), [("a", "1")])
        assert b"".join(events[1:]) == body
        assert "gzip" in web.requests[0].headers["Accept-Encoding"]

    def test_large_body(self, probe, web, tmp_path):
        big = tmp_path / "big"
        big.write_bytes(os.urandom(1 << 20) * 6)
        web.reply("/p", Reply(body=big))
        events = probe.http_stream(url(web), [("a", "1")], piece=1 << 16)
        assert b"".join(events[1:]) == big.read_bytes()


def elapsed(fn):
    start = time.monotonic()
    try:
        fn()
    finally:
        return time.monotonic() - start


class TestBoundedWaits:
    """Each bound ends its wait well before the test peer would answer."""

    def test_waiting_for_the_reply(self, probe, web, monkeypatch):
        monkeypatch.setenv("QUORVANINFO_HTTP_TIMEOUT", "0.5")
        web.reply("/p", Reply(body="late", delay=30), Reply(body="late", delay=30))
        with pytest.raises(TimeoutError, match="^timed out$") as err:
            probe.http_fetch(url(web), [("a", "1")])
        assert not isinstance(err.value, urllib.error.URLError)
        with pytest.raises(requests.exceptions.ReadTimeout):
            probe.http_stream(url(web), [("a", "1")])

    def test_reading_the_body(self, probe, web, monkeypatch):
        monkeypatch.setenv("QUORVANINFO_HTTP_TIMEOUT", "0.5")
        stalled = Reply(body=b"x" * 100, head=10, stall=30)
        web.reply("/p", stalled, stalled)
        took = elapsed(lambda: pytest.raises(TimeoutError, probe.http_fetch, url(web), [("a", "1")]))
        assert took < 10
        with pytest.raises(requests.exceptions.ConnectionError, match="Read timed out"):
            probe.http_stream(url(web), [("a", "1")])

    def test_a_slow_but_moving_body_completes(self, probe, web, monkeypatch):
        monkeypatch.setenv("QUORVANINFO_HTTP_TIMEOUT", "1")
        web.reply("/p", Reply(body=b"x" * 100, head=10, stall=0.5))
        assert probe.http_fetch(url(web), [("a", "1")])[2] == b"x" * 100

    def test_tls_handshake_that_never_comes(self, probe, monkeypatch):
        monkeypatch.setenv("QUORVANINFO_CONNECT_TIMEOUT", "0.5")
        with socket.socket() as mute:  # accepts at the kernel, never speaks
            mute.bind(("127.0.0.1", 0))
            mute.listen(8)
            address = f"https://127.0.0.1:{mute.getsockname()[1]}/p"
            with pytest.raises(urllib.error.URLError) as err:
                probe.http_fetch(address, [("a", "1")])
            assert isinstance(err.value.reason, TimeoutError)
            with pytest.raises(requests.exceptions.ConnectTimeout):
                probe.http_stream(address, [("a", "1")])

    @pytest.mark.parametrize("name", ["QUORVANINFO_HTTP_TIMEOUT", "QUORVANINFO_CONNECT_TIMEOUT"])
    @pytest.mark.parametrize("value", ["0", "-1", "soon"])
    def test_bad_setting(self, probe, web, monkeypatch, name, value):
        monkeypatch.setenv(name, value)
        with pytest.raises(ValueError, match=name):
            probe.http_fetch(url(web), [("a", "1")])


def test_ctrl_c_ends_a_transfer(probe, web):
    web.reply("/p", Reply(body="late", delay=30))
    timer = interrupt_later(0.3)
    try:
        took = elapsed(lambda: pytest.raises(KeyboardInterrupt, probe.http_fetch, url(web), [("a", "1")]))
    finally:
        timer.cancel()
    assert took < 5


@pytest.mark.parametrize("raw,expected", [(None, "fb"), ("", "fb"), ("  ", "fb"), (" host:1 ", "host:1")])
def test_setting_text(probe, monkeypatch, raw, expected):
    if raw is None:
        monkeypatch.delenv("QV_PROBE_TEXT", raising=False)
    else:
        monkeypatch.setenv("QV_PROBE_TEXT", raw)
    assert probe.setting_text("QV_PROBE_TEXT", "fb") == expected
