#include "common/py/arrays.hpp"
#include "common/py/http.hpp"
#include "common/py/operations.hpp"
#include "common/py/str.hpp"
#include "tsr.hpp"
#include "webdata/web_service.hpp"

#include <datetime.h>

#include <charconv>
#include <optional>
#include <vector>

namespace qv::webdata::py {

namespace {

// The order is used by index: 0 is the moment, 1 the product and 2 + k the number column k. That
// column comes from field 3 + k, because the moment takes two fields.
constexpr const char* kBarKeys[] = {"time", "product", "open", "high", "low", "close", "volume", "amount"};

// A sign, blank or letter gives -1, which the range checks in plain_moment then refuse. The caller
// must make sure that n characters can be read.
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
    // The length check comes first, so every fixed position read below lies inside the text.
    if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') return nullptr;
    const char* p = s.data();
    int y = digits(p, 4), mo = digits(p + 5, 2), d = digits(p + 8, 2);
    int h = digits(p + 11, 2), mi = digits(p + 14, 2), se = digits(p + 17, 2);
    // strptime takes 60 and 61 as seconds, so those are left to it instead of being judged here.
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 59) return nullptr;
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // For 2024-02-29 the limit is 28 + 1 and the day passes; 1900 is divisible by 100 but not by
    // 400, so 1900-02-29 returns nullptr.
    if (d > days[mo - 1] + (mo == 2 && leap)) return nullptr;
    return PyDateTime_FromDateAndTime(y, mo, d, h, mi, se, 0);
}

// float(text) for the plain decimal forms ([-]digits[.digits][e[+-]digits],
// blanks and line ends around); nullopt for anything else, which float()
// itself then reads or refuses.
std::optional<double> plain_number(std::string_view s)
{
    auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    // The character set keeps out "inf" and "nan", which from_chars would read. A leading plus,
    // which float() takes and from_chars does not, is also left to float().
    if (s.empty() || s.find_first_not_of("0123456789.eE+-") != std::string_view::npos || s.front() == '+')
        return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // All of the text must be used: "1.5-2" stops after "1.5" and is not accepted. "1e999" is out
    // of range here, and float() then makes it inf.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

double number_of(py::handle text)
{
    if (auto view = qv::py::exact_utf8(text))
        if (auto value = plain_number(*view)) return *value;
    // Reached for text such as "1_000", which float() reads as 1000.0, and for text that it
    // refuses with ValueError.
    py::object number = qv::py::steal(PyFloat_FromString(text.ptr()));  // float(text)
    return PyFloat_AS_DOUBLE(number.ptr());
}

}  // namespace

py::object server_bars(const Session& s, const Call& c)
{
    auto [sdate, edate, product, kind, dn, cycle] = c.args<6>();
    if (!has_session(s, c)) return py::str("0");
    std::string body = qv::py::form_body(
        {{"sdate", sdate}, {"edate", edate}, {"product", product}, {"kind", kind}, {"dn", dn}, {"cycle", cycle}});
    py::object stripped = web_form_request(kServerBarsPath, body).attr("strip")();
    if (qv::py::equals(stripped, "-1")) return stripped;

    if (!PyDateTimeAPI) PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    py::object datetime = qv::py::lookup(c, "datetime");
    bool own_datetime = s.own.still_own(c, {"datetime"});
    py::object strptime = datetime.attr("strptime");
    py::str format("%Y-%m-%d %H:%M:%S");
    py::str blank(" ");

    py::list times, products;
    std::vector<double> numbers[6];
    qv::py::for_each_part(stripped, py::str("\n"), [&](const py::str& line) {
        py::list fields = line.attr("split")(blank);
        using qv::py::item;
        py::object f0 = item(fields, 0);
        py::object f1 = item(fields, 1);
        py::object moment_text = qv::py::add(qv::py::add(f0, blank), f1);
        py::object moment;
        if (own_datetime)
            if (auto text = qv::py::exact_utf8(moment_text))
                moment = py::reinterpret_steal<py::object>(plain_moment(*text));
        if (!moment) {
            if (PyErr_Occurred()) throw py::error_already_set();
            moment = strptime(moment_text, format);
        }
        times.append(moment);
        products.append(item(fields, 2));
        for (int k = 0; k < 6; ++k) numbers[k].push_back(number_of(item(fields, 3 + k)));
    });
    stripped = py::object();
    const auto& own = s.own;
    py::object array = qv::py::lookup(c, "np").attr("array");
    py::dict result;
    result[kBarKeys[0]] = array(times);
    result[kBarKeys[1]] = array(products);
    bool own_arrays = own.still_own(c, {"np", "np.array", "np.empty"});
    for (int k = 0; k < 6; ++k) {
        const std::vector<double>& v = numbers[k];
        if (own_arrays) {
            // What np.array makes of the list of floats, without the list.
            result[kBarKeys[2 + k]] = qv::py::float64_array(own["np.empty"], v.size(), [&](std::size_t i) { return v[i]; });
            continue;
        }
        py::list column;
        for (double x : v) column.append(py::float_(x));
        result[kBarKeys[2 + k]] = array(column);
    }
    return result;
}

}  // namespace qv::webdata::py
