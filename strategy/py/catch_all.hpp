// The catch-all of provex_db's functions.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "common/py/exceptions.hpp"

namespace qv::strategy::py {

namespace py = pybind11;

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
