/*
 * Performs one HTTP or HTTPS request on a fresh libcurl connection, collecting the whole body or
 * passing it on in pieces. fetch and stream each set up a Transfer and hand it to perform, which
 * drives libcurl's multi interface in short slices so that interrupts and the idle limit are
 * noticed. The callbacks record progress in that Transfer and park exceptions there, because these
 * must not unwind through C code. At the end perform turns libcurl's result and the recorded
 * progress into a Failure, or leaves head and body for the caller.
 */
#include "http_client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include "errors.hpp"
#include "interrupt.hpp"
#include "settings.hpp"

namespace qv::http {

namespace {

using clock = std::chrono::steady_clock;

// libcurl needs this once before the first handle; call_once also holds back other threads until
// it has finished.
void global_init()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Folds ASCII letters only, whatever the locale: "Accept: x" starts with "accept:".
bool starts_with_ci(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char a = text[i], b = prefix[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

// Compares the start of each line, so `name` has to include its colon. "location:" matches
// "Location: /a" but not "Content-Location: /a".
bool has_header(std::string_view raw, std::string_view name)
{
    while (!raw.empty()) {
        auto end = raw.find('\n');
        if (starts_with_ci(raw, name)) return true;
        if (end == std::string_view::npos) break;
        raw.remove_prefix(end + 1);
    }
    return false;
}

// Everything one transfer tracks; the callbacks reach it through their user pointer.
struct Transfer {
    const Request& request;
    const HeadHandler* on_head = nullptr;
    const Sink* sink = nullptr;
    // Bytes in each piece given to the sink, the last one excepted; 0 passes data on as it
    // arrives.
    std::size_t piece = 0;
    bool streaming = false;

    std::string body;     // whole-body mode
    std::string pending;  // streaming: the piece being filled
    Head head;
    bool any_header = false;
    bool head_complete = false;
    // Set by on_connected; the idle limit applies from then on, the connect timeout before.
    bool connected = false;
    std::uint64_t sent = 0;
    clock::time_point last_activity = clock::now();
    std::exception_ptr error;  // thrown by a callback; rethrown after the transfer
    bool failed_status = false;

    explicit Transfer(const Request& r) : request(r) {}

    void touch() { last_activity = clock::now(); }

    // Cuts the body into pieces of exactly `piece` bytes, whatever sizes libcurl delivers. With
    // piece 4, "abcdef" and then "ghi" give "abcd" and "efgh", and "i" stays in pending until more
    // data comes or stream() hands it over.
    void feed(std::string_view data)
    {
        if (piece == 0) {
            if (!data.empty()) (*sink)(data);
            return;
        }
        if (!pending.empty()) {
            std::size_t take = std::min(piece - pending.size(), data.size());
            pending.append(data.substr(0, take));
            data.remove_prefix(take);
            if (pending.size() < piece) return;
            (*sink)(pending);
            pending.clear();
        }
        // Whole pieces go to the sink straight from the incoming buffer, without a copy through
        // pending.
        while (data.size() >= piece) {
            (*sink)(data.substr(0, piece));
            data.remove_prefix(piece);
        }
        // Fewer than `piece` bytes are left here, so pending never holds a full piece between
        // calls.
        pending.append(data);
    }

    // The final reply's headers are in: decide on the status, tell the caller.
    bool headers_done()
    {
        head_complete = true;
        // In streaming mode a refused status returns false; on_header then returns 0 and libcurl
        // stops with CURLE_WRITE_ERROR, a code perform expects in this case.
        if (request.fails(head.status)) {
            failed_status = true;
            return !streaming;  // whole-body mode reads the error body too
        }
        if (on_head) (*on_head)(head);
        return true;
    }
};

// libcurl calls this with one complete header line at a time, including the status line and the
// blank line that ends a block. Returning anything but n stops the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    t->touch();
    try {
        if (line.substr(0, 5) == "HTTP/") {
            // A new reply block (an interim 1xx or a followed redirect comes first).
            t->any_header = true;
            t->head_complete = false;
            // Dropping the earlier block's status and headers leaves the caller with those of the
            // last reply.
            t->head = Head{};
            std::string_view rest = line;
            while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
            // "HTTP/1.1 404 Not Found" gives status 404 and reason "Not Found"; without a second
            // space the reason stays empty.
            auto sp = rest.find(' ');
            if (sp != std::string_view::npos) {
                rest.remove_prefix(sp + 1);
                auto sp2 = rest.find(' ');
                std::string_view code = rest.substr(0, sp2);
                long status = 0;
                for (char c : code)
                    if (c >= '0' && c <= '9') status = status * 10 + (c - '0');
                t->head.status = status;
                if (sp2 != std::string_view::npos) t->head.reason = std::string(rest.substr(sp2 + 1));
            }
            return n;
        }
        if (line == "\r\n" || line == "\n") {
            // An interim reply is not the one to judge, so head_complete stays false until the
            // final block ends.
            if (t->head.status >= 100 && t->head.status < 200) return n;
            // curl follows a redirect it is allowed to and a new block begins.
            bool redirect = !t->request.post && t->request.max_redirects > 0 && t->head.status >= 300 &&
                            t->head.status < 400 && has_header(t->head.raw_headers, "location:");
            // Neither request.fails nor on_head sees this reply. If the redirect limit is reached,
            // libcurl ends with its own error code and perform reports that.
            if (redirect) return n;
            return t->headers_done() ? n : 0;
        }
        t->head.raw_headers.append(line);
        return n;
    } catch (...) {
        // An exception cannot cross libcurl's C frames. It is kept here, 0 stops the transfer, and
        // perform rethrows it once curl_multi_perform has returned.
        t->error = std::current_exception();
        return 0;
    }
}

// When decode_content is set, libcurl has already undone the content encoding, so both body and
// sink receive decoded bytes.
size_t on_body(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    t->touch();
    try {
        if (!t->streaming || t->failed_status)
            t->body.append(data, n);
        else
            t->feed(std::string_view(data, n));
        return n;
    } catch (...) {
        t->error = std::current_exception();
        return 0;
    }
}

// Tracks the upload only, since received data touches the clock in its own callbacks. A non-zero
// return would abort the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow)
{
    auto* t = static_cast<Transfer*>(user);
    // libcurl also calls this when nothing has moved. Touching the clock without a change in the
    // count would keep the idle limit from ever expiring.
    if (static_cast<std::uint64_t>(ulnow) != t->sent) {
        t->sent = static_cast<std::uint64_t>(ulnow);
        t->touch();
    }
    return 0;
}

// Runs when the connection, including any TLS handshake, is ready and the request is about to be
// sent. Touching the clock here keeps the connect time out of the idle count.
int on_connected(void* user, char*, char*, int, int)
{
    auto* t = static_cast<Transfer*>(user);
    t->connected = true;
    t->touch();
    return CURL_PREREQFUNC_OK;
}

// Adds the certificates of ca_file to the store of this TLS context, beside those already in it.
// An empty name adds nothing.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const std::string& file = t->request.ca_file;
    if (file.empty()) return CURLE_OK;
    try {
        // Opened once beforehand so that a missing or unreadable file becomes an OsError with its
        // errno; a failure of the OpenSSL call can then be told as a file without certificates.
        std::FILE* f = std::fopen(file.c_str(), "rb");
        if (!f) throw OsError(errno, file);
        std::fclose(f);
        X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
        if (X509_STORE_load_locations(store, file.c_str(), nullptr) != 1)
            throw Error(ErrorKind::Value, std::string(settings::kCaFile) + " holds no PEM certificate: '" + file + "'");
        return CURLE_OK;
    } catch (...) {
        t->error = std::current_exception();
        // Stops the handshake; perform rethrows the stored error before it looks at this code.
        return CURLE_ABORTED_BY_CALLBACK;
    }
}

// Splits the URL into the failure's address fields. When it does not parse, only f.url is set, so
// this also serves for a URL that was just refused.
void describe_url(Failure& f, const std::string& url)
{
    f.url = url;
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return;
    char* part = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) {
        f.host = part;
        curl_free(part);
    }
    // The flag supplies the scheme's own port when the URL names none, such as 443 for https.
    if (curl_url_get(u.get(), CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        f.port = std::atoi(part);
        curl_free(part);
    }
    std::string path;
    if (curl_url_get(u.get(), CURLUPART_PATH, &part, 0) == CURLUE_OK) {
        path = part;
        curl_free(part);
    }
    // The query is joined to the path again, giving for example "/a?b=1".
    if (curl_url_get(u.get(), CURLUPART_QUERY, &part, 0) == CURLUE_OK) {
        path += "?";
        path += part;
        curl_free(part);
    }
    f.path = path.empty() ? "/" : path;
}

[[noreturn]] void fail_address(const Request& r, std::string detail)
{
    Failure f;
    f.phase = Phase::Address;
    f.detail = std::move(detail);
    describe_url(f, r.url);
    throw f;
}

// The phase a transfer was in, from what has moved so far.
Phase phase_now(const Transfer& t)
{
    if (!t.connected) return Phase::Connect;
    // Before any reply header, a POST with 40 of 100 body bytes sent is in Send; once all 100 are
    // sent, or for a GET, it is in Wait.
    if (!t.any_header) return t.sent < t.request.body.size() && t.request.post ? Phase::Send : Phase::Wait;
    // A head that has begun but not ended still counts as waiting.
    return t.head_complete ? Phase::Read : Phase::Wait;
}

// Rounds to the nearest millisecond, so 2.5 gives 2500. Zero and negative values give 0, which
// libcurl takes as its default connect limit.
long seconds_ms(double s) { return s <= 0 ? 0L : static_cast<long>(s * 1000.0 + 0.5); }

// Runs the transfer to its end. It returns only when the reply's head is complete and its status
// accepted; other outcomes leave as exceptions: a callback's own, one from the interrupt check, or
// a Failure.
void perform(Transfer& t)
{
    global_init();
    const Request& r = t.request;

    std::string scheme;
    {
        // Parsing first reports a bad URL as an address failure before a connection is tried. With
        // flags 0 a URL without a scheme does not parse.
        std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
        if (!u) throw std::bad_alloc();
        if (r.url.empty() || curl_url_set(u.get(), CURLUPART_URL, r.url.c_str(), 0) != CURLUE_OK)
            fail_address(r, "unknown url type: '" + r.url + "'");
        char* part = nullptr;
        if (curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
            scheme = part;
            curl_free(part);
        }
        if (scheme != "http" && scheme != "https") fail_address(r, "unknown url type: '" + scheme + "'");
    }

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) throw std::bad_alloc();
    CURL* h = easy.get();

