#include "command.hpp"

#include "common/py/operations.hpp"
#include "common/py/str.hpp"
#include "common/py/terminal.hpp"

namespace qv::bridge::py {

namespace {

using qv::py::equals;
using qv::py::exact_utf8;

bool line_matches(py::handle line, py::handle orderid)
{
    if (equals(orderid, "All")) return true;
    // The whole first field must be equal: "A12,x" matches "A12" but not "A1". An empty line still
    // splits into one empty field, so index 0 exists.
    py::object field = line.attr("split")(",")[py::int_(0)];
    return qv::py::compare(field, orderid, Py_EQ);
}

bool holds(py::handle line, const char* word) { return qv::py::contains(line, py::str(word)); }

}  // namespace

py::list text_list(const std::vector<std::string_view>& lines)
{
    py::list list(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) list[i] = qv::py::from_utf8(lines[i]);
    return list;
}

py::object send_msg(const Channel& channel, py::handle msg, py::handle flag)
{
    if (!PyUnicode_Check(msg.ptr())) {
        PyErr_Format(PyExc_TypeError, "__SendMsg() argument 'msg' must be str, not %.200s", Py_TYPE(msg.ptr())->tp_name);
        throw py::error_already_set();
    }
    bool single = qv::py::compare(flag, py::int_(0), Py_EQ);
    return qv::py::command_request(channel.port, msg, !single);
}

py::object send(const Own& own, const Channel& channel, py::handle self, py::handle msg, int flag)
{
    bool native = false;
    py::object bound = own->method(self, channel.send_msg, native);
    if (native) return qv::py::command_request(channel.port, msg, flag != 0);
    return bound(msg, flag);
}

py::object reply_lines(py::handle reply)
{
    if (auto s = exact_utf8(reply)) return text_list(bridge::split_lines(*s));
    return reply.attr("split")("\n");
}

py::object pick_lines(py::handle reply, py::handle orderid, Pick pick)
{
    auto s = exact_utf8(reply);
    auto id = exact_utf8(orderid);
    if (s && id) return text_list(bridge::pick_lines(*s, *id, pick));

    py::list kept;
    for (py::handle line : reply.attr("split")("\n")) {
        // "over" is tested before the order id, since "All" would otherwise keep it. The other two
        // picks need no such stop: "over" lacks their word and is skipped.
        if (pick == Pick::Account && equals(line, "over")) break;
        if (pick == Pick::Filled && !holds(line, "成交")) continue;
        if (pick == Pick::Unfinished && !holds(line, "委託")) continue;
        if (line_matches(line, orderid)) kept.append(line);
    }
    return kept;
}

py::object in_stock_lines(py::handle reply)
{
    if (auto s = exact_utf8(reply)) return text_list(bridge::in_stock_lines(*s));
    py::object lines = reply.attr("split")("\n");
    // Only the last item is tested, so "a\nover" gives ["a"], and an "over" further up is kept.
    if (equals(lines[py::int_(-1)], "over")) return lines[py::slice(py::none(), py::int_(-1), py::none())];
    return lines;
}

bool is_match_type(py::handle ot, py::handle tt)
{
    auto o = exact_utf8(ot);
    auto t = exact_utf8(tt);
    if (o && t) return bridge::is_match_type(*o, *t);
    if (equals(ot, "LMT") && equals(tt, "ROD")) return true;
    return equals(ot, "MKT") && (equals(tt, "IOC") || equals(tt, "FOK"));
}

}  // namespace qv::bridge::py
