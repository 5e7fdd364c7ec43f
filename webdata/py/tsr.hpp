// TSRGetCandle's own functions beyond the login and the queries: the tick
// archive download, the bars from the local store and the server's bars.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "session.hpp"

namespace qv::webdata::py {

// The module's session; its own-object table also holds "_DownloadTick",
// "_CreateData", "_ResetTick" and "datetime" (the class).
struct Tsr {
    SessionPtr session;
};
using TsrPtr = std::shared_ptr<Tsr>;

// _DownloadTick(kind) -> 0, 1 or 2, and _ResetTick(path).
py::object download_tick(const Tsr& t, const Call& c);
py::object reset_tick(const Call& c);

// GetTACandle (frame false) and GetDFCandle (frame true).
py::object local_bars(const Tsr& t, const Call& c, bool frame);

// _GetTACandle: bars the web service builds.
py::object server_bars(const Tsr& t, const Call& c);

}  // namespace qv::webdata::py
