// The process check, the UDP channel and the password digest as the modules
// call them from Python values.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace qv::py {

namespace py = pybind11;

// IsRunning: runs `command_line` (str), decodes its whole output as Big5
// (strict: UnicodeDecodeError) and tells whether it contains `word`. A non-zero
// exit status raises subprocess.CalledProcessError carrying it.
bool is_running(py::handle command_line, py::handle word);
bool is_running(const char* command_line, const char* word);

// The terminal's classes at construction: when the terminal does not run,
// print "Tessaro尚未開啟" and end the script with SystemExit(-1).
void exit_unless_terminal_runs();

// A CommandRequest on 127.0.0.1:port: `msg` (str) out, the reply text back.
// Each receive waits at most QUORVANINFO_COMMAND_TIMEOUT seconds.
py::str command_request(std::uint16_t port, py::handle msg, bool list_mode);

// One request datagram and its one reply datagram, waiting at most the
// seconds that `timeout_setting` holds (else `fallback`).
py::str udp_query(std::uint16_t port, py::handle request, const char* timeout_setting, double fallback);

// PasswordDigest of `password`; password.encode("utf-8") decides what is text,
// so a non-str fails as it would there.
py::str password_digest(py::handle password);

}  // namespace qv::py
