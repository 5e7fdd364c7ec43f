// The command lines the package runs to learn whether the terminal or the
// practice program runs ("tasklist ..." and "tasklist | findstr WORD"). This
// machine has no Windows shell, so they are answered here from /proc with the
// output, and exit status those programs give; process names are the kernel's
// (/proc/PID/comm), never command lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct ShellResult {
    int status = 0;
    std::string output;  // standard output, CRLF line ends, raw name bytes
};

// Runs `command_line` as the command shell would: "tasklist" with the options
// /FI "IMAGENAME eq|ne NAME" and /SVC, optionally piped into "findstr WORD...".
// Anything else fails as an unknown command does (status 9009).
ShellResult run_command_line(std::string_view command_line);

struct ProcessInfo {
    long pid = 0;
    std::string name;
    long rss_kb = 0;
};

// Live processes (zombies excluded), by pid.
std::vector<ProcessInfo> list_processes();

}  // namespace qv
