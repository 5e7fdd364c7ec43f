#include "reader.hpp"

#include <cstdint>

#include "common/py/exceptions.hpp"
#include "common/py/operations.hpp"
#include "common/py/str.hpp"

namespace qv::candle::py {

namespace {

using namespace qv::py;  // the Python operations

// Makes the kept lines of each file Python text, appended to one list.
class ListSink : public LineSink {
public:
    void add(std::span<const std::string_view> lines, bool ascii) override
    {
        pybind11::gil_scoped_acquire gil;
        for (std::string_view s : lines) {
            PyObject* o = new_str(s, ascii);
            if (!o) throw pybind11::error_already_set();
            int failed = PyList_Append(list.ptr(), o);
            Py_DECREF(o);
            if (failed) throw pybind11::error_already_set();
        }
    }
    pybind11::list list;
};

// The error the interpreter's own reader raises for a file we found undecodable.
[[noreturn]] void raise_as_reader(const Own& own, const UndecodableFile& e)
{
    py::object path = steal(PyUnicode_DecodeFSDefaultAndSize(e.path.data(), static_cast<Py_ssize_t>(e.path.size())));
    {
        py::object f = own["open"](path);
        try {
            f.attr("readlines")();
        } catch (py::error_already_set&) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
    }
    throw qv::DecodeError(e);  // the file changed meanwhile: the codec's own report
}

// Count limit (Num >= 0): the last Num lines, all of them for 0.
py::object last_lines(py::handle num, py::list lines)
{
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(num.ptr(), &overflow);
    Py_ssize_t size = PyList_GET_SIZE(lines.ptr());
    if (overflow > 0 || n >= size || n == 0) return lines;
    return steal(PyList_GetSlice(lines.ptr(), size - static_cast<Py_ssize_t>(n), size));
}

py::object regrouped(py::handle num, py::list lines)
{
    std::vector<std::string_view> views;
    bool ascii;
    line_views(lines, views, ascii);
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(num.ptr(), &overflow);
    std::size_t keep = overflow > 0 ? SIZE_MAX : static_cast<std::size_t>(n);
    std::vector<std::size_t> order = guarded([&] { return regroup_options(views, keep); });
    py::list out(static_cast<Py_ssize_t>(order.size()));
    for (std::size_t i = 0; i < order.size(); ++i) {
        PyObject* x = PyList_GET_ITEM(lines.ptr(), static_cast<Py_ssize_t>(order[i]));
        Py_INCREF(x);
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), x);
    }
    return out;
}

// APPDATA as file-system bytes, read through os.environ as the reader does
// (KeyError when unset); nullopt for a value the native path cannot take.
std::optional<std::string> appdata_bytes(const Own& own)
{
    py::object appdata = item(own["os.environ"], py::str("APPDATA"));
    if (!PyUnicode_CheckExact(appdata.ptr())) return std::nullopt;
    PyObject* fs = PyUnicode_EncodeFSDefault(appdata.ptr());
    if (!fs) {
        PyErr_Clear();
        return std::nullopt;
    }
    std::string bytes(PyBytes_AS_STRING(fs), static_cast<std::size_t>(PyBytes_GET_SIZE(fs)));
    Py_DECREF(fs);
    if (bytes.find('\0') != std::string::npos) return std::nullopt;
    return bytes;
}

// Runs the native gathering of `r` into `sink` with the GIL released. False
// when a folder entry sends the call through Python objects (nothing has been
// read then); an undecodable file raises the interpreter's own error.
bool gather_natively(const Own& own, const Request& r, LineSink& sink)
{
    try {
        py::gil_scoped_release nogil;
        gather(r, sink);
    } catch (const NotUtf8Name&) {
        return false;
    } catch (const UndecodableFile& e) {
        raise_as_reader(own, e);
    }
    return true;
}

}  // namespace

bool native_gather(const Own& own, Kind kind, std::string_view product, py::handle dn, std::string_view d1,
                   std::string_view d2, LineSink& sink)
{
    Request r{kind, session_for(kind, dn), {}, std::string(d1), std::string(d2), std::string(product)};
    if (has_sessions(kind) && r.session == Session::Other) return true;
    std::optional<std::string> appdata = appdata_bytes(own);
    if (!appdata) return false;
    r.appdata = std::move(*appdata);
    return gather_natively(own, r, sink);
}

namespace {

// The native read, or nullopt when the call is not in the common form after all.
std::optional<py::object> native_read(const Own& own, Kind kind, py::handle num, std::string_view product,
                                      py::handle dn, std::string_view d1, std::string_view d2)
{
    ListSink sink;
    if (!native_gather(own, kind, product, dn, d1, d2, sink)) return std::nullopt;
    if (kind == Kind::Option) return regrouped(num, std::move(sink.list));
    return last_lines(num, std::move(sink.list));
}

// The body that getCandle and getCandle2 share, after their preambles.
py::object read_entry(const Call& c, const Own& own, py::object num, py::handle product, py::handle kind,
                      py::handle dn, py::handle d1, py::handle d2)
{
    std::optional<Kind> k = kind_of(kind);
    if (!k) return py::none();

    std::optional<std::string_view> p, first, last;
    if (PyLong_CheckExact(num.ptr()) && (p = exact_utf8(product)) && (first = exact_utf8(d1)) &&
        (last = exact_utf8(d2)) && reader_is_own(c, own, *k)) {
        if (std::optional<py::object> lines = native_read(own, *k, num, *p, dn, *first, *last)) return *lines;
    }
    return read_through_objects(c, std::move(num), product, dn, d1, d2, *k);
}

}  // namespace

py::object get_candle(const Call& c, const Own& own)
{
    auto [count, product, kind, dn] = c.args<4>();
    py::object num = lookup(c, "int")(count);
    if (compare(num, py::int_(1), Py_LT)) return py::list();
    py::object today = lookup(c, "datetime").attr("date").attr("today")();
    py::object first = steal(PyNumber_Subtract(today.ptr(), lookup(c, "datetime").attr("timedelta")(61, 0).ptr()));
    py::object d1 = lookup(c, "str")(first).attr("replace")("-", "");
    py::object d2 = lookup(c, "str")(today).attr("replace")("-", "");
    return read_entry(c, own, std::move(num), product, kind, dn, d1, d2);
}

py::object get_candle2(const Call& c, const Own& own)
{
    auto [d1, d2, product, kind, dn] = c.args<5>();
    return read_entry(c, own, py::int_(0), product, kind, dn, d1, d2);
}

}  // namespace qv::candle::py
