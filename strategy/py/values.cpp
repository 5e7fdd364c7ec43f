/*
 * Evaluates comparisons and additions through the Python C API and throws error_already_set when
 * one raises; exact_text gives equals a direct byte comparison for plain strings.
 */
#include "values.hpp"

#include "common/py/text.hpp"

namespace qv::strategy::py {

std::optional<std::string_view> exact_text(py::handle value)
{
    if (!PyUnicode_CheckExact(value.ptr())) return std::nullopt;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    // The view points into the UTF-8 cached inside the str, so it is valid as long as that object
    // lives.
    if (data) return std::string_view(data, static_cast<std::size_t>(size));
    // A lone surrogate cannot be encoded and yields nullopt; another error, such as MemoryError,
    // goes on to the caller.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    return std::nullopt;
}

bool equals(py::handle a, std::string_view literal)
{
    if (auto s = exact_text(a)) return *s == literal;
    py::str other = qv::py::from_utf8(literal);
    int result = PyObject_RichCompareBool(a.ptr(), other.ptr(), Py_EQ);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

bool is_negative(py::handle value)
{
    py::int_ zero(0);
    // A type with no order against int, such as str, raises TypeError here.
    int result = PyObject_RichCompareBool(value.ptr(), zero.ptr(), Py_LT);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

py::object add(py::handle a, py::handle b)
{
    PyObject* sum = PyNumber_Add(a.ptr(), b.ptr());
    if (!sum) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(sum);
}

}  // namespace qv::strategy::py
