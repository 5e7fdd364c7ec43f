// Conversions between Python text and the cores' UTF-8 bytes, and printing.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <optional>
#include <string_view>

namespace qv::py {

namespace py = pybind11;

// The UTF-8 bytes of a str, valid while `text` lives. Like str.encode():
// UnicodeEncodeError for a lone surrogate. `text` must be a str.
std::string_view utf8(py::handle text);

// The UTF-8 bytes of `value` when its type is exactly str and it has them (a
// lone surrogate has none); nullopt otherwise, which sends the caller
// through Python objects.
std::optional<std::string_view> exact_utf8(py::handle value);

// A str from UTF-8 bytes (`errors` as bytes.decode takes it). With `ascii`
// the caller knows every byte is below 0x80, and the str is copied from them.
PyObject* new_str(std::string_view bytes, bool ascii = false, const char* errors = "strict");
inline py::str from_utf8(std::string_view bytes, bool ascii = false, const char* errors = "strict")
{
    PyObject* s = new_str(bytes, ascii, errors);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// sep.join([items...]): a non-str item is the interpreter's TypeError
// ("sequence item 2: expected str instance, int found").
py::str join(std::string_view sep, std::initializer_list<py::handle> items);

// A path's str from the file system's bytes (os.fsdecode), and the bytes
// of a str, bytes or path-like object (os.fsencode; its TypeError otherwise).
py::str fs_text(std::string_view bytes);
std::string fs_bytes(py::handle path);

// f(part) for each part of text.split(sep), in order, without the list of
// all parts first, so a long reply is not held twice while it is worked
// through. `text` and `sep` are str, `sep` not empty. Ctrl-C is looked for
// between parts.
template <class F>
void for_each_part(py::handle text, py::handle sep, F&& f)
{
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr()), width = PyUnicode_GET_LENGTH(sep.ptr());
    Py_ssize_t start = 0;
    for (std::size_t count = 1;; ++count) {
        Py_ssize_t at = PyUnicode_Find(text.ptr(), sep.ptr(), start, n, 1);
        if (at == -2) throw py::error_already_set();
        PyObject* part = PyUnicode_Substring(text.ptr(), start, at < 0 ? n : at);
        if (!part) throw py::error_already_set();
        f(py::reinterpret_steal<py::str>(part));
        if (at < 0) return;
        start = at + width;
        if (count % 1024 == 0 && PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

// print(text): the builtin print, so sys.stdout is looked up at the moment
// of use and redirection and capture work. A message of the module's own is
// given as its UTF-8 bytes.
void print_line(py::handle text);
void print_line(std::string_view text);

}  // namespace qv::py
