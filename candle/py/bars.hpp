// changeCandle, getTACandle and getDFCandle: the native bar builder, and the
// same steps through Python objects.
#pragma once

#include "native.hpp"

namespace qv::candle::py {

py::object change_candle(const Call& c, const Own& own);
py::object get_ta_candle(const Call& c, const Own& own);
py::object get_df_candle(const Call& c);

// Makes the interpreter's datetime C API usable by the native bar builder.
void import_datetime_api();

inline constexpr const char* kMinuteFormat = "%Y%m%d%H:%M";
inline constexpr const char* kBarKeys[] = {"time", "product", "open", "high", "low", "close", "volume", "amount"};

// Through Python objects: every step as the interpreter runs it, each
// module-level name looked up at its use. Taken whenever the native path
// cannot decide: rebound names, values of other types, and every failure,
// so that what is raised, and when, is the interpreter's.
// getTACandle from the gathered minute lines on: a stock's "13:30" becomes
// "13:29"; each line is split at its commas; a future's closing minutes are
// folded into the row before; each row is stamped with its end (date and
// time plus 60 seconds); changeCandle groups the rows; and the bar dict
// holds np.array of each of the eight bar positions.
py::object bar_request_through_objects(const Call& c, py::object candle, py::handle kind, py::handle dn,
                                       py::handle cycle);
// changeCandle for a kind of the grid:
py::object change_candle_through_objects(const Call& c, py::handle candle, py::handle n, Kind kind, py::handle dn);

}  // namespace qv::candle::py
