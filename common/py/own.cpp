/*
 * Holds Python objects recorded once and later tells, by pointer identity, whether names still
 * lead to them. Capturing fills the table, a parent before its attributes; the checks then find
 * entries by a linear search on the full name and compare what Python finds now with the stored
 * value.
 */
#include "own.hpp"

namespace qv::py {

py::handle OwnObjects::capture(std::string_view name, py::object value)
{
    Entry e{std::string(name), {}, std::move(value)};
    std::size_t dot = name.find('.');
    if (dot == std::string_view::npos) {
        e.key = py::str(e.name);
    } else {
        const Entry& parent = entry(name.substr(0, dot));
        // An index is kept, not a pointer, because push_back may move the entries. With "np" at
        // index 0, "np.array" gets parent 0 and key "array".
        e.parent = &parent - entries_.data();
        e.key = py::str(std::string(name.substr(dot + 1)));
    }
    entries_.push_back(std::move(e));
    return entries_.back().value;
}

const OwnObjects::Entry& OwnObjects::entry(std::string_view name) const
{
    for (const Entry& e : entries_)
        if (e.name == name) return e;
    throw std::runtime_error("no own object captured as " + std::string(name));
}

py::handle OwnObjects::operator[](std::string_view name) const { return entry(name).value; }

bool OwnObjects::still_own(const Call& call, std::initializer_list<std::string_view> names) const
{
    for (std::string_view name : names) {
        const Entry& e = entry(name);
        PyObject* found;
        if (e.parent >= 0) {
            found = PyObject_GetAttr(entries_[static_cast<std::size_t>(e.parent)].value.ptr(), e.key.ptr());
            Py_XDECREF(found);  // only its identity is compared
        } else {
            // This lookup gives a borrowed reference, so nothing is released here. The builtins
            // are tried only when the name is absent, not when the lookup failed.
            found = PyDict_GetItemWithError(call.globals, e.key.ptr());
            if (!found && !PyErr_Occurred()) {
                PyObject* builtins = PyEval_GetBuiltins();
                found = builtins ? PyDict_GetItemWithError(builtins, e.key.ptr()) : nullptr;
            }
        }
        // A failed lookup leaves null, which differs from the captured object and so counts as
        // replaced; its pending error is cleared because the answer is a plain false.
        if (found != e.value.ptr()) {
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
    own = PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == e.value.ptr();
    return bound;
}

}  // namespace qv::py
