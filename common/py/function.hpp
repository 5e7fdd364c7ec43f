// Module functions and classes as real Python objects. pybind11's functions
// are builtins: they carry a generated docstring, no __qualname__ of their own
// and no Python argument semantics. Here each public function is a plain
// Python function (positional-or-keyword parameters, defaults, the
// interpreter's own TypeError for a missing argument) whose only statement
// hands its arguments to the native implementation.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv::py {

namespace py = pybind11;

// What the native implementation receives: the module namespace the function
// was defined in, and its arguments in parameter order (defaults filled in).
// A body names them at its top, one name per parameter:
//     auto [self, broker, orderid] = c.args<3>();
struct Call {
    PyObject* globals;
    PyObject* const* argv;
    Py_ssize_t argc;

    // All N arguments. A count other than the function's is a mistake of the
    // binding, reported as RuntimeError before any argument is read.
    template <std::size_t N>
    std::array<py::handle, N> args() const
    {
        if (argc != static_cast<Py_ssize_t>(N))
            throw std::logic_error("binding reads " + std::to_string(N) + " arguments of a function that takes " +
                                   std::to_string(argc));
        std::array<py::handle, N> named;
        for (std::size_t i = 0; i < N; ++i) named[i] = argv[i];
        return named;
    }

    // All arguments in parameter order, for a body shared by functions whose
    // parameters come from a table; a body of one signature names them.
    std::span<PyObject* const> all() const { return {argv, static_cast<std::size_t>(argc)}; }
};

using Impl = std::function<py::object(const Call&)>;

// A Python function `name(params...)` whose __globals__ is `globals` and whose
// __module__ is globals["__name__"]; `defaults` apply to the last parameters.
py::object make_function(py::handle globals, std::string_view name, const std::vector<std::string>& params,
                         Impl impl, py::tuple defaults = py::tuple(), std::string_view qualname = {});

// make_function bound in the module under its name.
py::object def_function(py::module_& m, const char* name, const std::vector<std::string>& params, Impl impl,
                        py::tuple defaults = py::tuple());

// A generator function `name(params...)` bound in the module: calling it runs
// nothing; the first next() runs `impl`, which returns a step callable, and
// each item is then what the step returns, until it returns generator_end().
// `defaults` apply to the last parameters.
py::object def_generator(py::module_& m, const char* name, const std::vector<std::string>& params, Impl impl,
                         py::tuple defaults = py::tuple());
py::handle generator_end();

// A module-level name as the function sees it now: the module namespace first,
// then the builtins; NameError("name 'x' is not defined") otherwise.
py::object lookup(const Call& call, const char* name);

// `global name; name = value` in the function's module.
void assign(const Call& call, const char* name, py::handle value);

// A Python class `name(object)` defined in the module, methods in order.
// Private method names ("__SendMsg") are stored mangled, as a class statement
// stores them ("_TSRCommand__SendMsg").
class ClassBuilder {
public:
    ClassBuilder(py::module_& m, std::string name);
    ClassBuilder& method(const std::string& name, const std::vector<std::string>& params, Impl impl,
                         py::tuple defaults = py::tuple());
    py::object finish();

private:
    py::module_ module_;
    std::string name_;
    py::dict ns_;
};

// The key under which a class statement stores `name` in class `cls`.
std::string mangle(std::string_view cls, std::string_view name);

}  // namespace qv::py
