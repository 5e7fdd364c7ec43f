#include "http_client.hpp"

#include <curl/curl.h>
#include <dirent.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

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

// The system's authorities as a hashed folder when libcurl knows one: OpenSSL
// then reads only the issuers a handshake needs, where the bundle file would
// be parsed whole (some tens of milliseconds) for every request.
bool hashed_folder(const char* folder)
{
    if (!folder || !*folder) return false;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder), &::closedir);
    if (!dir) return false;
    while (dirent* e = ::readdir(dir.get())) {
        std::string_view name(e->d_name);
        if (name.size() == 10 && name.substr(8) == ".0" &&
            name.substr(0, 8).find_first_not_of("0123456789abcdef") == std::string_view::npos)
            return true;
    }
    return false;
}

void use_system_authorities(CURL* h)
{
    static std::once_flag once;
    static bool folder_only = false;
    call_once(once, [h] {
        char* folder = nullptr;
        curl_easy_getinfo(h, CURLINFO_CAPATH, &folder);
        folder_only = hashed_folder(folder);
    });
    if (folder_only) curl_easy_setopt(h, CURLOPT_CAINFO, static_cast<char*>(nullptr));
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

// The value of the last header line `name` ("name:", any case), without
// the blanks and line end around it; nullopt when there is none.
std::optional<std::string_view> header_value(std::string_view raw, std::string_view name)
{
    std::optional<std::string_view> found;
    while (!raw.empty()) {
        auto end = raw.find('\n');
        std::string_view line = raw.substr(0, end);
        if (starts_with_ci(line, name)) {
            line.remove_prefix(name.size());
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
                line.remove_suffix(1);
            found = line;
        }
        if (end == std::string_view::npos) break;
        raw.remove_prefix(end + 1);
    }
    return found;
}

bool has_header(std::string_view raw, std::string_view name) { return header_value(raw, name).has_value(); }

// The body's length as its headers give it, when libcurl delivers exactly
// that many bytes: not chunked, not decoded on the way.
std::optional<std::uint64_t> plain_length(const Head& head, bool decoding)
{
    if (head.status == 204 || head.status == 304 || has_header(head.raw_headers, "transfer-encoding:"))
        return std::nullopt;
    if (decoding) {
        auto coding = header_value(head.raw_headers, "content-encoding:");
        if (coding && !coding->empty() && !starts_with_ci(*coding, "identity")) return std::nullopt;
    }
    auto text = header_value(head.raw_headers, "content-length:");
    if (!text || text->empty()) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return n;
}

OsError too_long(std::uint64_t bound)
{
    return OsError::with_message(EMSGSIZE, "reply longer than " + std::to_string(bound) + " bytes (" +
                                               settings::kMaxReply + "=" + std::to_string(bound >> 20) + ")");
}

enum class Mode {
    Whole,   // fetch: the body kept
    Stream,  // stream: the body to the sink in pieces, a failing status unread
    Drain,   // drain: the body to the sink as it comes, counted against the bound
};

// Everything one transfer tracks; the callbacks reach it through their user pointer.
struct Transfer {
    const Request& request;
    const Mode mode;
    const HeadHandler* on_head = nullptr;
    const Sink* sink = nullptr;
    std::size_t piece = 0;
    const std::uint64_t bound;  // bytes of the body, 0: none
    std::uint64_t counted = 0;  // bytes of a passing body so far

    std::string body;     // Whole, and a failing status's body
    std::string pending;  // Stream: the piece being filled
    Head head;
    bool any_header = false;
    bool head_complete = false;
    // Set by on_connected; the idle limit applies from then on, the connect timeout before.
    bool connected = false;
    std::uint64_t sent = 0;
    clock::time_point last_activity = clock::now();
    std::exception_ptr error;  // thrown by a callback; rethrown after the transfer
    bool failed_status = false;

    Transfer(const Request& r, Mode m) : request(r), mode(m), bound(m == Mode::Stream ? 0 : r.max_reply) {}

    bool streaming() const { return mode == Mode::Stream; }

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
        if (request.fails(head.status)) {
            failed_status = true;
            return !streaming();  // fetch and drain read the error body too
        }
        if (!streaming()) {
            if (auto length = plain_length(head, request.decode_content)) {
                // Refused before a byte of it is read; else room for all of it
                // at once (a length is only trusted as far as the bound).
                if (bound && *length > bound) throw too_long(bound);
                if (mode == Mode::Whole && bound) body.reserve(static_cast<std::size_t>(*length));
            }
        }
        if (on_head) (*on_head)(head);
        return true;
    }

    // A piece of the body as it arrives; false stops the transfer.
    bool accept(std::string_view data)
    {
        if (failed_status) {
            // The error is the status; its body is only kept up to the bound.
            if (bound && body.size() + data.size() > bound) {
                body.append(data.substr(0, static_cast<std::size_t>(bound - body.size())));
                return false;
            }
            body.append(data);
            return true;
        }
        if (streaming()) {
            feed(data);
            return true;
        }
        if (bound && counted + data.size() > bound) throw too_long(bound);
        counted += data.size();
        if (mode == Mode::Whole)
            body.append(data);
        else if (!data.empty())
            (*sink)(data);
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

size_t on_body(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    t->touch();
    try {
        return t->accept(std::string_view(data, n)) ? n : 0;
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

// The request's scheme, "http" or "https"; an address libcurl cannot read or
// of another scheme fails as urllib words it.
std::string checked_scheme(const Request& r)
{
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) throw std::bad_alloc();
    if (r.url.empty() || curl_url_set(u.get(), CURLUPART_URL, r.url.c_str(), 0) != CURLUE_OK)
        fail_address(r, "unknown url type: '" + r.url + "'");
    std::string scheme;
    char* part = nullptr;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
        scheme = part;
        curl_free(part);
    }
    if (scheme != "http" && scheme != "https") fail_address(r, "unknown url type: '" + scheme + "'");
    return scheme;
}

// What libcurl holds on to while one transfer runs.
struct Handles {
    std::unique_ptr<CURL, EasyDeleter> easy{curl_easy_init()};
    std::unique_ptr<CURLM, MultiDeleter> multi{curl_multi_init()};
    std::unique_ptr<curl_slist, ListDeleter> headers;
    char errbuf[CURL_ERROR_SIZE] = {0};

    Handles()
    {
        if (!easy || !multi) throw std::bad_alloc();
    }
    Handles(const Handles&) = delete;
    Handles& operator=(const Handles&) = delete;

    void add_header(const std::string& line)
    {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) throw std::bad_alloc();
        headers.release();
        headers.reset(next);
    }
};

// The easy handle set up for the request: headers, TLS, time-outs, the
// method and the callbacks that feed `t`.
void configure(Handles& handles, Transfer& t, const std::string& scheme)
{
    const Request& r = t.request;
    CURL* h = handles.easy.get();
    bool has_accept = false;
    for (const auto& line : r.headers) {
        if (starts_with_ci(line, "accept:")) has_accept = true;
        handles.add_header(line);
    }
    if (!has_accept) handles.add_header("Accept:");  // curl's own "Accept: */*" otherwise
    handles.add_header("Expect:");                   // no 100-continue round trip
    if (r.post) handles.add_header("Content-Type: " + r.content_type);

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, handles.errbuf);
    curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    use_system_authorities(h);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &t);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, seconds_ms(r.connect_timeout));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, handles.headers.get());
    if (r.post) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        if (r.max_redirects > 0) {
            curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(h, CURLOPT_MAXREDIRS, r.max_redirects);
            curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, scheme.c_str());
        }
    }
    if (r.decode_content) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_connected);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
}

