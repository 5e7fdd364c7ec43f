// Test-only module: the shared helpers of common/ called from Python, so the
// exceptions a script would see can be checked directly. Never installed.
#include <cstdint>

#include "common/py/function.hpp"
#include "common/py/module.hpp"
#include "common/py/terminal.hpp"
#include "common/process_list.hpp"
#include "common/settings.hpp"
#include "webdata/py/create_data.hpp"

namespace py = pybind11;
using qv::py::Call;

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
    def_function(m, "create_data", {"path", "fname"}, qv::webdata::py::create_data);
    def_function(m, "password_digest", {"password"}, [](const Call& c) { return qv::py::password_digest(c[0]); });
}
