/*
 * Unpacks exactly two values through the iterator protocol, with the interpreter's own error
 * messages.
 */
#include "operations.hpp"

namespace qv::py {

std::pair<py::object, py::object> unpack2(py::handle value)
{
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        // The message is replaced only for a type with no way to iterate; a TypeError raised
        // inside an __iter__ keeps its own text.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(value.ptr())->tp_iter &&
            !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::object got[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* x = PyIter_Next(it);
        if (!x) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw py::error_already_set();
        }
        got[i] = py::reinterpret_steal<py::object>(x);
    }
    // A third step is needed to know that the iterator is exhausted. Null means either the end or
    // an error, hence the test that follows.
    if (PyObject* extra = PyIter_Next(it)) {
        Py_DECREF(extra);
        raise_error(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {std::move(got[0]), std::move(got[1])};
}

}  // namespace qv::py
