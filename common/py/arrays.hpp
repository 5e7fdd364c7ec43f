// numpy arrays written straight through their buffer: what np.array makes of
// a list of floats, without a float object per element.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

namespace qv::py {

namespace py = pybind11;

// np.empty(n) (float64) filled with value_at(0) ... value_at(n - 1).
template <class ValueAt>
py::object float64_array(py::handle np_empty, std::size_t n, ValueAt&& value_at)
{
    py::object array = np_empty(n);
    Py_buffer view;
    if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0)
        throw py::error_already_set();
    double* out = static_cast<double*>(view.buf);
    for (std::size_t i = 0; i < n; ++i) out[i] = value_at(i);
    PyBuffer_Release(&view);
    return array;
}

}  // namespace qv::py
