// What TSRGetCandle and MarketSnapshot share: the web form request, Login on
// the module's own _email/_passwd, and the session check GetStatus. Each
// module passes its own login path and its own function objects, so a login
// through one never logs in the other.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "common/py/function.hpp"

namespace qv::webdata::py {

namespace py = pybind11;
using qv::py::Call;

struct Session {
    const char* login_path;  // the module's login endpoint
    bool prints;             // GetStatus prints the no-session line before its "-1"
    // The module's own Login and GetStatus, once defined.
    py::object login;
    py::object get_status;
};
using SessionPtr = std::shared_ptr<Session>;

// WebFormRequest: POST `body` to the web service's `path` ("" leaves the
// address empty: urllib's ValueError), the reply as text.
py::str web_form_request(const char* path, const std::string& body);

// Login(email, passwd) and GetStatus() of the module.
py::object login(const Session& s, const Call& c, py::handle email, py::handle passwd);
py::object get_status(const Session& s, const Call& c);

// The session check: GetStatus as the module's globals hold it now, its
// result compared with "1".
bool has_session(const Session& s, const Call& c);

// a == text, as the interpreter compares.
bool text_equals(py::handle a, const char* text);

// The module-level function `name` as the globals hold it now: `native()`
// while it is still `own`, else a call of whatever it is with `args`.
template <class Native, class... Args>
py::object late_call(const Call& c, const char* name, py::handle own, Native&& native, Args&&... args)
{
    py::object current = qv::py::lookup(c, name);
    if (current.ptr() == own.ptr()) return native();
    return current(std::forward<Args>(args)...);
}

// print(text) of a UTF-8 literal.
void say(const char* text);

// Defines Login and GetStatus in the module, in this order.
void define_session(py::module_& m, const SessionPtr& s);

}  // namespace qv::webdata::py
