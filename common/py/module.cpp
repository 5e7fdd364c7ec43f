#include "module.hpp"

#include "errors.hpp"

namespace qv::py {

int run_module_body(PyObject* module, ModuleBody body) noexcept
{
    try {
        install_interrupt_hook();
        auto m = py::reinterpret_borrow<py::module_>(module);
        m.attr("__doc__") = py::none();
        py::str name = m.attr("__name__");
        py::tuple parts = name.attr("rpartition")(".");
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

py::object import_from(py::module_& m, const char* package, const char* name)
{
    py::object importer = py::module_::import("builtins").attr("__import__");
    py::object pkg = importer(package, m.attr("__dict__"), py::none(), py::make_tuple(name), 0);
    PyObject* found = PyObject_GetAttrString(pkg.ptr(), name);
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        // As the statement does: a submodule that is loaded but not yet an attribute.
        std::string full = std::string(package) + "." + name;
        PyObject* modules = PyImport_GetModuleDict();
        found = PyDict_GetItemString(modules, full.c_str());
        Py_XINCREF(found);
        if (!found) {
            py::object file = py::getattr(pkg, "__file__", py::none());
            std::string where = file.is_none() ? "unknown location" : py::str(file).cast<std::string>();
            py::object err = py::module_::import("builtins").attr("ImportError")(
                "cannot import name '" + std::string(name) + "' from '" + package + "' (" + where + ")",
                py::arg("name") = package, py::arg("path") = file);
            PyErr_SetObject(PyExc_ImportError, err.ptr());
            throw py::error_already_set();
        }
    }
    auto mod = py::reinterpret_steal<py::object>(found);
    m.attr(name) = mod;
    return mod;
}

}  // namespace qv::py
