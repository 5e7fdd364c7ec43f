#include "text.hpp"

namespace qv::py {

std::string_view utf8(py::handle text)
{
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw py::error_already_set();
    return {data, static_cast<std::size_t>(size)};
}

py::str from_utf8(std::string_view bytes)
{
    PyObject* s = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

void print_line(py::handle text) { py::module_::import("builtins").attr("print")(text); }

}  // namespace qv::py
