#include "http.hpp"

#include <netdb.h>

#include <cerrno>
#include <cstring>

#include "operations.hpp"
#include "str.hpp"

namespace qv::py {

namespace {

py::object attr_of(const char* module, const char* name) { return py::module_::import(module).attr(name); }

// Calling OSError with an errno and a text lets Python choose the subclass: ECONNREFUSED gives a
// ConnectionRefusedError.
py::object os_error(int code)
{
    PyObject* err = PyObject_CallFunction(PyExc_OSError, "is", code, std::strerror(code));
    if (!err) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(err);
}

py::bytes bytes_of(const std::string& s) { return py::bytes(s.data(), s.size()); }

// "[SSL: CERTIFICATE_VERIFY_FAILED] certificate verify failed: <why>", as ssl words it.
py::object certificate_error(const http::Failure& f)
{
    std::string why = f.detail;
    long code = 0;
    if (f.hostname) {
        why = "Hostname mismatch, certificate is not valid for '" + f.host + "'.";
        code = 62;  // X509_V_ERR_HOSTNAME_MISMATCH
    } else {
        static const char prefix[] = "SSL certificate problem: ";
        auto at = why.find(prefix);
        // sizeof counts the terminating zero, hence the - 1. "SSL certificate problem: certificate
        // has expired" becomes "certificate has expired"; a detail without the prefix is kept
        // whole.
        if (at != std::string::npos) why = why.substr(at + sizeof prefix - 1);
    }
    py::object err = attr_of("ssl", "SSLCertVerificationError")(
        1, "[SSL: CERTIFICATE_VERIFY_FAILED] certificate verify failed: " + why);
    // The constructor takes only the number and the text, so the attributes scripts read are set
    // one by one. verify_code stays 0 unless the host name was the problem.
    err.attr("verify_code") = code;
    err.attr("verify_message") = why;
    err.attr("reason") = "CERTIFICATE_VERIFY_FAILED";
    err.attr("library") = "SSL";
    return err;
}

py::object header_message(const std::string& raw)
{
    // parse_headers reads up to a blank line, which the added line break supplies.
    py::object buffer = attr_of("io", "BytesIO")(bytes_of(raw + "\r\n"));
    return attr_of("http.client", "parse_headers")(buffer);
}

py::object urllib_http_error(const http::Failure& f)
{
    // The body becomes a readable file, so a script can still call read() on the error.
    py::object fp = attr_of("io", "BytesIO")(bytes_of(f.body));
    return attr_of("urllib.error", "HTTPError")(f.url, f.head.status, f.head.reason, header_message(f.head.raw_headers),
                                                fp);
}

bool over_tls(const http::Failure& f) { return f.url.rfind("https:", 0) == 0; }

// Before 3.13 the ssl module reports a reset under TLS as the end of the
// data; from 3.13 on as the reset, as a plain socket does.
constexpr bool kTlsResetEndsData = PY_VERSION_HEX < 0x030D0000;

// The body stopped before its end: closed early, or reset where the
// interpreter takes that for the end of the data.
bool ended_early(const http::Failure& f)
{
    return f.phase == http::Phase::Read && !f.timed_out && !f.bad_encoding &&
           (f.os_error == 0 || (kTlsResetEndsData && f.os_error == ECONNRESET && over_tls(f)));
}

std::string pool(const http::Failure& f)
{
    return std::string(over_tls(f) ? "HTTPS" : "HTTP") + "ConnectionPool(host='" + f.host +
           "', port=" + std::to_string(f.port) + ")";
}

std::string repr_text(py::handle o) { return py::repr(o).cast<std::string>(); }

// Goes through Python's float so the number reads as Python prints it: 5 seconds is "5.0", where
// std::to_string would give "5.000000".
std::string seconds_text(double s) { return py::str(py::float_(s)).cast<std::string>(); }

py::object requests_response(const http::Failure& f)
{
    py::object response = attr_of("requests.models", "Response")();
    response.attr("status_code") = f.head.status;
    response.attr("reason") = f.head.reason;
    // The URL reported with the reply wins; the requested one stands in when that is empty.
    response.attr("url") = f.head.url.empty() ? f.url : f.head.url;
    py::object fields = header_message(f.head.raw_headers);
    response.attr("headers") = attr_of("requests.structures", "CaseInsensitiveDict")(fields.attr("items")());
    // Filling _content directly makes content and text work without a connection to read from.
    response.attr("_content") = bytes_of(f.body);
    return response;
}

py::object requests_error(const http::Failure& f)
{
    auto cls = [](const char* name) { return attr_of("requests.exceptions", name); };
    std::string url_part = " with url: " + f.path;
    switch (f.phase) {
    case http::Phase::Address: return cls("InvalidURL")(f.detail);
    case http::Phase::Resolve:
        return cls("ConnectionError")(pool(f) + ": Max retries exceeded" + url_part +
                                      " (Caused by NameResolutionError(\"Failed to resolve '" + f.host + "' (" +
                                      py::str(http_cause(f)).cast<std::string>() + ")\"))");
    case http::Phase::Connect:
        if (f.timed_out)
            return cls("ConnectTimeout")(pool(f) + ": Max retries exceeded" + url_part +
                                         " (Caused by ConnectTimeoutError('Connection to " + f.host +
                                         " timed out. (connect timeout=" + seconds_text(f.timeout) + ")'))");
        if (f.tls)
            return cls("SSLError")(pool(f) + ": Max retries exceeded" + url_part + " (Caused by SSLError(" +
                                   repr_text(http_cause(f)) + "))");
        return cls("ConnectionError")(pool(f) + ": Max retries exceeded" + url_part +
                                      " (Caused by NewConnectionError('Failed to establish a new connection: " +
                                      py::str(http_cause(f)).cast<std::string>() + "'))");
    case http::Phase::Send:
    case http::Phase::Wait:
        if (f.timed_out)
            return cls("ReadTimeout")(pool(f) + ": Read timed out. (read timeout=" + seconds_text(f.timeout) + ")");
        return cls("ConnectionError")(py::make_tuple("Connection aborted.", http_cause(f)));
    case http::Phase::Read:
        if (f.timed_out) return cls("ConnectionError")(pool(f) + ": Read timed out.");
        if (f.bad_encoding)
            return cls("ContentDecodingError")(
                py::make_tuple("Received response with content-encoding, but failed to decode it.", f.detail));
        {
            py::object protocol = attr_of("urllib3.exceptions", "ProtocolError");
            if (ended_early(f) && f.expected < 0)
                return cls("ChunkedEncodingError")(protocol("Response ended prematurely"));
            // urllib3 counts what came, where http.client keeps it.
            py::object cause = ended_early(f) ? attr_of("urllib3.exceptions", "IncompleteRead")(f.received, f.expected)
                                              : http_cause(f);
            return cls("ChunkedEncodingError")(protocol("Connection broken: " + repr_text(cause), cause));
        }
    case http::Phase::Status: {
        // requests words 4xx and 5xx so; a 3xx (a redirect, never followed on a POST) likewise.
        const char* side = f.head.status < 400 ? "Redirection" : f.head.status < 500 ? "Client" : "Server";
        std::string url = f.head.url.empty() ? f.url : f.head.url;
        std::string message = std::to_string(f.head.status) + " " + side + " Error: " + f.head.reason + " for url: " + url;
        return cls("HTTPError")(message, py::arg("response") = requests_response(f));
    }
    case http::Phase::Redirects: return cls("TooManyRedirects")(f.detail);
    }
    return cls("RequestException")(f.detail);
}

py::object urllib_error(const http::Failure& f)
{
    switch (f.phase) {
    case http::Phase::Address: return py::reinterpret_borrow<py::object>(PyExc_ValueError)(f.detail);
    case http::Phase::Status:
    case http::Phase::Redirects: return urllib_http_error(f);
    // urlopen wraps only connecting and sending in URLError: what getresponse()
    // and read() raise while waiting for or reading the reply passes bare.
    case http::Phase::Wait:
    case http::Phase::Read: return http_cause(f);
    // Resolve, Connect and Send end here, with the cause as the URLError's reason.
    default: return attr_of("urllib.error", "URLError")(http_cause(f));
    }
}

}  // namespace

std::string form_value(py::handle value)
{
    // The exact type test leaves str subclasses to PyObject_Str below.
    if (PyUnicode_CheckExact(value.ptr())) return std::string(utf8(value));
    // Copied by length, so zero bytes inside the value survive.
    if (PyBytes_Check(value.ptr())) return std::string(PyBytes_AS_STRING(value.ptr()), PyBytes_GET_SIZE(value.ptr()));
    // str(value), also for a str subclass, whose __str__ urlencode calls.
    py::object text = steal(PyObject_Str(value.ptr()));
    return std::string(utf8(text));
}

// Pairs a=1 and b=2 give "a=1&b=2", and an empty list gives an empty body. The handles are
// borrowed, so the caller keeps the values alive during the call.
std::string form_body(std::initializer_list<std::pair<const char*, py::handle>> fields)
{
    std::string out;
    bool first = true;
    for (const auto& [name, value] : fields) {
        if (!first) out.push_back('&');
        first = false;
        http::append_quoted(out, name);
        out.push_back('=');
        http::append_quoted(out, form_value(value));
    }
    return out;
}

// The versions are read from the running Python at each call, so the User-Agent follows the
// installed library. The caller must hold the GIL.
std::vector<std::string> facility_headers(HttpStyle style)
{
    if (style == HttpStyle::Urllib) {
        std::string version = attr_of("urllib.request", "__version__").cast<std::string>();
        return {"User-Agent: Python-urllib/" + version, "Accept-Encoding: identity", "Connection: close"};
    }
    std::string agent = attr_of("requests.utils", "default_user_agent")().cast<std::string>();
    return {"User-Agent: " + agent, "Accept: */*"};
}

http::Request make_request(HttpStyle style, std::string url, bool post, std::string body)
{
    http::Request r;
    r.url = std::move(url);
    r.post = post;
    r.body = std::move(body);
    r.headers = facility_headers(style);
    // Goes with the headers: the urllib style asks for identity encoding and gets the body
    // undecoded.
    r.decode_content = style == HttpStyle::Requests;
    http::apply_settings(r);
    return r;
}

py::object http_cause(const http::Failure& f)
{
    if (f.timed_out) return py::reinterpret_borrow<py::object>(PyExc_TimeoutError)("timed out");
    switch (f.phase) {
    case http::Phase::Resolve: return attr_of("socket", "gaierror")(EAI_NONAME, gai_strerror(EAI_NONAME));
    case http::Phase::Connect:
        if (f.certificate) return certificate_error(f);
        if (f.tls) return attr_of("ssl", "SSLError")(1, f.detail);
        break;
    case http::Phase::Wait:
        if (f.no_reply) return attr_of("http.client", "RemoteDisconnected")("Remote end closed connection without response");
        if (f.bad_status_line) return attr_of("http.client", "BadStatusLine")(f.detail);
        break;
    case http::Phase::Read:
        if (ended_early(f))
            return attr_of("http.client", "IncompleteRead")(
                bytes_of(f.body), f.expected >= 0 ? py::object(py::int_(f.expected)) : py::object(py::none()));
        break;
    default: break;
    }
    if (f.os_error != 0) return os_error(f.os_error);
    return py::reinterpret_borrow<py::object>(PyExc_OSError)(f.detail);
}

py::object http_exception(const http::Failure& failure, HttpStyle style)
{
    return style == HttpStyle::Urllib ? urllib_error(failure) : requests_error(failure);
}

void raise_http_failure(const http::Failure& failure, HttpStyle style)
{
    qv::py::raise_object(http_exception(failure, style));
}

namespace {

// f() with the GIL released; an http::Failure raised in `style`.
template <class F>
auto without_gil(HttpStyle style, F&& f) -> decltype(f())
{
    try {
        py::gil_scoped_release nogil;
        return f();
    } catch (const http::Failure& failure) {
        raise_http_failure(failure, style);
    }
}

}  // namespace

http::Reply http_fetch(const http::Request& request, HttpStyle style)
{
    return without_gil(style, [&] { return http::fetch(request); });
}

http::Head http_stream(const http::Request& request, HttpStyle style, const http::HeadHandler& on_head,
                       const http::Sink& sink, std::size_t piece)
{
    return without_gil(style, [&] { return http::stream(request, on_head, sink, piece); });
}

http::Head http_drain(const http::Request& request, HttpStyle style, const http::Sink& sink)
{
    return without_gil(style, [&] { return http::drain(request, sink); });
}

py::str reply_text(const http::Reply& reply) { return from_utf8(reply.body); }

}  // namespace qv::py
