// The HTTP client as the modules call it from Python values, and its
// failures as the exceptions of the Python facility a module stands for:
// urllib's (urlopen and read) or requests'. The same http::Failure can be
// turned into either, or inspected by phase for a module's own error map.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "../http_client.hpp"

namespace qv::py {

namespace py = pybind11;

enum class HttpStyle {
    Urllib,    // urllib.error.URLError / HTTPError, and read()'s own errors
    Requests,  // requests.exceptions.*
};

// A form value as urlencode takes it: bytes as they are, anything else as
// the UTF-8 bytes of str(value) (a str subclass's own __str__ included; a
// lone surrogate is str.encode's UnicodeEncodeError).
std::string form_value(py::handle value);

// The form body of (name, value) pairs in order.
std::string form_body(std::initializer_list<std::pair<const char*, py::handle>> fields);

// The request headers the facility itself sends (its User-Agent and so on).
std::vector<std::string> facility_headers(HttpStyle style);

// A request in the facility's manner, with the settings' time-outs and CA file.
http::Request make_request(HttpStyle style, std::string url, bool post, std::string body = {});

// The lower-level error the interpreter's socket, ssl or http.client code
// would raise for the failure (socket.gaierror, ConnectionRefusedError,
// TimeoutError('timed out'), ssl.SSLCertVerificationError, ...).
py::object http_cause(const http::Failure& failure);

// The exception object a script sees for the failure in `style` (not raised).
py::object http_exception(const http::Failure& failure, HttpStyle style);

// Raises http_exception(failure, style).
[[noreturn]] void raise_http_failure(const http::Failure& failure, HttpStyle style);

// http::fetch / http::stream / http::drain with the GIL released; a Failure is raised in
// `style`, anything else (Ctrl-C, a sink's error) passes as it is.
http::Reply http_fetch(const http::Request& request, HttpStyle style);
http::Head http_stream(const http::Request& request, HttpStyle style, const http::HeadHandler& on_head,
                       const http::Sink& sink, std::size_t piece);
http::Head http_drain(const http::Request& request, HttpStyle style, const http::Sink& sink);

// The reply body as a str, strict UTF-8 (the codec's UnicodeDecodeError).
py::str reply_text(const http::Reply& reply);

}  // namespace qv::py
