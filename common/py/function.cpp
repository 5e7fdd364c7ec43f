#include "function.hpp"

#include <algorithm>

#include "errors.hpp"

namespace qv::py {

namespace {

void drop_impl(PyObject* capsule)
{
    delete static_cast<Impl*>(PyCapsule_GetPointer(capsule, "qv.impl"));
}

PyObject* trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargs)
{
    auto* impl = static_cast<Impl*>(PyCapsule_GetPointer(self, "qv.impl"));
    if (!impl) return nullptr;
    try {
        Call call{args[0], args + 1, nargs - 1};
        py::object result = (*impl)(call);
        return result.release().ptr();
    } catch (...) {
        set_error_from_current();
        return nullptr;
    }
}

PyMethodDef g_trampoline_def = {"native", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&trampoline)),
                                METH_FASTCALL, nullptr};

}  // namespace

py::object make_function(py::handle globals, std::string_view name, const std::vector<std::string>& params,
                         Impl impl, py::tuple defaults, std::string_view qualname)
{
    auto* held = new Impl(std::move(impl));
    py::capsule capsule(static_cast<void*>(held), "qv.impl", &drop_impl);
    py::object native = py::reinterpret_steal<py::object>(PyCFunction_New(&g_trampoline_def, capsule.ptr()));
    if (!native) throw py::error_already_set();

    std::string list;
    for (std::size_t i = 0; i < params.size(); ++i) list += (i ? ", " : "") + params[i];
    std::string source = "def __qv_outer(__qv_impl, __qv_globals):\n    def " + std::string(name) + "(" + list +
                         "):\n        return __qv_impl(__qv_globals" + (params.empty() ? "" : ", ") + list +
                         ")\n    return " + std::string(name) + "\n";

    py::object builtins = py::module_::import("builtins");
    py::str modname = py::reinterpret_borrow<py::dict>(globals)["__name__"];
    py::object code = builtins.attr("compile")(source, "<" + modname.cast<std::string>() + ">", "exec");
    py::dict scratch;
    scratch["__builtins__"] = builtins;
    builtins.attr("exec")(code, scratch);
    py::object inner = scratch["__qv_outer"](native, globals);

    py::object function_type = py::module_::import("types").attr("FunctionType");
    py::object fn = function_type(inner.attr("__code__"), globals, py::str(std::string(name)),
                                  defaults.empty() ? py::object(py::none()) : py::object(defaults),
                                  inner.attr("__closure__"));
    fn.attr("__qualname__") = py::str(qualname.empty() ? std::string(name) : std::string(qualname));
    return fn;
}

py::object def_function(py::module_& m, const char* name, const std::vector<std::string>& params, Impl impl,
                        py::tuple defaults)
{
    py::object fn = make_function(m.attr("__dict__"), name, params, std::move(impl), std::move(defaults));
    m.attr(name) = fn;
    return fn;
}

py::object lookup(const Call& call, const char* name)
{
    py::str key(name);
    PyObject* found = PyDict_GetItemWithError(call.globals, key.ptr());
    if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        PyObject* builtins = PyEval_GetBuiltins();
        found = builtins ? PyDict_GetItemWithError(builtins, key.ptr()) : nullptr;
        if (!found) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
            throw py::error_already_set();
        }
    }
    return py::reinterpret_borrow<py::object>(found);
}

std::string mangle(std::string_view cls, std::string_view name)
{
    bool dunder_end = name.size() >= 2 && name.substr(name.size() - 2) == "__";
    if (name.substr(0, 2) != "__" || dunder_end) return std::string(name);
    auto stripped = cls.substr(std::min(cls.find_first_not_of('_'), cls.size()));
    if (stripped.empty()) return std::string(name);
    return "_" + std::string(stripped) + std::string(name);
}

ClassBuilder::ClassBuilder(py::module_& m, std::string name) : module_(m), name_(std::move(name))
{
    ns_["__module__"] = m.attr("__name__");
    ns_["__qualname__"] = py::str(name_);
}

ClassBuilder& ClassBuilder::method(const std::string& name, const std::vector<std::string>& params, Impl impl,
                                   py::tuple defaults)
{
    py::object fn = make_function(module_.attr("__dict__"), name, params, std::move(impl), std::move(defaults),
                                  name_ + "." + name);
    ns_[py::str(mangle(name_, name))] = fn;
    return *this;
}

py::object ClassBuilder::finish()
{
    py::object type = py::module_::import("builtins").attr("type");
    py::object cls = type(py::str(name_), py::make_tuple(py::module_::import("builtins").attr("object")), ns_);
    module_.attr(name_.c_str()) = cls;
    return cls;
}

}  // namespace qv::py
