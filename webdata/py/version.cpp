// quorvaninfo.version: at its import, tells the user whether the installed
// package is the version that the maker publishes.
#include <string>
#include <vector>

#include "common/child_process.hpp"
#include "common/errors.hpp"
#include "common/py/exceptions.hpp"
#include "common/py/http.hpp"
#include "common/py/module.hpp"
#include "common/py/operations.hpp"
#include "common/py/str.hpp"
#include "common/settings.hpp"

namespace qv::webdata::py {

namespace py = pybind11;

namespace {

using qv::py::HttpStyle;

constexpr const char* kVersionPath = "/api/skylet_1/tsrpy/tsrpy.txt";

using qv::py::steal;

// The body as text: in the charset the reply declares, else UTF-8; bytes that
// do not decode are replaced, as requests' Response.text does.
py::object reply_text(const http::Reply& reply)
{
    // parse_headers reads up to an empty line, which is added here to end the block.
    py::object buffer = py::module_::import("io").attr("BytesIO")(py::bytes(reply.head.raw_headers + "\r\n"));
    py::object headers = py::module_::import("http.client").attr("parse_headers")(buffer);
    py::object charset = headers.attr("get_content_charset")();
    const auto size = static_cast<Py_ssize_t>(reply.body.size());
    if (!charset.is_none()) {
        std::string name = charset.cast<std::string>();
        // "replace" covers bytes that do not decode, but not a charset name that Python lacks.
        // That raises LookupError, which is cleared so that UTF-8 is used instead; other errors
        // pass on.
        if (PyObject* text = PyUnicode_Decode(reply.body.data(), size, name.c_str(), "replace"))
            return py::reinterpret_steal<py::object>(text);
        if (!PyErr_ExceptionMatches(PyExc_LookupError)) throw py::error_already_set();
        PyErr_Clear();
    }
    return steal(PyUnicode_DecodeUTF8(reply.body.data(), size, "replace"));
}

// GET of the published version; any status is an answer.
py::object published_version()
{
    std::string host = settings::text(settings::kVersionHost, settings::kVersionHostDefault);
    http::Request request = qv::py::make_request(HttpStyle::Requests, "https://" + host + kVersionPath, false);
    request.fails = [](long) { return false; };
    request.max_redirects = 30;  // requests' own limit
    return reply_text(qv::py::http_fetch(request, HttpStyle::Requests));
}

// subprocess.check_output(argv) with the installer's time-out.
py::bytes installer_output(py::module_& subprocess, const py::list& argv)
{
    std::vector<std::string> args;
    for (py::handle a : argv) {
        // The arguments are copied to plain strings here because run_program works without the GIL
        // and must not touch the Python list.
        args.push_back(qv::py::fs_bytes(a));
    }
    // The value is kept because TimeoutExpired reports it too.
    double timeout = qv::py::guarded([] { return settings::seconds(settings::kPipTimeout, settings::kPipTimeoutDefault); });
    ChildResult result;
    try {
        py::gil_scoped_release nogil;
        result = run_program(args, timeout);
    } catch (const ChildTimeout& e) {
        // What the child wrote before the time-out goes along in the exception's output, as
        // subprocess does it.
        qv::py::raise_object(subprocess.attr("TimeoutExpired")(argv, timeout, py::arg("output") = py::bytes(e.output)));
    } catch (py::error_already_set&) {
        throw;
    } catch (...) {
        qv::py::set_error_from_current();
        throw py::error_already_set();
    }
    // As with check_output, a non-zero status raises, and the output can then be read only from
    // the exception.
    if (result.status != 0) {
        qv::py::raise_object(
            subprocess.attr("CalledProcessError")(result.status, argv, py::arg("output") = py::bytes(result.output)));
    }
    return py::bytes(result.output);
}

void version_body(py::module_& m)
{
    qv::py::import_module(m, "requests");
    auto subprocess = py::reinterpret_borrow<py::module_>(qv::py::import_module(m, "subprocess"));
    py::object sys = qv::py::import_module(m, "sys");
    py::object json = qv::py::import_module(m, "json");

    py::object version = published_version().attr("strip")();
    m.attr("version") = version;

    py::list argv;
    argv.append(sys.attr("executable"));
    for (const char* a : {"-m", "pip", "list", "--format=json"}) argv.append(py::str(a));
    py::object pip_list = installer_output(subprocess, argv).attr("decode")("utf-8");
    m.attr("pip_list") = pip_list;

    py::object json_list = json.attr("loads")(pip_list);
    m.attr("json_list") = json_list;

    // Every entry is visited and left in `i`, a match or not.
    py::object entries = steal(PyObject_GetIter(json_list.ptr()));
    py::str name_key("name"), version_key("version"), package("quorvaninfo");
    while (PyObject* next = PyIter_Next(entries.ptr())) {
        py::object i = py::reinterpret_steal<py::object>(next);
        m.attr("i") = i;
        py::object name = steal(PyObject_GetItem(i.ptr(), name_key.ptr()));
        if (!qv::py::compare(name, package, Py_EQ)) continue;
        py::object installed = steal(PyObject_GetItem(i.ptr(), version_key.ptr()));
        if (!qv::py::compare(installed, version, Py_NE)) continue;
        qv::py::print_line(qv::py::add(py::str("已有最新版本: "), version));
        qv::py::print_line("更新指令: pip install quorvaninfo --upgrade");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

}  // namespace

}  // namespace qv::webdata::py

QV_MODULE(version, m) { qv::webdata::py::version_body(m); }
