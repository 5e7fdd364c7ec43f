// numpy arrays written straight through their buffer: what np.array makes of
// a list of floats, without a float object per element.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

namespace qv::py {

namespace py = pybind11;

// The writable contiguous buffer of a new array, held while this lives.
class ArrayBuffer {
public:
    explicit ArrayBuffer(py::handle array)
    {
        if (PyObject_GetBuffer(array.ptr(), &view_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0)
            throw py::error_already_set();
    }
    ~ArrayBuffer() { PyBuffer_Release(&view_); }
    ArrayBuffer(const ArrayBuffer&) = delete;
    ArrayBuffer& operator=(const ArrayBuffer&) = delete;
    template <class T>
    T* data() const
    {
        return static_cast<T*>(view_.buf);
    }

private:
    Py_buffer view_;
};

// np.empty(n) (float64) filled with value_at(0) ... value_at(n - 1).
template <class ValueAt>
py::object float64_array(py::handle np_empty, std::size_t n, ValueAt&& value_at)
{
    py::object array = np_empty(n);
    ArrayBuffer buffer(array);
    double* out = buffer.data<double>();
    for (std::size_t i = 0; i < n; ++i) out[i] = value_at(i);
    return array;
}

}  // namespace qv::py
