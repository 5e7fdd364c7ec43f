// What the two command classes' bindings share: their arguments and replies
// as Python objects. Exact str values take the core's native path; anything
// else goes through Python objects, so a subclass, a replaced private method
// or a wrong type behaves as in a class of Python code.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "bridge/command.hpp"
#include "common/programs.hpp"
#include "common/py/function.hpp"
#include "common/py/own.hpp"

namespace qv::bridge::py {

namespace py = pybind11;
using qv::py::Call;

// The class's own private functions, captured once the class exists.
using Own = std::shared_ptr<const qv::py::OwnObjects>;

py::list text_list(const std::vector<std::string_view>& lines);

// Where a class's commands go: its private __SendMsg, by its mangled name,
// and the port that function sends on.
struct Channel {
    const char* send_msg;
    std::uint16_t port;
};

// The private __SendMsg(msg, flag) itself: msg must be a str; `flag == 0`
// asks for one datagram, anything else for the list up to "over".
py::object send_msg(const Channel& channel, py::handle msg, py::handle flag);

// self.__SendMsg(msg, flag) as a method sends a command: natively while it is
// the class's own function, else through whatever the object holds.
py::object send(const Own& own, const Channel& channel, py::handle self, py::handle msg, int flag);

// Replies as the methods read them: reply.split("\n") and the filters.
py::object reply_lines(py::handle reply);
py::object pick_lines(py::handle reply, py::handle orderid, Pick pick);
py::object in_stock_lines(py::handle reply);

// __IsMatchType(ot, tt) itself.
bool is_match_type(py::handle ot, py::handle tt);

}  // namespace qv::bridge::py
