// What TSRGetCandle and MarketSnapshot share: the web form request, Login on
// the module's own _email/_passwd, and the session check GetStatus. Each
// module passes its own login path and its own function objects, so a login
// through one never logs in the other.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "common/py/function.hpp"
#include "common/py/own.hpp"

namespace qv::webdata::py {

namespace py = pybind11;
using qv::py::Call;

struct Session {
    const char* login_path;  // the module's login endpoint
    bool prints;             // GetStatus prints the no-session line before its "-1"
    // The module's own objects ("Login", "GetStatus", ...), once defined.
    qv::py::OwnObjects own;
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

// The module-level function `name` as the globals hold it now: `native()`
// while it is still the module's own, else a call of whatever it is.
template <class Native, class... Args>
py::object late_call(const Call& c, const Session& s, const char* name, Native&& native, Args&&... args)
{
    if (s.own.still_own(c, {name})) return native();
    return qv::py::lookup(c, name)(std::forward<Args>(args)...);
}

// The module's login state and session: _email and _passwd (both ""), then
// Login and GetStatus, in this order, logging in at `login_path`; `prints`
// as in Session.
SessionPtr define_session(py::module_& m, const char* login_path, bool prints);

}  // namespace qv::webdata::py
