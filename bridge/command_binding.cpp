/*
 * Carries out the commands' argument tests, joins and reply filters on Python objects. The filters
 * ask exact_text for UTF-8 views and, when they get them, run the plain text core; otherwise they
 * repeat the same steps with Python's split, `in` and ==. Python failures leave as
 * error_already_set. bound_method tells a caller whether a private method may be bypassed. The GIL
 * must be held throughout.
 */
#include "command_binding.hpp"

#include "common/py/terminal.hpp"
#include "common/py/text.hpp"

namespace qv::bridge {

namespace {

// "x in line" as the interpreter tests it.
bool contains(py::handle line, std::string_view word)
{
    int found = PySequence_Contains(line.ptr(), text(word).ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

bool line_matches(py::handle line, py::handle orderid)
{
    // Tested before the split, so "All" accepts a line without looking at its fields.
    if (equals(orderid, "All")) return true;
    py::object field = line.attr("split")(",")[py::int_(0)];
    return equals(field, orderid);
}

}  // namespace

std::optional<std::string_view> exact_text(py::handle value)
{
    // Subclasses are turned away because they may override split or ==, which the native path
    // would ignore.
    if (!PyUnicode_CheckExact(value.ptr())) return std::nullopt;
    Py_ssize_t size = 0;
    // The UTF-8 buffer belongs to the str object, so the returned view is valid only while that
    // object lives.
    const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (data) return std::string_view(data, static_cast<std::size_t>(size));
    // A lone surrogate has no UTF-8: the interpreter's way, which fails only
    // where the text is encoded for sending.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    // The error has to be cleared before a normal return, or later C API calls would run with it
    // still pending.
    PyErr_Clear();
    return std::nullopt;
}

bool truthy(py::handle value)
{
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

bool equals(py::handle a, py::handle b)
{
    auto result = py::reinterpret_steal<py::object>(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
    if (!result) throw py::error_already_set();
    // A rich comparison may return any object, not just a bool, so its truth value is taken as a
    // second step that can also raise.
    return truthy(result);
}

bool equals(py::handle value, std::string_view literal)
{
    if (auto s = exact_text(value)) return *s == literal;
    return equals(value, text(literal));
}

py::str join_items(std::string_view sep, std::initializer_list<py::handle> items)
{
    py::list list(items.size());
    std::size_t i = 0;
    for (auto item : items) list[i++] = item;
    PyObject* joined = PyUnicode_Join(text(sep).ptr(), list.ptr());
    if (!joined) throw py::error_already_set();
    // PyUnicode_Join returns a new reference; steal takes it over without raising the count.
    return py::reinterpret_steal<py::str>(joined);
}

py::str text(std::string_view utf8) { return qv::py::from_utf8(utf8); }

py::list text_list(const std::vector<std::string_view>& lines)
{
    py::list list(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) list[i] = text(lines[i]);
    return list;
}

py::object bound_method(py::handle self, const char* mangled, py::handle fn, bool& own)
{
    py::object bound = py::getattr(self, mangled);
    // PyMethod_Check must come first, as the macro after it reads a method object unchecked. A
    // callable set on the instance or a subclass's replacement leaves `own` false.
    own = PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == fn.ptr();
    return bound;
}

py::object send_msg(std::uint16_t port, py::handle msg, py::handle flag)
{
    if (!PyUnicode_Check(msg.ptr())) {
        PyErr_Format(PyExc_TypeError, "__SendMsg() argument 'msg' must be str, not %.200s", Py_TYPE(msg.ptr())->tp_name);
        throw py::error_already_set();
    }
    // Compared by ==, so False and 0.0 ask for a single datagram just as 0 does.
    bool single = equals(flag, py::int_(0));
    return qv::py::command_request(port, msg, !single);
}

py::object reply_lines(py::handle reply)
{
    if (auto s = exact_text(reply)) return text_list(split_lines(*s));
    return reply.attr("split")("\n");
}

py::object pick_lines(py::handle reply, py::handle orderid, Pick pick)
{
    auto s = exact_text(reply);
    auto id = exact_text(orderid);
    // Both must be exact str; one other value sends the whole filter through the loop below.
    if (s && id) return text_list(pick_lines(*s, *id, pick));

    py::list kept;
    for (py::handle line : reply.attr("split")("\n")) {
        // The tests keep the core's order: the stop word ends the scan before any id is compared.
        if (pick == Pick::Account && equals(line, "over")) break;
        if (pick == Pick::Filled && !contains(line, "成交")) continue;
        if (pick == Pick::Unfinished && !contains(line, "委託")) continue;
        if (line_matches(line, orderid)) kept.append(line);
    }
    return kept;
}

py::object in_stock_lines(py::handle reply)
{
    if (auto s = exact_text(reply)) return text_list(in_stock_lines(*s));
    py::object lines = reply.attr("split")("\n");
    // The slice [:-1] drops just the last line.
    if (equals(lines[py::int_(-1)], "over")) return lines[py::slice(py::none(), py::int_(-1), py::none())];
    return lines;
}

bool is_match_type(py::handle ot, py::handle tt)
{
    auto o = exact_text(ot);
    auto t = exact_text(tt);
    if (o && t) return is_match_type(*o, *t);
    if (equals(ot, "LMT") && equals(tt, "ROD")) return true;
    return equals(ot, "MKT") && (equals(tt, "IOC") || equals(tt, "FOK"));
}

}  // namespace qv::bridge
