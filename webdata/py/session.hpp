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

// print(text) of a UTF-8 literal.
void say(const char* text);

// Defines Login and GetStatus in the module, in this order.
void define_session(py::module_& m, const SessionPtr& s);

}  // namespace qv::webdata::py
