#include "own.hpp"

namespace qv::py {

PyObject* OwnObjects::Entry::get() const noexcept
{
    if (!weak) return value.ptr();
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* object = nullptr;
    if (PyWeakref_GetRef(value.ptr(), &object) <= 0) {
        PyErr_Clear();
        return nullptr;
    }
    Py_DECREF(object);  // whatever keeps it alive still holds it
    return object;
#else
    PyObject* object = PyWeakref_GET_OBJECT(value.ptr());
    return object == Py_None ? nullptr : object;
#endif
}

py::handle OwnObjects::capture(std::string_view name, py::object value)
{
    Entry e{std::string(name), {}, std::move(value)};
    std::size_t dot = name.find('.');
    if (dot == std::string_view::npos) {
        e.key = py::str(e.name);
    } else {
        const Entry& parent = entry(name.substr(0, dot));
        e.parent = &parent - entries_.data();
        e.key = py::str(std::string(name.substr(dot + 1)));
    }
    // Functions and classes may own the implementations that hold this table.
    if (PyFunction_Check(e.value.ptr()) || PyType_Check(e.value.ptr())) {
        e.value = py::reinterpret_steal<py::object>(PyWeakref_NewRef(e.value.ptr(), nullptr));
        if (!e.value) throw py::error_already_set();
        e.weak = true;
    }
    entries_.push_back(std::move(e));
    return entries_.back().get();
}

const OwnObjects::Entry& OwnObjects::entry(std::string_view name) const
{
    for (const Entry& e : entries_)
        if (e.name == name) return e;
    throw std::runtime_error("no own object captured as " + std::string(name));
}

py::handle OwnObjects::operator[](std::string_view name) const
{
    PyObject* object = entry(name).get();
    return object ? object : Py_None;
}

bool OwnObjects::still_own(const Call& call, std::initializer_list<std::string_view> names) const
{
    for (std::string_view name : names) {
        const Entry& e = entry(name);
        PyObject* own = e.get();
        if (!own) return false;  // gone, so no name can hold it
        PyObject* found;
        if (e.parent >= 0) {
            PyObject* parent = entries_[static_cast<std::size_t>(e.parent)].get();
            if (!parent) return false;
            found = PyObject_GetAttr(parent, e.key.ptr());
            Py_XDECREF(found);  // only its identity is compared
        } else {
            found = PyDict_GetItemWithError(call.globals, e.key.ptr());
            if (!found && !PyErr_Occurred()) {
                PyObject* builtins = PyEval_GetBuiltins();
                found = builtins ? PyDict_GetItemWithError(builtins, e.key.ptr()) : nullptr;
            }
        }
        if (found != own) {
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

py::object OwnObjects::method(py::handle self, std::string_view name, bool& own) const
{
    const Entry& e = entry(name);
    py::object bound = py::getattr(self, e.key);
    own = PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == e.get();
    return bound;
}

}  // namespace qv::py
