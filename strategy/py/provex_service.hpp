// provex_db's functions that talk to the strategy-test service.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "common/py/function.hpp"
#include "common/py/own.hpp"

namespace qv::strategy::py {

namespace py = pybind11;

py::object login(const qv::py::Call& c);
py::object check(const qv::py::Call& c);
py::object upload(const qv::py::Call& c);
py::object commit(const qv::py::Call& c);
// The step callable behind the gettick generator; `own` holds the module's
// `datetime`, whose strptime the native date reading stands in for.
py::object gettick(const qv::py::Call& c, std::shared_ptr<const qv::py::OwnObjects> own);

}  // namespace qv::strategy::py
