#include "session.hpp"

#include "common/programs.hpp"
#include "common/py/exceptions.hpp"
#include "common/py/http.hpp"
#include "common/py/operations.hpp"
#include "common/py/str.hpp"
#include "common/py/terminal.hpp"
#include "common/settings.hpp"
#include "webdata/web_service.hpp"

namespace qv::webdata::py {

void say(const char* text) { qv::py::print_line(py::str(text)); }

py::str web_form_request(const char* path, const std::string& body)
{
    using qv::py::HttpStyle;
    std::string url = *path ? web_url(path) : std::string();
    auto request = qv::py::make_request(HttpStyle::Urllib, std::move(url), true, body);
    return qv::py::reply_text(qv::py::http_fetch(request, HttpStyle::Urllib));
}

py::object login(const Session& s, const Call& c, py::handle email, py::handle passwd)
{
    qv::py::assign(c, "_email", email);
    qv::py::assign(c, "_passwd", passwd);
    py::str digest = qv::py::password_digest(passwd);
    std::string body = qv::py::form_body(
        {{"email", email}, {"passwd", digest}, {"app", py::str(kLoginApp)}, {"ip", py::str(kLoginIp)}});
    py::str reply = web_form_request(s.login_path, body);
    py::list fields = reply.attr("strip")().attr("split")(",");
    py::str code = fields[0];
    return py::str(login_result(qv::py::utf8(code)));
}

py::object get_status(const Session& s, const Call& c)
{
    try {
        if (qv::py::is_running(programs::kTerminalCheck, programs::kTerminalWord)) {
            py::str reply = qv::py::udp_query(programs::kTerminalPort, py::str("get_status"),
                                              settings::kStatusTimeout, settings::kStatusTimeoutDefault);
            py::list fields = reply.attr("strip")().attr("split")(",");
            if (fields.size() < 3) {
                if (s.prints) say(kNoSession);
                return py::str("-1");
            }
            if (qv::py::equals(fields[0], "1")) {
                qv::py::assign(c, "_email", fields[1]);
                qv::py::assign(c, "_passwd", fields[2]);
                return py::str("1");
            }
        }
    } catch (...) {
        qv::py::catch_exception();  // the guard: only an Exception is swallowed
    }
    py::object email = qv::py::lookup(c, "_email");
    if (qv::py::equals(email, "")) {
        if (s.prints) say(kNoSession);
        return py::str("-1");
    }
    py::object passwd = qv::py::lookup(c, "_passwd");
    return late_call(c, s, "Login", [&] { return login(s, c, email, passwd); }, email, passwd);
}

bool has_session(const Session& s, const Call& c)
{
    return qv::py::equals(late_call(c, s, "GetStatus", [&] { return get_status(s, c); }), "1");
}

void define_session(py::module_& m, const SessionPtr& s)
{
    using qv::py::def_function;
    s->own.capture("Login", def_function(m, "Login", {"email", "passwd"},
                                         [s](const Call& c) { return login(*s, c, c[0], c[1]); }));
    s->own.capture("GetStatus", def_function(m, "GetStatus", {}, [s](const Call& c) { return get_status(*s, c); }));
}

}  // namespace qv::webdata::py
