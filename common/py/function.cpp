#include "function.hpp"

#include <algorithm>

#include "exceptions.hpp"

namespace qv::py {

namespace {

// What the native callable behind a function holds: the implementation and
// how many arguments the function hands it.
struct Native {
    Impl impl;
    // Parameter count without the namespace; the trampoline therefore expects argc + 1 values.
    Py_ssize_t argc;
};

// Capsule destructor: the builtin keeps the capsule as its self, so the implementation lives until
// the last function or closure using it is gone.
void drop_impl(PyObject* capsule)
{
    delete static_cast<Native*>(PyCapsule_GetPointer(capsule, "qv.impl"));
}

// Called by the function's one statement with its namespace and arguments;
// a script can reach it through the function's closure and call it with
// anything, so the call's shape is checked before any argument is read.
PyObject* trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargs)
{
    auto* native = static_cast<Native*>(PyCapsule_GetPointer(self, "qv.impl"));
    if (!native) return nullptr;
    // The namespace counts as an argument: a function of two parameters needs nargs == 3.
    if (nargs != native->argc + 1) {
        PyErr_Format(PyExc_TypeError, "native() takes exactly %zd arguments (%zd given)", native->argc + 1, nargs);
        return nullptr;
    }
    // lookup and assign use the dict API on this value without testing it again.
    if (!PyDict_Check(args[0])) {
        PyErr_Format(PyExc_TypeError, "native() argument 1 must be dict, not %.200s", Py_TYPE(args[0])->tp_name);
        return nullptr;
    }
    try {
        // argv points into the caller's argument array just past the namespace. These are borrowed
        // references, good only during the call, so an implementation that keeps an argument must
        // take its own reference.
        Call call{args[0], args + 1, nargs - 1};
        py::object result = native->impl(call);
        return result.release().ptr();
    } catch (...) {
        // A C++ exception must not unwind into the interpreter's C frames, so all end here as a
        // pending error and a null result.
        set_error_from_current();
        return nullptr;
    }
}

// PyCFunction_New keeps a pointer to this definition, so it has to be static. METH_FASTCALL tells
// the interpreter the real signature that the casts hide.
PyMethodDef g_trampoline_def = {"native", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&trampoline)),
                                METH_FASTCALL, nullptr};

}  // namespace

namespace {

// `def name(params): return impl(globals, params)`, or for a generator
// `yield from iter(impl(globals, params), end)`, compiled once per function.
py::object build_function(py::handle globals, std::string_view name, const std::vector<std::string>& params,
                          Impl impl, py::tuple defaults, std::string_view qualname, bool generator)
{
    auto* held = new Native{std::move(impl), static_cast<Py_ssize_t>(params.size())};
    py::capsule capsule(static_cast<void*>(held), "qv.impl", &drop_impl);
    py::object native = py::reinterpret_steal<py::object>(PyCFunction_New(&g_trampoline_def, capsule.ptr()));
    if (!native) throw py::error_already_set();

    std::string list;
    // Parameter names are pasted into source text, so they must be plain identifiers. For a and b
    // the call reads `__qv_impl(__qv_globals, a, b)`.
    for (std::size_t i = 0; i < params.size(); ++i) list += (i ? ", " : "") + params[i];
    std::string call = "__qv_impl(__qv_globals" + std::string(params.empty() ? "" : ", ") + list + ")";
    std::string body = generator ? "yield from __qv_iter(" + call + ", __qv_end)" : "return " + call;
    // The outer function turns the four helpers into closure variables, so the module's namespace
    // gains no extra names.
    std::string source = "def __qv_outer(__qv_impl, __qv_globals, __qv_iter, __qv_end):\n    def " +
                         std::string(name) + "(" + list + "):\n        " + body + "\n    return " +
                         std::string(name) + "\n";

    py::object builtins = py::module_::import("builtins");
    py::str modname = py::reinterpret_borrow<py::dict>(globals)["__name__"];
    py::object code = builtins.attr("compile")(source, "<" + modname.cast<std::string>() + ">", "exec");
    // Running the source in a throwaway dict keeps __qv_outer out of the module.
    py::dict scratch;
    scratch["__builtins__"] = builtins;
    builtins.attr("exec")(code, scratch);
    py::object inner = scratch["__qv_outer"](native, globals, builtins.attr("iter"), generator_end());

    // The inner function has the scratch dict as its globals, so a second function is made from
    // its code and closure with the module's namespace instead.
    py::object function_type = py::module_::import("types").attr("FunctionType");
    py::object fn = function_type(inner.attr("__code__"), globals, py::str(std::string(name)),
                                  defaults.empty() ? py::object(py::none()) : py::object(defaults),
                                  inner.attr("__closure__"));
    // Set by hand so that a method reads Class.name and the enclosing __qv_outer never shows.
    fn.attr("__qualname__") = py::str(qualname.empty() ? std::string(name) : std::string(qualname));
    return fn;
}

}  // namespace