    char errbuf[CURL_ERROR_SIZE] = {0};
    std::unique_ptr<curl_slist, ListDeleter> headers;
    // curl_slist_append returns the head of the list, which is the pointer already held once the
    // list is not empty. Without release(), reset() would free the list it is about to keep. On
    // null the old list is intact and still owned.
    auto add_header = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) throw std::bad_alloc();
        headers.release();
        headers.reset(next);
    };
    bool has_accept = false;
    for (const auto& line : r.headers) {
        if (starts_with_ci(line, "accept:")) has_accept = true;
        add_header(line);
    }
    // A name with nothing after its colon makes libcurl leave that header out.
    if (!has_accept) add_header("Accept:");  // curl's own "Accept: */*" otherwise
    add_header("Expect:");                   // no 100-continue round trip
    if (r.post) add_header("Content-Type: " + r.content_type);

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Keeps libcurl from using signals for its timeouts, which would disturb a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Together with the next option: no connection is taken over from an earlier transfer or kept
    // for a later one.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 requires the certificate to match the host name.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &t);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, seconds_ms(r.connect_timeout));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (r.post) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        // libcurl does not copy these bytes, so the request must stay alive and unchanged until
        // the transfer ends. The size set before lets the body contain zero bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
        // A 3xx answer to a POST is its final reply; the redirect test in on_header relies on the
        // same rule.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        if (r.max_redirects > 0) {
            curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(h, CURLOPT_MAXREDIRS, r.max_redirects);
            // A redirect may not change the scheme: one from https to http ends the transfer with
            // an error.
            curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, scheme.c_str());
        }
    }
    if (r.decode_content) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    // The progress callback is called only while this option is off.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_connected);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);

    curl_multi_add_handle(multi.get(), h);
    // Declared after both handles, so it runs before their deleters: the easy handle has to leave
    // the multi handle before either is cleaned up.
    struct Detach {
        CURLM* m;
        CURL* e;
        ~Detach() { curl_multi_remove_handle(m, e); }
    } detach{multi.get(), h};

    const auto idle = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(r.idle_timeout));
    bool idle_expired = false;
    int running = 1;
    for (;;) {
        curl_multi_perform(multi.get(), &running);
        // Comes before any look at libcurl's result, which would say merely that a callback
        // stopped the transfer.
        if (t.error) std::rethrow_exception(t.error);
        if (!running) break;
        // With a limit of 30 seconds, 31 seconds without a byte either way ends the transfer,
        // however long it has run in total.
        if (t.connected && clock::now() - t.last_activity > idle) {
            idle_expired = true;
            break;
        }
        // Returns early when a socket is ready; otherwise the slice bounds the delay until the
        // next interrupt and idle check.
        curl_multi_poll(multi.get(), nullptr, 0, kWaitSliceMs, nullptr);
        check_interrupt();
    }

    CURLcode code = CURLE_OK;
    // An expired transfer never finished, so libcurl has no result for it and code stays CURLE_OK.
    if (!idle_expired) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
            if (msg->msg == CURLMSG_DONE) code = msg->data.result;
    }

    // Builds the part common to the failures below. errbuf holds the more specific message, but
    // libcurl may leave it empty; the general text for the code then stands in.
    auto failure = [&](Phase phase) {
        Failure f;
        f.phase = phase;
        f.detail = errbuf[0] ? errbuf : curl_easy_strerror(code);
        describe_url(f, r.url);
        long os = 0;
        curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os);
        f.os_error = static_cast<int>(os);
        return f;
    };

    if (idle_expired) {
        Failure f = failure(phase_now(t));
        f.timed_out = true;
        f.timeout = r.idle_timeout;
        // No system call failed here, so an errno left from earlier must not be reported as the
        // cause.
        f.os_error = 0;
        f.detail = "timed out";
        throw f;
    }
    // Whole-body mode gets here with CURLE_OK after the error body is read, streaming mode with
    // CURLE_WRITE_ERROR from on_header. Another code, such as a connection lost within the error
    // body, is reported by the switch instead.
    if (t.failed_status && (code == CURLE_OK || code == CURLE_WRITE_ERROR)) {
        Failure f = failure(Phase::Status);
        f.detail = std::to_string(t.head.status) + " " + t.head.reason;
        f.head = std::move(t.head);
        f.body = std::move(t.body);
        char* url = nullptr;
        // The address that answered last, which differs from the request's after a redirect.
        if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) f.head.url = url;
        throw f;
    }
    switch (code) {
    case CURLE_OK: break;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: fail_address(r, errbuf[0] ? errbuf : "unknown url type");
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: throw failure(Phase::Resolve);
    case CURLE_COULDNT_CONNECT: throw failure(Phase::Connect);
    case CURLE_OPERATION_TIMEDOUT: {
        // The only bound libcurl enforces itself is the connect one.
        Failure f = failure(Phase::Connect);
        f.timed_out = true;
        f.timeout = r.connect_timeout;
        f.os_error = 0;
        throw f;
    }
    case CURLE_PEER_FAILED_VERIFICATION: {
        Failure f = failure(Phase::Connect);
        f.tls = f.certificate = true;
        // A wrong host name and an untrusted chain share one result code, so the message text has
        // to tell them apart.
        f.hostname = f.detail.find("host name") != std::string::npos ||
                     f.detail.find("subject name") != std::string::npos;
        throw f;
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED: {
        Failure f = failure(Phase::Connect);
        f.tls = true;
        throw f;
    }
    case CURLE_TOO_MANY_REDIRECTS: throw failure(Phase::Redirects);
    case CURLE_GOT_NOTHING: {
        Failure f = failure(t.connected ? Phase::Wait : Phase::Connect);
        // A connection that closed without a byte counts as no reply only if it was fully set up.
        f.no_reply = t.connected;
        throw f;
    }
    case CURLE_WEIRD_SERVER_REPLY: {
        Failure f = failure(Phase::Wait);
        f.bad_status_line = true;
        throw f;
    }
    case CURLE_PARTIAL_FILE: {
        Failure f = failure(Phase::Read);
        curl_off_t got = 0, length = -1;
        curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &got);
        curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        f.received = static_cast<std::uint64_t>(got);
        // With 1000 bytes announced and 400 received, this is the 600 still missing; an unknown
        // length gives -1.
        f.expected = length >= 0 ? length - got : -1;
        // In streaming mode the sink has already had the full pieces, and body is empty.
        if (!t.streaming) f.body = std::move(t.body);
        throw f;
    }
    case CURLE_BAD_CONTENT_ENCODING: {
        Failure f = failure(Phase::Read);
        f.bad_encoding = true;
        throw f;
    }
    case CURLE_SEND_ERROR: {
        Failure f = failure(t.connected ? Phase::Send : Phase::Connect);
        throw f;
    }
    default: throw failure(phase_now(t));
    }
    char* url = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) t.head.url = url;
    if (!t.head_complete) {
        // A reply that ended inside its headers.
        Failure f = failure(Phase::Wait);
        f.no_reply = true;
        throw f;
    }
}

}  // namespace

