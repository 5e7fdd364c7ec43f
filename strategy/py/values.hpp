// Python operations the strategy bindings evaluate as the interpreter does.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/py/errors.hpp"

namespace qv::strategy::py {

namespace py = pybind11;

// a == "literal", with a's own __eq__ when it is not a str.
bool equals(py::handle a, std::string_view literal);

// value < 0
bool is_negative(py::handle value);

// a + b
py::object add(py::handle a, py::handle b);

// The UTF-8 of an exact str, or nullopt (another type, or a lone surrogate)
// for the caller to take the interpreter's way.
std::optional<std::string_view> exact_text(py::handle value);

// Runs f(); an Exception it raises is returned (the catch-all of the module's
// functions), while KeyboardInterrupt, SystemExit and the like pass.
template <class F>
std::optional<py::error_already_set> attempt(F&& f)
{
    try {
        f();
        return std::nullopt;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_Exception)) return std::move(e);
        throw;
    } catch (...) {
        qv::py::set_error_from_current();
        py::error_already_set e;
        if (e.matches(PyExc_Exception)) return e;
        throw e;
    }
}

}  // namespace qv::strategy::py
