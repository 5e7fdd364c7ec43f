#include "module.hpp"

#include "exceptions.hpp"

namespace qv::py {

int run_module_body(PyObject* module, ModuleBody body) noexcept
{
    try {
        install_interrupt_hook();
        register_error_translation();
        auto m = py::reinterpret_borrow<py::module_>(module);
        m.attr("__doc__") = py::none();
        py::str name = m.attr("__name__");
        py::tuple parts = name.attr("rpartition")(".");
        // "pkg.sub.mod" splits into "pkg.sub", "." and "mod". A name without a dot has an empty
        // separator, and __package__ is left alone.
        if (!py::str(parts[1]).cast<std::string>().empty()) m.attr("__package__") = parts[0];
        // As in a module of Python code: imports made by C code while one of the
        // module's functions runs look the builtins up in its globals.
        m.attr("__builtins__") = py::module_::import("builtins").attr("__dict__");
        body(m);
        return 0;
    } catch (...) {
        set_error_from_current();
        return -1;
    }
}

py::object import_module(py::module_& m, const char* name, const char* alias)
{
    py::object importer = py::module_::import("builtins").attr("__import__");
    py::object mod = importer(name, m.attr("__dict__"), py::none(), py::none(), 0);
    m.attr(alias ? alias : name) = mod;
    return mod;
}

py::object from_import(py::module_& m, const char* module, const char* name, const char* alias)
{
    py::object importer = py::module_::import("builtins").attr("__import__");
    // The non-empty name list makes __import__ return the module itself; for "a.b" it would
    // otherwise return a.
    py::object mod = importer(module, m.attr("__dict__"), py::none(), py::make_tuple(name), 0);
    if (!py::hasattr(mod, name)) {
        // A submodule the package has not imported yet, as the statement tries.
        try {
            py::module_::import((std::string(module) + "." + name).c_str());
        } catch (py::error_already_set& e) {
            // Only a module that is not found is passed over, and the lookup below then reports
            // it. An error of another kind from the submodule's own code goes through.
            if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        }
    }
    PyObject* found = PyObject_GetAttrString(mod.ptr(), name);
    if (!found) {
        // Only AttributeError means the name is missing; another error, say from a module-level
        // __getattr__, is kept.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        py::object file = py::getattr(mod, "__file__", py::str("unknown location"));
        std::string where = file.is_none() ? "unknown location" : py::str(file).cast<std::string>();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s' (%s)", name, module, where.c_str());
        throw py::error_already_set();
    }
    auto value = py::reinterpret_steal<py::object>(found);
    m.attr(alias ? alias : name) = value;
    return value;
}

}  // namespace qv::py
