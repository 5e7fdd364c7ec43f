// Late binding: a module's functions look their names up at the moment of
// use, so a native path may stand in for them only while those names still
// hold the objects the module had at import. The objects are captured once,
// in one table per module; one call tells whether a path's names are still
// the module's own.
//
// The table lives in the implementations of the module's functions, which
// the function objects own. A function or class is therefore held by a weak
// reference: held strongly, it would close a cycle through native code that
// the collector cannot see, and a module dropped from sys.modules would never
// be freed.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "function.hpp"

namespace qv::py {

namespace py = pybind11;

class OwnObjects {
public:
    // Captures `value` under `name`: a module-level name ("open", "np"), or
    // "parent.attr" for an attribute of an object captured before it.
    py::handle capture(std::string_view name, py::object value);

    // The object captured under `name` (a name never captured is a bug:
    // RuntimeError; a function or class that no longer exists is None).
    py::handle operator[](std::string_view name) const;

    // True while every name is still its captured object: a plain name as
    // the function sees it now (its module's namespace, then the builtins),
    // "parent.attr" as the captured parent's attribute. Never raises.
    bool still_own(const Call& call, std::initializer_list<std::string_view> names) const;

    // self.<name> (a private name given mangled), and in `own` whether it is
    // the captured function bound to `self`.
    py::object method(py::handle self, std::string_view name, bool& own) const;

private:
    struct Entry {
        std::string name;
        py::object key;     // the name as a str, or the attribute's for "parent.attr"
        py::object value;   // the object, or a weak reference to it
        bool weak = false;
        std::ptrdiff_t parent = -1;
        // The captured object, borrowed; null once a weakly held one is gone.
        PyObject* get() const noexcept;
    };
    const Entry& entry(std::string_view name) const;
    std::vector<Entry> entries_;
};

}  // namespace qv::py
