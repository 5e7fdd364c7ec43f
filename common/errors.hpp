// Errors of the C++ cores. They carry what the bindings need to raise the
// exception a Python implementation would raise; no Python headers here.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace qv {

// Built-in exception classes the cores raise by name.
enum class ErrorKind {
    Value,
    Type,
    Key,
    Index,
    Name,
    UnboundLocal,
    NotImplemented,
    Timeout,
    Runtime,
};

struct Error : std::runtime_error {
    ErrorKind kind;
    Error(ErrorKind k, std::string message) : std::runtime_error(std::move(message)), kind(k) {}
};

// An operating-system error: raised as OSError(errno, strerror[, filename]),
// which picks the errno's subclass (FileNotFoundError, ConnectionRefusedError...).
struct OsError : std::exception {
    int code;
    std::string filename;  // empty: none
    bool has_filename = false;
    explicit OsError(int err) : code(err) {}
    OsError(int err, std::string path) : code(err), filename(std::move(path)), has_filename(true) {}
    // OSError(errno, message): a limit of ours, told in our words.
    static OsError with_message(int err, std::string text)
    {
        OsError e(err);
        e.message = std::move(text);
        return e;
    }
    std::string message;  // empty: strerror
    const char* what() const noexcept override { return "operating-system error"; }
};

// Bytes that do not decode strictly in `encoding`. The binding decodes `data`
// again with the interpreter's codec, so the message and positions are its own.
struct DecodeError : std::exception {
    std::string encoding;
    std::string data;
    DecodeError(std::string enc, std::string bytes) : encoding(std::move(enc)), data(std::move(bytes)) {}
    const char* what() const noexcept override { return "decode error"; }
};

// A command line that ended with a non-zero exit status.
struct ProcessError : std::exception {
    int status;
    std::string command;
    std::string output;
    ProcessError(int st, std::string cmd, std::string out)
        : status(st), command(std::move(cmd)), output(std::move(out)) {}
    const char* what() const noexcept override { return "command failed"; }
};

}  // namespace qv
