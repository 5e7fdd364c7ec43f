// Test-only module: the shared helpers of common/ called from Python, so the
// exceptions a script would see can be checked directly. Never installed.
#include <cstdint>

#include "common/py/exceptions.hpp"
#include "common/py/function.hpp"
#include "common/py/http.hpp"
#include "common/py/module.hpp"
#include "common/py/terminal.hpp"
#include "common/process_list.hpp"
#include "common/settings.hpp"

#include <string>
#include <vector>

namespace py = pybind11;
using qv::py::Call;

namespace {

// Only the exact text "requests" selects Requests; any other string, "Requests" included, gives
// Urllib.
qv::py::HttpStyle style_of(py::handle name)
{
    return name.cast<std::string>() == "requests" ? qv::py::HttpStyle::Requests : qv::py::HttpStyle::Urllib;
}

// The form body of a list of (name, value) pairs, values as urlencode takes them.
std::string body_of(py::handle pairs)
{
    std::vector<std::string> names, values;
    for (py::handle pair : pairs) {
        names.push_back(py::str(pair[py::int_(0)]).cast<std::string>());
        values.push_back(qv::py::form_value(pair[py::int_(1)]));
    }
    // Built only after both vectors have stopped growing, so no reallocation can move the strings
    // a Field is made from.
    std::vector<qv::http::Field> fields;
    for (std::size_t i = 0; i < names.size(); ++i) fields.emplace_back(names[i], values[i]);
    return qv::http::form_encode(fields);
}

// `fields` None: a GET; `fails` "2xx" or "4xx5xx".
qv::http::Request request_of(py::handle url, py::handle fields, py::handle style, py::handle fails)
{
    // None alone decides the method: an empty list is still a POST, with an empty body.
    bool post = !fields.is_none();
    auto r = qv::py::make_request(style_of(style), url.cast<std::string>(), post, post ? body_of(fields) : "");
    // Any other text, not just "2xx", leaves the failure rule that make_request set.
    if (fails.cast<std::string>() == "4xx5xx") r.fails = qv::http::client_or_server_error;
    return r;
}

}  // namespace

// Each lambda unpacks its arguments with args<N>, where N is the length of the name list,
// defaulted names included, and the bindings follow that list's order. Change the two together.
QV_MODULE(_qv_probe, m)
{
    using qv::py::def_function;
    def_function(m, "shell", {"command_line"}, [](const Call& c) {
        auto [command_line] = c.args<1>();
        auto r = qv::run_command_line(command_line.cast<std::string>());
        // The output goes back as bytes, so a test sees it undecoded even when it is not valid
        // UTF-8.
        return py::make_tuple(r.status, py::bytes(r.output));
    });
    def_function(m, "is_running", {"command_line", "word"}, [](const Call& c) {
        auto [command_line, word] = c.args<2>();
        // Both handles are passed on uncast, so a wrong type meets the helper's own handling
        // rather than a cast error raised here.
        return py::bool_(qv::py::is_running(command_line, word));
    });
    def_function(m, "command_request", {"port", "msg", "flag"}, [](const Call& c) {
        auto [port, msg, flag] = c.args<3>();
        // A port outside 0 to 65535 fails the cast before the helper is called; any nonzero
        // integer counts as a set flag.
        return qv::py::command_request(port.cast<std::uint16_t>(), msg, flag.cast<int>() != 0);
    });
    def_function(m, "status_query", {"port", "request"}, [](const Call& c) {
        auto [port, request] = c.args<2>();
        return qv::py::udp_query(port.cast<std::uint16_t>(), request, qv::settings::kStatusTimeout,
                                 qv::settings::kStatusTimeoutDefault);
    });
    def_function(m, "exit_unless_terminal_runs", {}, [](const Call&) {
        qv::py::exit_unless_terminal_runs();
        return py::none();
    });
    def_function(m, "seconds", {"name"}, [](const Call& c) {
        auto [name] = c.args<1>();
        std::string variable = name.cast<std::string>();
        // `variable` is a named local so that the pointer from c_str() stays valid for the whole
        // guarded call.
        return py::float_(qv::py::guarded([&] { return qv::settings::seconds(variable.c_str(), -1.0); }));
    });
    def_function(m, "mebibytes", {"name"}, [](const Call& c) {
        auto [name] = c.args<1>();
        std::string variable = name.cast<std::string>();
        return py::int_(qv::py::guarded([&] { return qv::settings::mebibytes(variable.c_str(), 0); }));
    });
    def_function(m, "password_digest", {"password"}, [](const Call& c) {
        auto [password] = c.args<1>();
        return qv::py::password_digest(password);
    });
    def_function(m, "form_encode", {"pairs"}, [](const Call& c) {
        auto [pairs] = c.args<1>();
        // py::str decodes the encoded body as UTF-8, so the caller gets text here, not bytes.
        return py::str(body_of(pairs));
    });
    def_function(m, "setting_text", {"name", "fallback"}, [](const Call& c) {
        auto [name, fallback] = c.args<2>();
        // The temporary strings live until the end of the full expression, so the c_str() pointer
        // outlasts the call that reads it.
        return py::str(qv::settings::text(name.cast<std::string>().c_str(), fallback.cast<std::string>()));
    });
    // One whole-body request: (status, reason, body bytes).
    def_function(
        m, "http_fetch", {"url", "fields", "style", "fails"},
        [](const Call& c) {
            // `style` and `fails` take the defaults in the tuple below when left out, so a call
            // with a URL and None is a GET in urllib's style.
            auto [url, fields, style, fails] = c.args<4>();
            auto r = request_of(url, fields, style, fails);
            auto reply = qv::py::http_fetch(r, style_of(style));
            return py::make_tuple(reply.head.status, reply.head.reason, py::bytes(reply.body));
        },
        py::make_tuple("urllib", "2xx"));
    // A streamed request: the events in order, ("head", status) then each piece's bytes.
    def_function(
        m, "http_stream", {"url", "fields", "style", "fails", "piece"},
        [](const Call& c) {
            auto [url, fields, style, fails, piece_size] = c.args<5>();
            auto r = request_of(url, fields, style, fails);
            // The callbacks store plain C++ data only; Python objects are built after http_stream
            // has returned. If it throws, the pieces gathered so far are dropped with the
            // exception.
            std::vector<std::string> pieces;
            // Stays -1 until a head arrives, which is how the loop below tells a head's slot from
            // a first piece.
            long status = -1;
            qv::py::http_stream(
                r, style_of(style),
                [&](const qv::http::Head& h) {
                    status = h.status;
                    // An empty placeholder that keeps the head's position in the order of events;
                    // its text is never returned.
                    pieces.push_back("");
                },
                [&](std::string_view piece) { pieces.emplace_back(piece); }, piece_size.cast<std::size_t>());
            py::list events;
            // With status 200 and the pieces "ab" and "c", `pieces` holds "", "ab", "c" and the
            // result is ("head", 200), b"ab", b"c". The head is recognised by index 0 alone, so
            // this relies on it coming once and before the data.
            for (std::size_t i = 0; i < pieces.size(); ++i)
                events.append(i == 0 && status >= 0 ? py::object(py::make_tuple("head", status))
                                                    : py::object(py::bytes(pieces[i])));
            return events;
        },
        py::make_tuple("requests", "4xx5xx", 8192));
}
