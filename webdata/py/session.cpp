#include "session.hpp"

#include <optional>

#include "common/programs.hpp"
#include "common/py/exceptions.hpp"
#include "common/py/http.hpp"
#include "common/py/operations.hpp"
#include "common/py/str.hpp"
#include "common/py/terminal.hpp"
#include "common/settings.hpp"
#include "webdata/web_service.hpp"

namespace qv::webdata::py {

namespace {

// The terminal's answer to the status query while it runs: "1" (its
// account now the module's), "-1" for a short answer, or nullopt to fall back
// on the stored account.
std::optional<py::object> terminal_status(const Session& s, const Call& c)
{
    if (!qv::py::is_running(programs::kTerminalCheck, programs::kTerminalWord)) return std::nullopt;
    py::str reply = qv::py::udp_query(programs::kTerminalPort, py::str("get_status"), settings::kStatusTimeout,
                                      settings::kStatusTimeoutDefault);
    py::list fields = reply.attr("strip")().attr("split")(",");
    if (fields.size() < 3) {
        if (s.prints) qv::py::print_line(kNoSession);
        return py::str("-1");
    }
    if (!qv::py::equals(fields[0], "1")) return std::nullopt;
    qv::py::assign(c, "_email", fields[1]);
    qv::py::assign(c, "_passwd", fields[2]);
    return py::str("1");
}

}  // namespace

py::str web_form_request(const char* path, const std::string& body)
{
    using qv::py::HttpStyle;
    std::string url = *path ? web_url(path) : std::string();
    auto request = qv::py::make_request(HttpStyle::Urllib, std::move(url), true, body);
    return qv::py::reply_text(qv::py::http_fetch(request, HttpStyle::Urllib));
}

py::object login(const Session& s, const Call& c, py::handle email, py::handle passwd)
{
    // Both globals are set before the request, so they keep the new values even when the login is
    // refused or the request fails.
    qv::py::assign(c, "_email", email);
    qv::py::assign(c, "_passwd", passwd);
    // The global keeps the password as given and the form gets its digest; download_tick makes the
    // digest again from the global.
    py::str digest = qv::py::password_digest(passwd);
    std::string body = qv::py::form_body(
        {{"email", email}, {"passwd", digest}, {"app", py::str(kLoginApp)}, {"ip", py::str(kLoginIp)}});
    py::str reply = web_form_request(s.login_path, body);
    py::list fields = reply.attr("strip")().attr("split")(",");
    // Only the text before the first comma is the code. split returns at least one field, so this
    // index exists even for an empty reply.
    py::str code = fields[0];
    return py::str(login_result(qv::py::utf8(code)));
}

py::object get_status(const Session& s, const Call& c)
{
    // A failing process check or status query is no answer: an Exception of
    // it is dropped, anything else passes.
    std::optional<py::object> answer;
    qv::py::attempt([&] { answer = terminal_status(s, c); });
    if (answer) return *answer;
    py::object email = qv::py::lookup(c, "_email");
    if (qv::py::equals(email, "")) {
        if (s.prints) qv::py::print_line(kNoSession);
        return py::str("-1");
    }
    py::object passwd = qv::py::lookup(c, "_passwd");
    return late_call(c, s, "Login", [&] { return login(s, c, email, passwd); }, email, passwd);
}

bool has_session(const Session& s, const Call& c)
{
    return qv::py::equals(late_call(c, s, "GetStatus", [&] { return get_status(s, c); }), "1");
}

SessionPtr define_session(py::module_& m, const char* login_path, bool prints)
{
    using qv::py::def_function;
    m.attr("_email") = py::str("");
    m.attr("_passwd") = py::str("");
    auto s = std::make_shared<Session>();
    s->login_path = login_path;
    s->prints = prints;
    s->own.capture("Login", def_function(m, "Login", {"email", "passwd"}, [s](const Call& c) {
        auto [email, passwd] = c.args<2>();
        return login(*s, c, email, passwd);
    }));
    s->own.capture("GetStatus", def_function(m, "GetStatus", {}, [s](const Call& c) { return get_status(*s, c); }));
    return s;
}

}  // namespace qv::webdata::py
