// getCandle and getCandle2: the native read of the minute files, and the
// same read through Python objects.
#pragma once

#include "native.hpp"

namespace qv::candle::py {

py::object get_candle(const Call& c, const Own& own);
py::object get_candle2(const Call& c, const Own& own);

// Gathers the request natively into `sink`; false when the call is not in
// the common form after all (nothing has been read then). A session
// selector outside the three gathers nothing.
bool native_gather(const Own& own, Kind kind, std::string_view product, py::handle dn, std::string_view d1,
                   std::string_view d2, LineSink& sink);

// The read through Python objects: every step as the interpreter runs it,
// each module-level name looked up at its use.
py::object read_through_objects(const Call& c, py::object num, py::handle product, py::handle dn, py::handle d1,
                                py::handle d2, Kind kind);

}  // namespace qv::candle::py
