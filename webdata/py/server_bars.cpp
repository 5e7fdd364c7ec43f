#include "common/py/http.hpp"
#include "common/py/text.hpp"
#include "tsr.hpp"
#include "webdata/web_service.hpp"

#include <datetime.h>

namespace qv::webdata::py {

namespace {

constexpr const char* kBarKeys[] = {"time", "product", "open", "high", "low", "close", "volume", "amount"};

py::object item(py::handle list, Py_ssize_t i)
{
    PyObject* r = PySequence_GetItem(list.ptr(), i);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

int digits(const char* p, int n)
{
    int v = 0;
    for (int i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return -1;
        v = v * 10 + (p[i] - '0');
    }
    return v;
}

// "YYYY-MM-DD HH:MM:SS" of a valid moment, made without strptime; nullptr
// for any other text (strptime then decides, with its own error).
PyObject* plain_moment(std::string_view s)
{
    if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') return nullptr;
    const char* p = s.data();
    int y = digits(p, 4), mo = digits(p + 5, 2), d = digits(p + 8, 2);
    int h = digits(p + 11, 2), mi = digits(p + 14, 2), se = digits(p + 17, 2);
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 59) return nullptr;
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d > days[mo - 1] + (mo == 2 && leap)) return nullptr;
    return PyDateTime_FromDateAndTime(y, mo, d, h, mi, se, 0);
}

}  // namespace

py::object server_bars(const Tsr& t, const Call& c)
{
    // sdate, edate, product, kind, dn, cycle
    if (!has_session(*t.session, c)) return py::str("0");
    std::string body = qv::py::form_body(
        {{"sdate", c[0]}, {"edate", c[1]}, {"product", c[2]}, {"kind", c[3]}, {"dn", c[4]}, {"cycle", c[5]}});
    py::str reply = web_form_request(kServerBarsPath, body);
    py::str stripped = reply.attr("strip")();
    if (text_equals(stripped, "-1")) return stripped;

    if (!PyDateTimeAPI) PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    py::object datetime = qv::py::lookup(c, "datetime");
    bool own_datetime = datetime.ptr() == t.datetime.ptr();
    py::object strptime = datetime.attr("strptime");
    py::str format("%Y-%m-%d %H:%M:%S");
    py::str blank(" ");

    py::list columns[8];
    for (py::handle line : stripped.attr("split")("\n")) {
        py::list fields = line.attr("split")(" ");
        py::object f0 = item(fields, 0);
        py::object f1 = item(fields, 1);
        PyObject* joined = PyNumber_Add(f0.ptr(), blank.ptr());
        if (!joined) throw py::error_already_set();
        auto moment_text = py::reinterpret_steal<py::object>(joined);
        moment_text = py::reinterpret_steal<py::object>(PyNumber_Add(moment_text.ptr(), f1.ptr()));
        if (!moment_text) throw py::error_already_set();
        py::object moment;
        if (own_datetime && PyUnicode_CheckExact(moment_text.ptr()))
            moment = py::reinterpret_steal<py::object>(plain_moment(qv::py::utf8(moment_text)));
        if (!moment) {
            if (PyErr_Occurred()) throw py::error_already_set();
            moment = strptime(moment_text, format);
        }
        columns[0].append(moment);
        columns[1].append(item(fields, 2));
        for (int k = 0; k < 6; ++k) {
            py::object text = item(fields, 3 + k);
            PyObject* number = PyFloat_FromString(text.ptr());  // float(text)
            if (!number) throw py::error_already_set();
            PyList_Append(columns[2 + k].ptr(), number);
            Py_DECREF(number);
        }
    }
    py::object array = qv::py::lookup(c, "np").attr("array");
    py::dict result;
    for (int k = 0; k < 8; ++k) result[kBarKeys[k]] = array(columns[k]);
    return result;
}

}  // namespace qv::webdata::py