// One object() made on the first call and never released, so every generator compares its steps
// with the same sentinel. The handle is borrowed.
py::handle generator_end()
{
    static PyObject* end = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    return end;
}

py::object make_function(py::handle globals, std::string_view name, const std::vector<std::string>& params,
                         Impl impl, py::tuple defaults, std::string_view qualname)
{
    return build_function(globals, name, params, std::move(impl), std::move(defaults), qualname, false);
}

py::object def_generator(py::module_& m, const char* name, const std::vector<std::string>& params, Impl impl,
                         py::tuple defaults)
{
    py::object fn = build_function(m.attr("__dict__"), name, params, std::move(impl), std::move(defaults), {}, true);
    m.attr(name) = fn;
    return fn;
}

py::object def_function(py::module_& m, const char* name, const std::vector<std::string>& params, Impl impl,
                        py::tuple defaults)
{
    py::object fn = make_function(m.attr("__dict__"), name, params, std::move(impl), std::move(defaults));
    m.attr(name) = fn;
    return fn;
}

// PyDict_GetItemWithError returns null both for a missing key and for a failed lookup; the
// PyErr_Occurred tests keep a real error from turning into a NameError.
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
    // The dict lends its reference; taking one here keeps the value alive if the name is rebound
    // later.
    return py::reinterpret_borrow<py::object>(found);
}

void assign(const Call& call, const char* name, py::handle value)
{
    if (PyDict_SetItemString(call.globals, name, value.ptr()) != 0) throw py::error_already_set();
}

std::string mangle(std::string_view cls, std::string_view name)
{
    bool dunder_end = name.size() >= 2 && name.substr(name.size() - 2) == "__";
    if (name.substr(0, 2) != "__" || dunder_end) return std::string(name);
    // For a name made only of underscores find_first_not_of gives npos, which substr would reject;
    // the clamp yields an empty string and the name stays unmangled. Class "_Foo" and "__bar" give
    // "_Foo__bar", while "__init__" returned above.
    auto stripped = cls.substr(std::min(cls.find_first_not_of('_'), cls.size()));
    if (stripped.empty()) return std::string(name);
    return "_" + std::string(stripped) + std::string(name);
}

ClassBuilder::ClassBuilder(py::module_& m, std::string name) : module_(m), name_(std::move(name))
{
    // Without this key type() would take __module__ from the calling frame.
    ns_["__module__"] = m.attr("__name__");
    ns_["__qualname__"] = py::str(name_);
}

ClassBuilder& ClassBuilder::method(const std::string& name, const std::vector<std::string>& params, Impl impl,
                                   py::tuple defaults)
{
    py::object fn = make_function(module_.attr("__dict__"), name, params, std::move(impl), std::move(defaults),
                                  name_ + "." + name);
    // Only the key is mangled; the function's own __name__ and __qualname__ keep the written name.
    ns_[py::str(mangle(name_, name))] = fn;
    return *this;
}

// type() copies the namespace, so a method added after this call does not reach the class.
py::object ClassBuilder::finish()
{
    py::object type = py::module_::import("builtins").attr("type");
    py::object cls = type(py::str(name_), py::make_tuple(py::module_::import("builtins").attr("object")), ns_);
    module_.attr(name_.c_str()) = cls;
    return cls;
}

}  // namespace qv::py
