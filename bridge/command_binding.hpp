// What the two command classes' bindings share: their arguments and replies
// as Python objects. Exact str values take the core's fast path; anything
// else goes through the interpreter's own operations, so a subclass, a
// replaced private method or a wrong type behaves as in a class of Python code.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "command.hpp"

namespace qv::bridge {

namespace py = pybind11;

// The UTF-8 of `value` when its type is exactly str (and it has one: a lone
// surrogate has none).
std::optional<std::string_view> exact_text(py::handle value);

// `bool(value)`.
bool truthy(py::handle value);

// `a == b` as an `if` tests it.
bool equals(py::handle a, py::handle b);
bool equals(py::handle value, std::string_view literal);

// sep.join([items...]): a non-str item is the interpreter's TypeError
// ("sequence item 2: expected str instance, int found").
py::str join_items(std::string_view sep, std::initializer_list<py::handle> items);

py::str text(std::string_view utf8);
py::list text_list(const std::vector<std::string_view>& lines);

// `self.<mangled>` as the class's own code finds it; `own` is set when it is
// still `fn`, the class's own function, so the native path may be taken.
py::object bound_method(py::handle self, const char* mangled, py::handle fn, bool& own);

// The private __SendMsg(msg, flag) itself: msg must be a str; `flag == 0`
// asks for one datagram, anything else for the list up to "over".
py::object send_msg(std::uint16_t port, py::handle msg, py::handle flag);

// Replies as the methods read them: reply.split("\n") and the filters.
py::object reply_lines(py::handle reply);
py::object pick_lines(py::handle reply, py::handle orderid, Pick pick);
py::object in_stock_lines(py::handle reply);

// __IsMatchType(ot, tt) itself.
bool is_match_type(py::handle ot, py::handle tt);

}  // namespace qv::bridge
