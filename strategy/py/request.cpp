/*
 * Posts a form over HTTP and returns the reply text, refusing beforehand the URLs that urllib
 * would refuse. Failures travel as http::Failure, thrown by the checks in post_form or by the
 * exchange itself. urllib_error then picks the Python exception from the failure's phase and text,
 * and post_form_raising joins the two for callers that want it raised.
 */
#include "request.hpp"

#include <utility>

#include "common/py/http.hpp"
#include "common/py/text.hpp"

namespace qv::strategy::py {

namespace {

// The part of "http://host/path" that holds a control character or a blank,
// and that character, as urlopen checks them before it connects; nullopt
// for a clean URL. A NUL would otherwise cut the URL short unseen.
std::optional<std::pair<std::string, char>> unsafe_part(const std::string& url)
{
    std::string rest = url.rfind("http://", 0) == 0 ? url.substr(7) : url;
    std::size_t split = rest.find_first_of("/?#");
    std::string host = rest.substr(0, split), path = split == std::string::npos ? "" : rest.substr(split);
    for (const std::string* part : {&host, &path})
        for (char c : *part)
            if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::make_pair(*part, c);
    return std::nullopt;
}

// urllib_error recognises this failure by a detail that starts with this text, so post_form must
// keep it in front.
constexpr const char kControlCharacters[] = "URL can't contain control characters. ";

}  // namespace

py::str post_form(py::handle url, std::string body, std::optional<double> timeout)
{
    std::string address(qv::py::utf8(url));
    if (address.rfind("http:///", 0) == 0) {
        // urlopen refuses a URL without a host before it connects.
        http::Failure failure;
        failure.phase = http::Phase::Address;
        failure.url = address;
        throw failure;
    }
    if (auto bad = unsafe_part(address)) {
        http::Failure failure;
        failure.phase = http::Phase::Address;
        failure.url = address;
        // For the path "/a b" the text ends in: '/a b' (found at least ' ').
        failure.detail = kControlCharacters + std::string(qv::py::utf8(py::repr(qv::py::from_utf8(bad->first)))) +
                         " (found at least " +
                         std::string(qv::py::utf8(py::repr(qv::py::from_utf8(std::string(1, bad->second))))) + ")";
        throw failure;
    }
    http::Request request = qv::py::make_request(qv::py::HttpStyle::Urllib, std::move(address), true, std::move(body));
    if (timeout) {
        request.connect_timeout = *timeout;
        request.idle_timeout = *timeout;
    }
    http::Reply reply;
    {
        // The inner scope ends before reply_text, which needs the GIL again to build the str.
        py::gil_scoped_release nogil;
        reply = http::fetch(request);
    }
    return qv::py::reply_text(reply);
}

py::object urllib_error(const http::Failure& failure)
{
    if (failure.phase == http::Phase::Address && failure.url.rfind("http:///", 0) == 0)
        return py::module_::import("urllib.error").attr("URLError")("no host given");
    if (failure.phase == http::Phase::Address && failure.detail.rfind(kControlCharacters, 0) == 0)
        return py::module_::import("http.client").attr("InvalidURL")(failure.detail);
    return qv::py::http_exception(failure, qv::py::HttpStyle::Urllib);
}

py::str post_form_raising(py::handle url, std::string body)
{
    // Just http::Failure is translated; a Python error that is already raised passes through
    // unchanged.
    try {
        return post_form(url, std::move(body));
    } catch (const http::Failure& failure) {
        py::object error = urllib_error(failure);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        throw py::error_already_set();
    }
}

}  // namespace qv::strategy::py
