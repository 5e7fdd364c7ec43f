// When candle's native path may run: the call is in the common form (plain
// str arguments, UTF-8 as the default text and file-name encoding) and every
// module-level name the path uses is still the module's own object.
// Otherwise the same steps run through Python objects.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "candle/reader.hpp"
#include "common/py/function.hpp"
#include "common/py/own.hpp"

namespace qv::candle::py {

namespace py = pybind11;
using qv::py::Call;
using Own = qv::py::OwnObjects;

// Captures, at import, every object the native paths stand in for.
void capture_own(py::module_& m, Own& own);

// kind == "Stock", "Warrant", "Future", "Option", tested in `order`.
std::optional<Kind> kind_of(py::handle kind, std::initializer_list<Kind> order = {Kind::Stock, Kind::Warrant,
                                                                                    Kind::Future, Kind::Option});
// The text of a kind ("Stock", ...).
const char* kind_text(Kind kind) noexcept;

// DN == "0", "1", "2"; Other for anything else.
Session session_of(py::handle dn);

// Futures and options trade in a day and a night session; stocks and
// warrants ignore the session selector.
bool has_sessions(Kind kind) noexcept;
// The session selector of a request for `kind`: session_of(dn) where the
// kind has sessions, Other (never looked at) for the others.
Session session_for(Kind kind, py::handle dn);

// Every name a read of `kind` looks up is the module's own, and the
// interpreter reads text as the native path does.
bool reader_is_own(const Call& c, const Own& own, Kind kind);
// The names getOptionName uses.
bool symbols_are_own(const Call& c, const Own& own);
// The names the bar builder uses, other than getCandle2, changeCandle and np.
bool bar_names_are_own(const Call& c, const Own& own);
// np and np.array.
bool arrays_are_own(const Call& c, const Own& own);

// The UTF-8 views of a list of plain str lines, and whether all are ASCII;
// false for anything else.
bool line_views(py::handle data, std::vector<std::string_view>& views, bool& ascii);

}  // namespace qv::candle::py
