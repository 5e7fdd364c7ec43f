// TSRGetCandle's own functions beyond the login and the queries: the tick
// archive download, the bars from the local store and the server's bars. The
// module's session also holds, in its own-object table, "_DownloadTick",
// "_CreateData", "_ResetTick", "datetime" (the class) and numpy's "np",
// "np.array" and "np.empty".
#pragma once

#include <pybind11/pybind11.h>

#include "session.hpp"

namespace qv::webdata::py {

// _DownloadTick(kind) -> 0, 1 or 2, and _ResetTick(path).
py::object download_tick(const Session& s, const Call& c, py::handle kind);
py::object reset_tick(py::handle path);

// GetTACandle (frame false) and GetDFCandle (frame true).
py::object local_bars(const Session& s, const Call& c, bool frame);

// _GetTACandle: bars the web service builds.
py::object server_bars(const Session& s, const Call& c);

}  // namespace qv::webdata::py
