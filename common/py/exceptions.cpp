#include "exceptions.hpp"

#include <cerrno>

#include "../errors.hpp"
#include "../interrupt.hpp"

namespace qv::py {

namespace {

PyObject* kind_type(ErrorKind kind)
{
    switch (kind) {
    case ErrorKind::Value: return PyExc_ValueError;
    case ErrorKind::Type: return PyExc_TypeError;
    case ErrorKind::Key: return PyExc_KeyError;
    case ErrorKind::Index: return PyExc_IndexError;
    case ErrorKind::Name: return PyExc_NameError;
    case ErrorKind::UnboundLocal: return PyExc_UnboundLocalError;
    case ErrorKind::NotImplemented: return PyExc_NotImplementedError;
    case ErrorKind::Timeout: return PyExc_TimeoutError;
    case ErrorKind::Runtime: return PyExc_RuntimeError;
    }
    return PyExc_RuntimeError;
}

void set_os_error(const OsError& e)
{
    if (!e.message.empty()) {
        PyObject* args = Py_BuildValue("(is)", e.code, e.message.c_str());
        if (!args) return;
        PyErr_SetObject(PyExc_OSError, args);
        Py_DECREF(args);
        return;
    }
    PyObject* filename = nullptr;
    if (e.has_filename) {
        filename = PyUnicode_DecodeFSDefaultAndSize(e.filename.data(), static_cast<Py_ssize_t>(e.filename.size()));
        if (!filename) return;
    }
    errno = e.code;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename);
    Py_XDECREF(filename);
}

void set_decode_error(const DecodeError& e)
{
    PyObject* ok = PyUnicode_Decode(e.data.data(), static_cast<Py_ssize_t>(e.data.size()), e.encoding.c_str(),
                                    "strict");
    if (ok) {
        // Only reached if a core refused text the interpreter accepts.
        Py_DECREF(ok);
        PyErr_Format(PyExc_SystemError, "text refused as invalid %s that the codec accepts", e.encoding.c_str());
    }
}

void set_process_error(const ProcessError& e)
{
    try {
        auto subprocess = py::module_::import("subprocess");
        py::object err = subprocess.attr("CalledProcessError")(
            e.status, py::str(e.command), py::arg("output") = py::bytes(e.output));
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
    } catch (py::error_already_set& pe) {
        pe.restore();
    }
}

void interrupt_hook()
{
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

}  // namespace

void set_error_from_current() noexcept
{
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (const Error& e) {
        if (e.kind == ErrorKind::Key) {
            PyObject* key = PyUnicode_FromString(e.what());
            if (key) {
                PyErr_SetObject(PyExc_KeyError, key);
                Py_DECREF(key);
            }
        } else {
            PyErr_SetString(kind_type(e.kind), e.what());
        }
    } catch (const OsError& e) {
        set_os_error(e);
    } catch (const DecodeError& e) {
        set_decode_error(e);
    } catch (const ProcessError& e) {
        set_process_error(e);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

void register_error_translation()
{
    // pybind11 keeps its local translators for the life of the module file,
    // which an import after a drop from sys.modules reuses: add ours once.
    static bool registered = false;
    if (registered) return;
    registered = true;
    py::register_local_exception_translator([](std::exception_ptr error) {
        if (!error) return;
        try {
            std::rethrow_exception(error);
        } catch (const Error&) {
            set_error_from_current();
        } catch (const OsError&) {
            set_error_from_current();
        } catch (const DecodeError&) {
            set_error_from_current();
        } catch (const ProcessError&) {
            set_error_from_current();
        }
    });
}

py::object detail::caught_exception()
{
    set_error_from_current();
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    py::error_already_set caught;
    return caught.value();
}

void raise_system_exit(py::handle code)
{
    PyErr_SetObject(PyExc_SystemExit, code.ptr());
    throw py::error_already_set();
}

void install_interrupt_hook() { set_interrupt_hook(&interrupt_hook); }

}  // namespace qv::py
