// Python operations as the interpreter evaluates them: each one calls the
// protocol a statement of Python code would, and a failure is the
// interpreter's own exception, rethrown as py::error_already_set.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace qv::py {

namespace py = pybind11;

// A new reference from the C API; a null one rethrows the pending error.
inline py::object steal(PyObject* o)
{
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// raise type(message)
[[noreturn]] inline void raise_error(PyObject* type, const char* message)
{
    PyErr_SetString(type, message);
    throw py::error_already_set();
}

// Ctrl-C (or another signal handler's error) pending: raise it now.
inline void check_signals()
{
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// a + b, a * b
inline py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
inline py::object mul(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }

// o[key], o[i]
inline py::object item(py::handle o, py::handle key) { return steal(PyObject_GetItem(o.ptr(), key.ptr())); }
inline py::object item(py::handle o, Py_ssize_t i) { return item(o, py::int_(i)); }

// o[i] = value
inline void set_item(py::handle o, Py_ssize_t i, py::handle value)
{
    py::object key = py::int_(i);
    if (PyObject_SetItem(o.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// o[a:b]
inline py::object slice(py::handle o, py::handle a, py::handle b)
{
    py::object s = steal(PySlice_New(a.ptr(), b.ptr(), nullptr));
    return steal(PyObject_GetItem(o.ptr(), s.ptr()));
}
inline py::object slice(py::handle o, Py_ssize_t a, Py_ssize_t b) { return slice(o, py::int_(a), py::int_(b)); }

// bool(o), as `if o:` tests it
inline bool truth(py::handle o)
{
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// `a <op> b` as `if` tests it (op: Py_EQ, Py_LT, ...)
inline bool compare(py::handle a, py::handle b, int op)
{
    return truth(steal(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}

// `a == "text"`
inline bool equals(py::handle a, const char* text) { return compare(a, py::str(text), Py_EQ); }

// `x in container`
inline bool contains(py::handle container, py::handle x)
{
    int found = PySequence_Contains(container.ptr(), x.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// list += items
inline void extend(py::handle list, py::handle items) { steal(PySequence_InPlaceConcat(list.ptr(), items.ptr())); }

// `a, b = value`
std::pair<py::object, py::object> unpack2(py::handle value);

}  // namespace qv::py
