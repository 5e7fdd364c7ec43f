// _CreateData of TSRGetCandle: the tick-archive unpacking seen from Python.
#pragma once

#include <pybind11/pybind11.h>

#include "common/py/function.hpp"

namespace qv::webdata::py {

// _CreateData(path, fname): unpacks path + "/" + fname and its inner
// archives. Errors are the interpreter's: OSError subclasses, IndexError,
// tarfile.ReadError and tarfile's extraction-filter errors for a member that
// would land outside its folder.
pybind11::object create_data(const qv::py::Call& call);

}  // namespace qv::webdata::py
