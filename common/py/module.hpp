// Entry point of a package module. PYBIND11_MODULE would turn a failing body
// into ImportError("initialization failed"); here the body's own exception
// (a missing numpy, say) is what the import raises.
#pragma once

#include <pybind11/pybind11.h>

namespace qv::py {

namespace py = pybind11;

using ModuleBody = void (*)(py::module_& m);

// Exec slot: sets __doc__ to None, __package__ from the dotted name and
// __builtins__ as a module of Python code has it, then
// runs the body; any failure is left as the pending exception of the import.
int run_module_body(PyObject* module, ModuleBody body) noexcept;

// `import name` (or `import name as alias`): builtins.__import__, as the
// import statement does it, bound in the module as soon as it succeeds.
py::object import_module(py::module_& m, const char* name, const char* alias = nullptr);

// `from module import name` (or `... as alias`): the import statement's way,
// a missing name being ImportError("cannot import name ..."); bound in the
// module as soon as it succeeds.
py::object from_import(py::module_& m, const char* module, const char* name, const char* alias = nullptr);

}  // namespace qv::py

#if PY_VERSION_HEX >= 0x030C0000
#define QV_MODULE_EXTRA_SLOTS {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define QV_MODULE_EXTRA_SLOTS
#endif

// QV_MODULE(candle, m) { ...body... }  defines PyInit_candle (multi-phase init).
#define QV_MODULE(name, m)                                                                             \
    static void qv_module_body_##name(::pybind11::module_& m);                                         \
    static int qv_module_exec_##name(PyObject* mod)                                                    \
    {                                                                                                  \
        return ::qv::py::run_module_body(mod, &qv_module_body_##name);                                 \
    }                                                                                                  \
    static PyModuleDef_Slot qv_module_slots_##name[] = {                                              \
        {Py_mod_exec, reinterpret_cast<void*>(&qv_module_exec_##name)}, QV_MODULE_EXTRA_SLOTS{0, nullptr}}; \
    static PyModuleDef qv_module_def_##name = {                                                        \
        PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, qv_module_slots_##name, nullptr, nullptr, nullptr}; \
    PyMODINIT_FUNC PyInit_##name() { return PyModuleDef_Init(&qv_module_def_##name); }                 \
    static void qv_module_body_##name(::pybind11::module_& m)
