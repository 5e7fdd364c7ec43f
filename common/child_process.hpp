// A program run as a child process, without a shell, its standard output
// captured; the wait is bounded and Ctrl-C ends it.
#pragma once

#include <exception>
#include <string>
#include <vector>

namespace qv {

struct ChildResult {
    int status = 0;      // the exit status, or minus the signal that ended the child
    std::string output;  // its whole standard output
};

// The child outlived its time: it has been killed and reaped.
struct ChildTimeout : std::exception {
    std::string output;  // what it wrote before
    explicit ChildTimeout(std::string out) : output(std::move(out)) {}
    const char* what() const noexcept override { return "child process timed out"; }
};

// Starts argv[0] (searched in PATH when it has no "/") with `argv`, standard
// input and error inherited, and waits at most `timeout` seconds for it to
// end. A program that cannot be started is qv::OsError(errno, argv[0]).
// Polls check_interrupt(); a throw from it kills and reaps the child first.
ChildResult run_program(const std::vector<std::string>& argv, double timeout);

}  // namespace qv
