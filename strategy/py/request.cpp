#include "request.hpp"

#include "common/py/http.hpp"
#include "common/py/text.hpp"

namespace qv::strategy::py {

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
    http::Request request = qv::py::make_request(qv::py::HttpStyle::Urllib, std::move(address), true, std::move(body));
    if (timeout) {
        request.connect_timeout = *timeout;
        request.idle_timeout = *timeout;
    }
    http::Reply reply;
    {
        py::gil_scoped_release nogil;
        reply = http::fetch(request);
    }
    return qv::py::reply_text(reply);
}

py::object urllib_error(const http::Failure& failure)
{
    if (failure.phase == http::Phase::Address && failure.url.rfind("http:///", 0) == 0)
        return py::module_::import("urllib.error").attr("URLError")("no host given");
    if (failure.phase == http::Phase::Wait) return qv::py::http_cause(failure);
    return qv::py::http_exception(failure, qv::py::HttpStyle::Urllib);
}

py::str post_form_raising(py::handle url, std::string body)
{
    try {
        return post_form(url, std::move(body));
    } catch (const http::Failure& failure) {
        py::object error = urllib_error(failure);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        throw py::error_already_set();
    }
}

}  // namespace qv::strategy::py
