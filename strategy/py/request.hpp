// The strategy-test service's form requests, plain HTTP in urllib's manner,
// shared by provex_db and Provex.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "common/http_client.hpp"

namespace qv::strategy::py {

namespace py = pybind11;

// POSTs the form `body` to `url` (a str) and returns the reply decoded
// strictly as UTF-8. `timeout` bounds connecting and every wait for data;
// without it the client's settings do. A failed exchange is an http::Failure.
py::str post_form(py::handle url, std::string body, std::optional<double> timeout = std::nullopt);

// post_form's reply as its bytes, checked to be strict UTF-8 (the codec's
// UnicodeDecodeError otherwise), for a caller that splits them itself.
std::string post_form_bytes(py::handle url, std::string body, std::optional<double> timeout = std::nullopt);

// The exception urllib raises for the failure: URLError before the request
// is sent, the bare error while waiting for the reply (urlopen does not wrap
// that one), HTTPError for a status, read()'s own error after.
py::object urllib_error(const http::Failure& failure);

// post_form with a failure raised as urllib_error.
py::str post_form_raising(py::handle url, std::string body);

// The same request for a reply that is read to its end and dropped: its
// bytes are checked as UTF-8 on the way and never held.
void post_form_dropped(py::handle url, std::string body);

}  // namespace qv::strategy::py
