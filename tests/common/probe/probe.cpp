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
    std::vector<qv::http::Field> fields;
    for (std::size_t i = 0; i < names.size(); ++i) fields.emplace_back(names[i], values[i]);
    return qv::http::form_encode(fields);
}

qv::http::Request request_of(const Call& c)
{
    // url, fields (None: GET), style, fails ("2xx" or "4xx5xx")
    bool post = !c[1].is_none();
    auto r = qv::py::make_request(style_of(c[2]), c[0].cast<std::string>(), post, post ? body_of(c[1]) : "");
    if (c[3].cast<std::string>() == "4xx5xx") r.fails = qv::http::client_or_server_error;
    return r;
}

}  // namespace

QV_MODULE(_qv_probe, m)
{
    using qv::py::def_function;
    def_function(m, "shell", {"command_line"}, [](const Call& c) {
        auto r = qv::run_command_line(c[0].cast<std::string>());
        return py::make_tuple(r.status, py::bytes(r.output));
    });
    def_function(m, "is_running", {"command_line", "word"},
                 [](const Call& c) { return py::bool_(qv::py::is_running(c[0], c[1])); });
    def_function(m, "command_request", {"port", "msg", "flag"}, [](const Call& c) {
        return qv::py::command_request(c[0].cast<std::uint16_t>(), c[1], c[2].cast<int>() != 0);
    });
    def_function(m, "status_query", {"port", "request"}, [](const Call& c) {
        return qv::py::udp_query(c[0].cast<std::uint16_t>(), c[1], qv::settings::kStatusTimeout,
                                 qv::settings::kStatusTimeoutDefault);
    });
    def_function(m, "exit_unless_terminal_runs", {}, [](const Call&) {
        qv::py::exit_unless_terminal_runs();
        return py::none();
    });
    def_function(m, "seconds", {"name"}, [](const Call& c) {
        std::string name = c[0].cast<std::string>();
        return py::float_(qv::py::guarded([&] { return qv::settings::seconds(name.c_str(), -1.0); }));
    });
    def_function(m, "mebibytes", {"name"}, [](const Call& c) {
        std::string name = c[0].cast<std::string>();
        return py::int_(qv::py::guarded([&] { return qv::settings::mebibytes(name.c_str(), 0); }));
    });
    def_function(m, "password_digest", {"password"}, [](const Call& c) { return qv::py::password_digest(c[0]); });
    def_function(m, "form_encode", {"pairs"}, [](const Call& c) { return py::str(body_of(c[0])); });
    def_function(m, "setting_text", {"name", "fallback"}, [](const Call& c) {
        return py::str(qv::settings::text(c[0].cast<std::string>().c_str(), c[1].cast<std::string>()));
    });
    // One whole-body request: (status, reason, body bytes).
    def_function(
        m, "http_fetch", {"url", "fields", "style", "fails"},
        [](const Call& c) {
            auto r = request_of(c);
            auto reply = qv::py::http_fetch(r, style_of(c[2]));
            return py::make_tuple(reply.head.status, reply.head.reason, py::bytes(reply.body));
        },
        py::make_tuple("urllib", "2xx"));
    // A streamed request: the events in order, ("head", status) then each piece's bytes.
    def_function(
        m, "http_stream", {"url", "fields", "style", "fails", "piece"},
        [](const Call& c) {
            auto r = request_of(c);
            std::vector<std::string> pieces;
            long status = -1;
            qv::py::http_stream(
                r, style_of(c[2]),
                [&](const qv::http::Head& h) {
                    status = h.status;
                    pieces.push_back("");
                },
                [&](std::string_view piece) { pieces.emplace_back(piece); }, c[4].cast<std::size_t>());
            py::list events;
            for (std::size_t i = 0; i < pieces.size(); ++i)
                events.append(i == 0 && status >= 0 ? py::object(py::make_tuple("head", status))
                                                    : py::object(py::bytes(pieces[i])));
            return events;
        },
        py::make_tuple("requests", "4xx5xx", 8192));
}
