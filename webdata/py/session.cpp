#include "session.hpp"

#include "common/programs.hpp"
#include "common/py/errors.hpp"
#include "common/py/http.hpp"
#include "common/py/terminal.hpp"
#include "common/py/text.hpp"
#include "common/settings.hpp"
#include "webdata/web_service.hpp"

namespace qv::webdata::py {

namespace {

void set_global(const Call& c, const char* name, py::handle value)
{
    if (PyDict_SetItemString(c.globals, name, value.ptr()) != 0) throw py::error_already_set();
}

// The guard of GetStatus: an Exception is swallowed, anything else
// (KeyboardInterrupt, SystemExit) passes. Call inside a catch block.
void swallow_exception()
{
    qv::py::set_error_from_current();
    if (PyErr_ExceptionMatches(PyExc_Exception)) {
        PyErr_Clear();
        return;
    }
    throw py::error_already_set();
}

}  // namespace

bool text_equals(py::handle a, const char* text)
{
    int r = PyObject_RichCompareBool(a.ptr(), py::str(text).ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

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
    set_global(c, "_email", email);
    set_global(c, "_passwd", passwd);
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
            if (text_equals(fields[0], "1")) {
                set_global(c, "_email", fields[1]);
                set_global(c, "_passwd", fields[2]);
                return py::str("1");
            }
        }
    } catch (...) {
        swallow_exception();
    }
    py::object email = qv::py::lookup(c, "_email");
    if (text_equals(email, "")) {
        if (s.prints) say(kNoSession);
        return py::str("-1");
    }
    py::object passwd = qv::py::lookup(c, "_passwd");
    return late_call(c, "Login", s.login, [&] { return login(s, c, email, passwd); }, email, passwd);
}

bool has_session(const Session& s, const Call& c)
{
    return text_equals(late_call(c, "GetStatus", s.get_status, [&] { return get_status(s, c); }), "1");
}

void define_session(py::module_& m, const SessionPtr& s)
{
    using qv::py::def_function;
    s->login = def_function(m, "Login", {"email", "passwd"},
                            [s](const Call& c) { return login(*s, c, c[0], c[1]); });
    s->get_status = def_function(m, "GetStatus", {}, [s](const Call& c) { return get_status(*s, c); });
}

}  // namespace qv::webdata::py