// Without streaming set, on_body gathers the reply in t.body and the sink is never used.
Reply fetch(const Request& request)
{
    Transfer t(request);
    perform(t);
    return Reply{std::move(t.head), std::move(t.body)};
}

// on_head runs after the status is accepted and before the first piece. The Transfer keeps plain
// pointers to both handlers, which is enough because perform ends before this call returns.
Head stream(const Request& request, const HeadHandler& on_head, const Sink& sink, std::size_t piece)
{
    Transfer t(request);
    t.streaming = true;
    t.on_head = &on_head;
    t.sink = &sink;
    t.piece = piece;
    perform(t);
    // Hands over the last, shorter piece. A failure in perform skips this, so the sink does not
    // receive the unfilled remainder of a broken transfer.
    if (!t.pending.empty()) sink(t.pending);
    return std::move(t.head);
}

// Appends the bytes in form encoding: "a b&é" in UTF-8 becomes "a+b%26%C3%A9". The loop variable
// is unsigned so that bytes above 127 index the hex table correctly.
void append_quoted(std::string& out, std::string_view bytes)
{
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned char c : bytes) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
            c == '-' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
}

// Keeps the order of the fields and any repeated names: ("a", "1") and ("b", "x y") give
// "a=1&b=x+y". No fields give an empty string.
std::string form_encode(const std::vector<Field>& fields)
{
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out.push_back('&');
        append_quoted(out, fields[i].first);
        out.push_back('=');
        append_quoted(out, fields[i].second);
    }
    return out;
}

// Overwrites both time limits and ca_file whatever they held, so a caller's own values have to be
// set afterwards.
void apply_settings(Request& request)
{
    request.connect_timeout = settings::seconds(settings::kConnectTimeout, settings::kConnectTimeoutDefault);
    request.idle_timeout = settings::seconds(settings::kHttpTimeout, settings::kHttpTimeoutDefault);
    request.ca_file = settings::text(settings::kCaFile, "");
}

}  // namespace qv::http
