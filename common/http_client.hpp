// The one HTTP(S) client of the package, on libcurl. Every request gets a
// fresh handle and connection (no cookies, no stored authentication, no
// reuse) and, over HTTPS, verifies the server's certificate and host name
// against the system's authorities plus an optional extra CA file; nothing
// turns verification off. Waits are bounded by a connect time-out and an idle
// time-out (no byte moving for that long), never a total one, and every wait
// polls check_interrupt() so Ctrl-C ends a transfer at once. A body read
// whole is bounded in size; a streamed one is the sink's business. Call it
// with the GIL released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::http {

// What a request is waiting for when it fails.
enum class Phase {
    Address,    // the URL cannot be used (no such scheme, malformed)
    Resolve,    // the host name does not resolve
    Connect,    // TCP connect or TLS handshake (certificate checks included)
    Send,       // sending the request
    Wait,       // waiting for the status line and headers of the reply
    Read,       // reading the reply's body
    Status,     // a reply whose status the caller treats as a failure
    Redirects,  // more redirects than the caller allows
};

// Status line and headers of the final reply.
struct Head {
    long status = 0;
    std::string reason;       // the status line's text after the code
    std::string raw_headers;  // header lines as received, CRLF-terminated, no status line
    std::string url;          // effective URL (after followed redirects)
};

struct Failure : std::exception {
    Phase phase = Phase::Wait;
    bool timed_out = false;    // a bound ran out (connect or idle)
    double timeout = 0.0;      // that bound, in seconds
    int os_error = 0;          // errno the system reported, 0: none
    bool tls = false;          // failed in TLS (handshake or certificate)
    bool certificate = false;  // the server's certificate was refused
    bool hostname = false;     // ... because it names another host
    bool no_reply = false;     // the peer closed without a status line
    bool bad_status_line = false;
    bool bad_encoding = false;  // a content encoding that does not decode
    std::string detail;         // libcurl's own text
    std::string url;            // as requested
    std::string host;           // as in the URL, without port
    int port = 0;
    std::string path;  // path and query of the URL
    // Phase::Status: the reply; its body is read by fetch and drain only,
    // and no further than max_reply.
    Head head;
    std::string body;
    // Phase::Read: bytes of the body received, and those still expected (-1: unknown).
    std::uint64_t received = 0;
    std::int64_t expected = -1;
    const char* what() const noexcept override { return detail.empty() ? "HTTP request failed" : detail.c_str(); }
};

// Which statuses are a failure.
using StatusRule = bool (*)(long status);
inline bool unless_2xx(long status) { return status < 200 || status > 299; }
inline bool client_or_server_error(long status) { return status >= 400 && status <= 599; }
// A POST follows no redirect: a 3xx fails like an error status.
inline bool redirect_or_error(long status) { return status >= 300 && status <= 599; }

struct Request {
    std::string url;
    bool post = true;                  // POST `body`, else GET
    std::string body;                  // form-encoded fields (see form_encode)
    std::string content_type = "application/x-www-form-urlencoded";
    std::vector<std::string> headers;  // extra "Name: value" lines
    bool decode_content = false;       // offer gzip/deflate and undo them
    long max_redirects = 0;            // followed on a GET only, never to another scheme
    StatusRule fails = unless_2xx;
    double connect_timeout = 10.0;     // seconds, TCP connect and TLS handshake
    double idle_timeout = 60.0;        // seconds without a byte moving
    std::string ca_file;               // extra PEM authorities; empty: none
    // Bytes a body read whole (fetch, drain, a failing status's body) may
    // take once decoded; 0: no bound. stream() is not bounded by it.
    std::uint64_t max_reply = 0;
};

struct Reply {
    Head head;
    std::string body;
};

// The whole reply. Throws Failure (any phase), OsError(EMSGSIZE) for a body
// past max_reply (read no further; at once when its length says so), or what
// the interrupt hook throws. A body whose length is given is read into room
// made for it once.
Reply fetch(const Request& request);

// Once the final reply's headers have arrived and its status passed the rule.
using HeadHandler = std::function<void(const Head&)>;
// One piece of the body, in order; a throw ends the transfer and passes out.
using Sink = std::function<void(std::string_view)>;

// The reply's body streamed to `sink` in pieces of exactly `piece` bytes
// (the last one shorter; 0: as they arrive). `on_head` runs before the first
// piece, also for an empty body. A failing status throws Failure(Status)
// before on_head and without reading the body.
Head stream(const Request& request, const HeadHandler& on_head, const Sink& sink, std::size_t piece);

// A reply that is read to its end and not kept: the body of a passing status
// goes to `sink` as it arrives, bounded by max_reply as fetch's is; a failing
// status is read whole, as fetch reads it.
Head drain(const Request& request, const Sink& sink);

// application/x-www-form-urlencoded as the interpreter's urlencode writes it:
// each byte of A-Z a-z 0-9 _ . - ~ as it is, a blank as "+", every other
// byte "%XX" in upper case; name=value pairs joined by "&".
using Field = std::pair<std::string_view, std::string_view>;
std::string form_encode(const std::vector<Field>& fields);
void append_quoted(std::string& out, std::string_view bytes);

// Connect and idle time-outs, the extra CA file and the bound of a whole
// reply from the settings (QUORVANINFO_CONNECT_TIMEOUT,
// QUORVANINFO_HTTP_TIMEOUT, QUORVANINFO_CA_FILE, QUORVANINFO_MAX_REPLY_MB).
void apply_settings(Request& request);

}  // namespace qv::http
