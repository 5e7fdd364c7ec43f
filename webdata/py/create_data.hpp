// _CreateData of TSRGetCandle: the tick-archive unpacking seen from Python.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "common/py/function.hpp"
#include "webdata/archive.hpp"

namespace qv::webdata::py {

// _CreateData(path, fname): unpacks path + "/" + fname and its inner
// archives. Errors are the interpreter's: OSError subclasses, IndexError,
// tarfile.ReadError and tarfile's extraction-filter errors for a member that
// would land outside its folder.
pybind11::object create_data(const qv::py::Call& c);

// The same on file-system paths, with a kind folder unpacked afresh when
// `fresh` is given (the GIL released while it runs).
void unpack(const std::string& path, const std::string& fname, FreshFolder* fresh);

}  // namespace qv::webdata::py
