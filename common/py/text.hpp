// Conversions between Python text and the cores' UTF-8 bytes, and printing.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace qv::py {

namespace py = pybind11;

// The UTF-8 bytes of a str, valid while `text` lives. Like str.encode():
// UnicodeEncodeError for a lone surrogate. `text` must be a str.
std::string_view utf8(py::handle text);

// A str from bytes the core has already checked as UTF-8.
py::str from_utf8(std::string_view bytes);

// print(text): the builtin print, so sys.stdout is looked up at the moment
// of use and redirection and capture work.
void print_line(py::handle text);

}  // namespace qv::py
