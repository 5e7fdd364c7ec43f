#include "str.hpp"

#include <cstring>

namespace qv::py {

std::string_view utf8(py::handle text)
{
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw py::error_already_set();
    return {data, static_cast<std::size_t>(size)};
}

std::optional<std::string_view> exact_utf8(py::handle value)
{
    if (!PyUnicode_CheckExact(value.ptr())) return std::nullopt;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (data) return std::string_view(data, static_cast<std::size_t>(size));
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    return std::nullopt;
}

PyObject* new_str(std::string_view bytes, bool ascii, const char* errors)
{
    if (!ascii) return PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), errors);
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(bytes.size()), 127);
    if (s && !bytes.empty()) std::memcpy(PyUnicode_1BYTE_DATA(s), bytes.data(), bytes.size());
    return s;
}

py::str join(std::string_view sep, std::initializer_list<py::handle> items)
{
    py::list list(items.size());
    std::size_t i = 0;
    for (auto item : items) list[i++] = item;
    PyObject* joined = PyUnicode_Join(from_utf8(sep).ptr(), list.ptr());
    if (!joined) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(joined);
}

py::str fs_text(std::string_view bytes)
{
    PyObject* s = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

std::string fs_bytes(py::handle path)
{
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &encoded)) throw py::error_already_set();
    auto held = py::reinterpret_steal<py::bytes>(encoded);
    return std::string(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
}

void print_line(py::handle text) { py::module_::import("builtins").attr("print")(text); }

void print_line(std::string_view text) { print_line(from_utf8(text)); }

}  // namespace qv::py
