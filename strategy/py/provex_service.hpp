// provex_db's functions that talk to the strategy-test service.
#pragma once

#include <pybind11/pybind11.h>

#include "common/py/function.hpp"

namespace qv::strategy::py {

namespace py = pybind11;

py::object login(const qv::py::Call& c);
py::object check(const qv::py::Call& c);
py::object upload(const qv::py::Call& c);
py::object commit(const qv::py::Call& c);
// The step callable behind the gettick generator; `datetime` is the module's
// own class, whose strptime the native date reading stands in for.
py::object gettick(const qv::py::Call& c, py::handle datetime);

}  // namespace qv::strategy::py
