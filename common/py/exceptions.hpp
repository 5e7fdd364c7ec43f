// Turning C++ failures into the exceptions a Python implementation raises.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

namespace qv::py {

namespace py = pybind11;

// Sets the Python error for the exception being handled (call inside catch):
// qv::Error by its kind, qv::OsError as OSError(errno, strerror[, filename]),
// qv::DecodeError as the interpreter codec's own UnicodeDecodeError,
// qv::ProcessError as subprocess.CalledProcessError, pybind11's as pybind11 does.
void set_error_from_current() noexcept;

// Runs f() and turns any C++ failure into a pending Python error rethrown as
// py::error_already_set, so a binding can let it pass through pybind11.
template <class F>
decltype(auto) guarded(F&& f)
{
    try {
        return f();
    } catch (py::error_already_set&) {
        throw;
    } catch (...) {
        set_error_from_current();
        throw py::error_already_set();
    }
}

// Makes the translation above pybind11's for the module's own types and
// methods (the module set-up calls it; only the first call registers it), so
// an error escaping there is raised as it is from the module's functions.
void register_error_translation();

namespace detail {
// attempt's catch block: the failure being handled as the exception object it
// raises in Python, taken off the error state; anything that is not an
// Exception is rethrown as it is.
py::object caught_exception();
}  // namespace detail

// Runs f() under a guard that catches Exception only, as `except Exception:`
// does: the exception object f raised (taken off the error state), or nullopt
// when f returned. KeyboardInterrupt, SystemExit and the like pass on.
template <class F>
std::optional<py::object> attempt(F&& f)
{
    try {
        f();
        return std::nullopt;
    } catch (...) {
        return detail::caught_exception();
    }
}

// Raises SystemExit(code) (after the caller printed its message).
[[noreturn]] void raise_system_exit(py::handle code);

// Installs the interrupt hook of the cores: a blocking wait polls it, it runs
// the interpreter's signal handlers and throws when one raised (Ctrl-C).
void install_interrupt_hook();

}  // namespace qv::py