// How a transfer ended: libcurl's result, or nothing having moved for the
// request's idle time-out once connected.
struct Ending {
    CURLcode code = CURLE_OK;
    bool idle_expired = false;
};

// Drives the transfer to its end, polling libcurl in slices and looking for
// Ctrl-C once a slice (the caller has let go of the GIL). A callback's
// exception is rethrown.
Ending run_transfer(CURLM* multi, Transfer& t)
{
    const auto idle =
        std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(t.request.idle_timeout));
    const auto slice = std::chrono::milliseconds(kWaitSliceMs);
    int running = 1;
    auto checked = clock::now();
    for (;;) {
        curl_multi_perform(multi, &running);
        if (t.error) std::rethrow_exception(t.error);
        if (!running) break;
        auto now = clock::now();
        if (t.connected && now - t.last_activity > idle) return Ending{CURLE_OK, true};
        // Once a slice, not at every wake-up: the check takes the GIL.
        if (now - checked >= slice) {
            check_interrupt();
            checked = now;
        }
        curl_multi_poll(multi, nullptr, 0, kWaitSliceMs, nullptr);
    }
    Ending end;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left))
        if (msg->msg == CURLMSG_DONE) end.code = msg->data.result;
    return end;
}

// The Failure of a transfer that stopped in `phase`, with libcurl's words
// for it and the errno it saw.
Failure failure_in(const Handles& handles, const Request& r, CURLcode code, Phase phase)
{
    Failure f;
    f.phase = phase;
    f.detail = handles.errbuf[0] ? handles.errbuf : curl_easy_strerror(code);
    describe_url(f, r.url);
    long os = 0;
    curl_easy_getinfo(handles.easy.get(), CURLINFO_OS_ERRNO, &os);
    f.os_error = static_cast<int>(os);
    return f;
}

