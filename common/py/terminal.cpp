#include "terminal.hpp"

#include "../digest.hpp"
#include "../errors.hpp"
#include "../process_list.hpp"
#include "../programs.hpp"
#include "../settings.hpp"
#include "../terminal_channel.hpp"
#include "../text.hpp"
#include "exceptions.hpp"
#include "operations.hpp"
#include "str.hpp"

namespace qv::py {

bool is_running(py::handle command_line, py::handle word)
{
    // A copy, because utf8 only views memory the str owns, while this text is used without the GIL
    // and may later move into the error.
    std::string line(utf8(command_line));
    ShellResult result;
    {
        py::gil_scoped_release nogil;
        result = run_command_line(line);
    }
    // The status is tested before decoding, so a failed command raises its own error even when its
    // output is not Big5.
    if (result.status != 0)
        guarded([&]() -> void { throw ProcessError(result.status, std::move(line), std::move(result.output)); });
    PyObject* text = PyUnicode_Decode(result.output.data(), static_cast<Py_ssize_t>(result.output.size()), "big5",
                                      "strict");
    if (!text) throw py::error_already_set();
    return contains(py::reinterpret_steal<py::object>(text), word);
}

bool is_running(const char* command_line, const char* word)
{
    return is_running(py::str(command_line), py::str(word));
}

void exit_unless_terminal_runs()
{
    if (is_running(programs::kTerminalCheck, programs::kTerminalWord)) return;
    print_line(programs::kTerminalNotRunning);
    raise_system_exit(py::int_(-1));
}

py::str command_request(std::uint16_t port, py::handle msg, bool list_mode)
{
    std::string request(utf8(msg));
    std::string reply = guarded([&] {
        // The setting is read before the GIL is released, so Python code cannot change os.environ
        // meanwhile, and inside guarded, because a malformed value throws.
        double timeout = settings::seconds(settings::kCommandTimeout, settings::kCommandTimeoutDefault);
        py::gil_scoped_release nogil;
        return qv::command_request(port, request, list_mode, timeout);
    });
    return from_utf8(reply);
}

py::str udp_query(std::uint16_t port, py::handle request, const char* timeout_setting, double fallback)
{
    std::string payload(utf8(request));
    std::string reply = guarded([&] {
        double timeout = settings::seconds(timeout_setting, fallback);
        py::gil_scoped_release nogil;
        // Declared after the GIL release, so on return or on an exception the socket closes first
        // and the GIL is back before control leaves the lambda.
        TerminalChannel channel(port);
        channel.send(payload);
        std::string datagram = channel.receive(timeout);
        require_utf8(datagram);
        return datagram;
    });
    return from_utf8(reply);
}

py::str password_digest(py::handle password)
{
    // Declared outside the branch to keep the bytes object alive: the view points into it until
    // the digest is computed.
    py::object encoded;
    std::string_view bytes;
    // Only an exact str takes the short way; a subclass may override encode, so its own method is
    // called.
    if (PyUnicode_CheckExact(password.ptr())) {
        bytes = utf8(password);
    } else {
        encoded = password.attr("encode")("utf-8");
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(encoded.ptr(), &data, &size) != 0) throw py::error_already_set();
        bytes = {data, static_cast<std::size_t>(size)};
    }
    return py::str(qv::password_digest(bytes));
}

}  // namespace qv::py