// A body that ended early: what came of it, and what was still to come.
Failure cut_short(const Handles& handles, Transfer& t, Failure f)
{
    curl_off_t got = 0, length = -1;
    curl_easy_getinfo(handles.easy.get(), CURLINFO_SIZE_DOWNLOAD_T, &got);
    curl_easy_getinfo(handles.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    f.received = static_cast<std::uint64_t>(got);
    f.expected = length >= 0 ? length - got : -1;
    if (t.mode == Mode::Whole) f.body = std::move(t.body);
    return f;
}

// Throws the Failure the ending stands for: the idle bound, a failing
// status, or libcurl's error sorted into the phase it stopped in. Returns
// when the transfer went through.
void classify(const Handles& handles, Transfer& t, const Ending& end)
{
    const Request& r = t.request;
    const CURLcode code = end.code;
    auto failure = [&](Phase phase) { return failure_in(handles, r, code, phase); };
    if (end.idle_expired) {
        Failure f = failure(phase_now(t));
        f.timed_out = true;
        f.timeout = r.idle_timeout;
        f.os_error = 0;
        f.detail = "timed out";
        throw f;
    }
    if (t.failed_status && (code == CURLE_OK || code == CURLE_WRITE_ERROR)) {
        Failure f = failure(Phase::Status);
        f.detail = std::to_string(t.head.status) + " " + t.head.reason;
        f.head = std::move(t.head);
        f.body = std::move(t.body);
        char* url = nullptr;
        if (curl_easy_getinfo(handles.easy.get(), CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) f.head.url = url;
        throw f;
    }
    switch (code) {
    case CURLE_OK: return;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: fail_address(r, handles.errbuf[0] ? handles.errbuf : "unknown url type");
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
        f.no_reply = t.connected;
        throw f;
    }
    case CURLE_WEIRD_SERVER_REPLY: {
        Failure f = failure(Phase::Wait);
        f.bad_status_line = true;
        throw f;
    }
    case CURLE_PARTIAL_FILE: throw cut_short(handles, t, failure(Phase::Read));
    case CURLE_RECV_ERROR: {
        Failure f = failure(phase_now(t));
        // A send on the dead connection after a reset (the TLS close alert)
        // leaves EPIPE as the errno; the message still tells the reset.
        if (f.os_error == EPIPE || (f.os_error == 0 && f.detail.find("reset") != std::string::npos))
            f.os_error = ECONNRESET;
        if (f.phase == Phase::Read) throw cut_short(handles, t, std::move(f));
        throw f;
    }
    case CURLE_BAD_CONTENT_ENCODING: {
        Failure f = failure(Phase::Read);
        f.bad_encoding = true;
        throw f;
    }
    case CURLE_SEND_ERROR: throw failure(t.connected ? Phase::Send : Phase::Connect);
    default: throw failure(phase_now(t));
    }
}

void perform(Transfer& t)
{
    global_init();
    const std::string scheme = checked_scheme(t.request);
    Handles handles;
    configure(handles, t, scheme);

    CURL* h = handles.easy.get();
    curl_multi_add_handle(handles.multi.get(), h);
    struct Detach {
        CURLM* m;
        CURL* e;
        ~Detach() { curl_multi_remove_handle(m, e); }
    } detach{handles.multi.get(), h};

    classify(handles, t, run_transfer(handles.multi.get(), t));

    char* url = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) t.head.url = url;
    if (!t.head_complete) {
        // A reply that ended inside its headers.
        Failure f = failure_in(handles, t.request, CURLE_OK, Phase::Wait);
        f.no_reply = true;
        throw f;
    }
}

}  // namespace

Reply fetch(const Request& request)
{
    Transfer t(request, Mode::Whole);
    perform(t);
    return Reply{std::move(t.head), std::move(t.body)};
}

Head stream(const Request& request, const HeadHandler& on_head, const Sink& sink, std::size_t piece)
{
    Transfer t(request, Mode::Stream);
    t.on_head = &on_head;
    t.sink = &sink;
    t.piece = piece;
    perform(t);
    if (!t.pending.empty()) sink(t.pending);
    return std::move(t.head);
}

Head drain(const Request& request, const Sink& sink)
{
    Transfer t(request, Mode::Drain);
    t.sink = &sink;
    perform(t);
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

void apply_settings(Request& request)
{
    request.connect_timeout = settings::seconds(settings::kConnectTimeout, settings::kConnectTimeoutDefault);
    request.idle_timeout = settings::seconds(settings::kHttpTimeout, settings::kHttpTimeoutDefault);
    request.ca_file = settings::text(settings::kCaFile, "");
    request.max_reply = settings::mebibytes(settings::kMaxReply, settings::kMaxReplyDefault) << 20;
}

}  // namespace qv::http
