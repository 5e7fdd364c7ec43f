#include "bars.hpp"

#include <datetime.h>

#include <cstdint>
#include <cstring>
#include <span>

#include "candle/bars.hpp"
#include "common/py/arrays.hpp"
#include "common/py/operations.hpp"
#include "common/py/str.hpp"
#include "reader.hpp"

namespace qv::candle::py {

namespace {

using namespace qv::py;  // the Python operations

constexpr const char* kNotSupported = "不支援此種商品格式";

// int(N) for a bar length whose conversion has no side effects and whose
// value the native grid takes; nullopt otherwise (the interpreter then
// converts it, or raises, at its own moment).
std::optional<std::int64_t> native_length(py::handle n)
{
    PyObject* o = n.ptr();
    if (!PyLong_CheckExact(o) && !PyFloat_CheckExact(o) && !PyUnicode_CheckExact(o) && !PyBool_Check(o))
        return std::nullopt;
    PyObject* v = PyNumber_Long(o);
    if (!v) {
        PyErr_Clear();
        return std::nullopt;
    }
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    Py_DECREF(v);
    if (overflow || x < 1 || x > kMaxNativeLength) return std::nullopt;
    return x;
}

Minutes minute_of(PyObject* dt)
{
    return days_from_civil(PyDateTime_GET_YEAR(dt), PyDateTime_GET_MONTH(dt), PyDateTime_GET_DAY(dt)) *
               kMinutesPerDay +
           PyDateTime_DATE_GET_HOUR(dt) * 60 + PyDateTime_DATE_GET_MINUTE(dt);
}

py::object datetime_of(Minutes t)
{
    CivilDate d = civil_from_days(t / kMinutesPerDay);
    int clock = static_cast<int>(t % kMinutesPerDay);
    return steal(PyDateTime_FromDateAndTime(d.year, d.month, d.day, clock / 60, clock % 60, 0, 0));
}

// A datetime of a whole minute without time zone.
bool whole_minute(PyObject* o)
{
    return PyDateTime_CheckExact(o) && PyDateTime_DATE_GET_TZINFO(o) == Py_None &&
           PyDateTime_DATE_GET_SECOND(o) == 0 && PyDateTime_DATE_GET_MICROSECOND(o) == 0;
}

// float(text) of a str: natively, else the interpreter's own float().
bool float_of_text(PyObject* o, double& out)
{
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (s && parse_float({s, static_cast<std::size_t>(n)}, out)) return true;
    PyErr_Clear();
    PyObject* f = PyFloat_FromString(o);
    if (!f) {
        PyErr_Clear();
        return false;
    }
    out = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return true;
}

// float(value) for the types whose conversion has no side effects.
bool float_of(PyObject* o, double& out)
{
    if (PyFloat_CheckExact(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    if (PyUnicode_CheckExact(o)) return float_of_text(o, out);
    if (PyLong_CheckExact(o) || PyBool_Check(o)) {
        out = PyLong_AsDouble(o);
        if (out == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return true;
    }
    return false;
}

// Minute lines from a list of plain str lines; nullopt for anything else.
std::optional<MinuteLines> lines_from_list(py::handle list, bool retime)
{
    if (!PyList_CheckExact(list.ptr())) return std::nullopt;
    MinuteLines lines(retime);
    Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        std::optional<std::string_view> v = exact_utf8(PyList_GET_ITEM(list.ptr(), i));
        if (!v) return std::nullopt;
        lines.add_line(*v);
    }
    return lines;
}

// What the native path left of the lines to the interpreter: its float()
// and strptime. False when one of them fails (the interpreter then reports
// it, in its own order).
bool resolve_pending(const Own& own, MinuteLines& lines)
{
    std::string scratch;
    for (const auto& [i, line] : lines.pending_lines()) {
        std::vector<std::string_view> f = lines.fields(line, scratch);
        MinuteBar& bar = lines.bars[i];
        double* values[] = {&bar.open, &bar.high, &bar.low, &bar.close, &bar.volume, &bar.amount};
        for (int k = 0; k < 6; ++k) {
            if (!(bar.pending & (1u << k))) continue;
            py::str text = from_utf8(f[3 + k]);
            if (!float_of_text(text.ptr(), *values[k])) return false;
        }
        if (bar.pending & kPendingTime) {
            py::object t = own["datetime.datetime"].attr("strptime")(from_utf8(std::string(f[0]) + std::string(f[1])),
                                                               kMinuteFormat);
            if (!PyDateTime_CheckExact(t.ptr())) return false;
            Minutes m = minute_of(t.ptr());
            if (m >= last_minute()) return false;  // plus 60 seconds overflows
            bar.end = m + 1;
        }
        bar.pending = 0;
    }
    return true;
}

py::object float_column(const Own& own, std::span<const Bar> bars, double Bar::*field)
{
    return qv::py::float64_array(own["np.empty"], bars.size(), [&](std::size_t i) { return bars[i].*field; });
}

// np.array(codes)[ids] for the codes' own ids of `bars`: the text array of
// the codes, copied row by row.
template <class Code>
py::object code_column(const Own& own, std::span<const Bar> bars, py::handle codes,
                       const std::vector<std::uint32_t>& renumber, Code&& code)
{
    py::object table = own["np.array"](codes);
    py::object array = own["np.empty"](bars.size(), py::arg("dtype") = table.attr("dtype"));
    py::object width = table.attr("itemsize");
    const std::size_t w = width.cast<std::size_t>();
    qv::py::ArrayBuffer from(table), to(array);
    const char* rows = from.data<const char>();
    char* out = to.data<char>();
    for (const Bar& b : bars) {
        std::memcpy(out, rows + renumber[code(b)] * w, w);
        out += w;
    }
    return array;
}

// An object array of the date-times of `ends`, filled in place.
py::object time_column(const Own& own, std::span<const Minutes> ends)
{
    py::object array = own["np.empty"](ends.size(), py::arg("dtype") = own["object"]);
    qv::py::ArrayBuffer buffer(array);
    PyObject** out = buffer.data<PyObject*>();
    for (Minutes t : ends) {
        PyObject* x = datetime_of(t).release().ptr();
        Py_XSETREF(*out, x);
        ++out;
    }
    return array;
}

// The bar dict of `bars`, which it releases as soon as their numbers and
// codes are out, so that the date-times are made without them; `code(bar)`
// gives the product code of the bar's first minute as an index into `codes`.
template <class Code>
py::dict bar_dict(const Call& c, const Own& own, PlainArray<Bar>&& owned, const std::vector<py::object>& codes,
                  Code&& code)
{
    static constexpr double Bar::*fields[] = {&Bar::open,  &Bar::high,   &Bar::low,
                                              &Bar::close, &Bar::volume, &Bar::amount};
    PlainArray<Bar> bars = std::move(owned);
    Py_ssize_t n = static_cast<Py_ssize_t>(bars.size());
    // Only the codes that bars carry, in the order they first come: they set
    // the width of the text array.
    std::vector<std::uint32_t> renumber(codes.size(), UINT32_MAX);
    py::list used;
    for (const Bar& b : bars.span()) {
        std::uint32_t id = code(b);
        if (renumber[id] == UINT32_MAX) {
            renumber[id] = static_cast<std::uint32_t>(PyList_GET_SIZE(used.ptr()));
            used.append(codes[id]);
        }
    }
    py::dict result;
    if (arrays_are_own(c, own)) {
        // What np.array makes of the lists, made without a pass over Python
        // objects per element: an object array of the date-times, and the
        // codes' text array.
        py::object columns[7];
        columns[0] = code_column(own, bars.span(), used, renumber, code);
        for (int k = 0; k < 6; ++k) columns[1 + k] = float_column(own, bars.span(), fields[k]);
        std::vector<Minutes> ends(bars.size());
        for (std::size_t i = 0; i < bars.size(); ++i) ends[i] = bars[i].end;
        bars.clear();
        result["time"] = time_column(own, ends);
        for (int k = 0; k < 7; ++k) result[kBarKeys[1 + k]] = columns[k];
        return result;
    }
    // np rebound: its array, with the lists of the bar list's values
    py::list times(n);
    for (Py_ssize_t i = 0; i < n; ++i)
        PyList_SET_ITEM(times.ptr(), i, datetime_of(bars[static_cast<std::size_t>(i)].end).release().ptr());
    for (int k = 0; k < 8; ++k) {
        py::object array = lookup(c, "np").attr("array");
        py::list column(n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            const Bar& b = bars[static_cast<std::size_t>(i)];
            PyObject* x = k == 0   ? Py_NewRef(PyList_GET_ITEM(times.ptr(), i))
                          : k == 1 ? Py_NewRef(PyList_GET_ITEM(used.ptr(), renumber[code(b)]))
                                   : PyFloat_FromDouble(b.*fields[k - 2]);
            if (!x) throw py::error_already_set();
            PyList_SET_ITEM(column.ptr(), i, x);
        }
        result[kBarKeys[k]] = array(column);
    }
    return result;
}

// What getTACandle groups natively, known before the lines are read: a bar
// length and a session selector whose reading has no side effects.
std::optional<BarPlan> early_plan(py::handle dn, py::handle cycle, Kind kind)
{
    if (has_sessions(kind) && !PyUnicode_CheckExact(dn.ptr())) return std::nullopt;
    std::optional<std::int64_t> n = native_length(cycle);
    if (!n) return std::nullopt;
    return BarPlan{*n, kind, session_for(kind, dn), kind == Kind::Future};
}

// getTACandle from the gathered minute lines to the bar dict on the native
// path (re-timing, split, fold, stamp, grouping, arrays), or nullopt where
// the path through Python objects takes over. The minute bars already in the
// lines' stream are grouped there; the rest join them here.
std::optional<py::object> native_bars(const Call& c, const Own& own, MinuteLines& lines, Kind kind,
                                      py::handle dn, py::handle cycle)
{
    std::optional<std::int64_t> n = native_length(cycle);
    if (!n || lines.short_line() || !resolve_pending(own, lines)) return std::nullopt;
    std::optional<BarStream> made;
    BarStream* stream = lines.stream();
    if (!stream) stream = &made.emplace(BarPlan{*n, kind, session_for(kind, dn), kind == Kind::Future});
    std::optional<PlainArray<Bar>> bars;
    {
        py::gil_scoped_release nogil;
        for (const MinuteBar& m : lines.bars.span()) stream->push(m);
        bars = stream->finish();
    }
    if (!bars) return std::nullopt;
    std::vector<py::object> codes;
    for (const std::string& code : lines.products) codes.push_back(from_utf8(code));
    return bar_dict(c, own, std::move(*bars), codes, [](const Bar& b) { return b.product; });
}

// changeCandle natively for minute bars of the plain form (a list of lists
// or tuples of a whole-minute datetime without time zone, a str code and
// six numbers as float, int or str), or nullopt.
std::optional<py::object> native_change_candle(py::handle candle, py::handle length, Kind kind, py::handle dn)
{
    std::optional<std::int64_t> n = native_length(length);
    if (!n || !PyList_CheckExact(candle.ptr())) return std::nullopt;
    Py_ssize_t size = PyList_GET_SIZE(candle.ptr());
    if (static_cast<std::uint64_t>(size) > UINT32_MAX) return std::nullopt;
    std::vector<MinuteBar> minutes(static_cast<std::size_t>(size));
    std::vector<py::object> codes;       // the distinct codes
    std::vector<py::object> row_codes;   // each row's own code object
    row_codes.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* row = PyList_GET_ITEM(candle.ptr(), i);
        if (!(PyList_CheckExact(row) || PyTuple_CheckExact(row)) || PySequence_Fast_GET_SIZE(row) < 8)
            return std::nullopt;
        PyObject** x = PySequence_Fast_ITEMS(row);
        if (!whole_minute(x[0]) || !PyUnicode_CheckExact(x[1])) return std::nullopt;
        MinuteBar& m = minutes[static_cast<std::size_t>(i)];
        m.end = minute_of(x[0]);
        std::size_t id = 0;
        while (id < codes.size() && codes[id].ptr() != x[1] && PyUnicode_Compare(codes[id].ptr(), x[1]) != 0) ++id;
        if (id == codes.size()) codes.push_back(py::reinterpret_borrow<py::object>(x[1]));
        m.product = static_cast<std::uint32_t>(id);
        row_codes.push_back(py::reinterpret_borrow<py::object>(x[1]));
        double* values[] = {&m.open, &m.high, &m.low, &m.close, &m.volume, &m.amount};
        for (int k = 0; k < 6; ++k)
            if (!float_of(x[2 + k], *values[k])) return std::nullopt;
    }
    std::optional<PlainArray<Bar>> bars = group(minutes, *n, kind, session_for(kind, dn));
    if (!bars) return std::nullopt;
    py::list out(static_cast<Py_ssize_t>(bars->size()));
    for (std::size_t i = 0; i < bars->size(); ++i) {
        const Bar& b = (*bars)[i];
        py::list bar(8);
        PyList_SET_ITEM(bar.ptr(), 0, datetime_of(b.end).release().ptr());
        PyList_SET_ITEM(bar.ptr(), 1, py::object(row_codes[b.first]).release().ptr());
        const double values[] = {b.open, b.high, b.low, b.close, b.volume, b.amount};
        for (int k = 0; k < 6; ++k) PyList_SET_ITEM(bar.ptr(), 2 + k, steal(PyFloat_FromDouble(values[k])).release().ptr());
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), bar.release().ptr());
    }
    return out;
}

// The product-code check: the code has a form that its kind admits. All four
// tests are made, in this order; each compares the kind first (exact text),
// reads the code only when the kind matches and stops at its first failing
// part, so what it raises for a code of the wrong type is the interpreter's.
bool product_admitted(const Call& c, py::handle product, py::handle kind)
{
    auto len_is = [&](long n) { return compare(lookup(c, "len")(product), py::int_(n), Py_EQ); };
    auto head_is = [&](const char* text) { return equals(slice(product, 0, 3), text); };
    // a four-character stock code
    bool stock_code = equals(kind, "Stock") && len_is(4);
    // a six-character warrant code
    bool warrant_code = equals(kind, "Warrant") && len_is(6);
    // TXF or MXF alone (the front month of each file) or a five-character contract code of them
    bool futures_code = equals(kind, "Future") && (head_is("TXF") || head_is("MXF")) && (len_is(3) || len_is(5));
    // a ten-character TXO option symbol
    bool option_symbol = equals(kind, "Option") && head_is("TXO") && len_is(10);
    return stock_code || warrant_code || futures_code || option_symbol;
}

}  // namespace

void import_datetime_api()
{
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
}

py::object change_candle(const Call& c, const Own& own)
{
    auto [candle, n, kind, dn] = c.args<4>();
    std::optional<Kind> grid = kind_of(kind, {Kind::Stock, Kind::Future, Kind::Warrant, Kind::Option});
    if (!grid) return py::none();
    if (bar_names_are_own(c, own))
        if (std::optional<py::object> bars = native_change_candle(candle, n, *grid, dn)) return *bars;
    return change_candle_through_objects(c, candle, n, *grid, dn);
}

py::object get_ta_candle(const Call& c, const Own& own)
{
    auto [sdate, edate, product, kind, dn, cycle] = c.args<6>();
    if (!product_admitted(c, product, kind)) {
        lookup(c, "sys").attr("exit")(kNotSupported);
        return py::none();
    }
    std::optional<Kind> k = kind_of(kind);
    auto builds_natively = [&] { return k && own.still_own(c, {"changeCandle"}) && bar_names_are_own(c, own); };
    bool retime = k == Kind::Stock;

    // The minute lines: straight from the reader's core into minute bars
    // while getCandle2 is the module's own and reads natively; otherwise
    // the list that getCandle2 returns.
    std::optional<MinuteLines> lines;
    std::optional<BarStream> stream;
    py::object list;
    std::optional<std::string_view> p, first, last;
    if (builds_natively() && k != Kind::Option && own.still_own(c, {"getCandle2"}) && (p = exact_utf8(product)) &&
        (first = exact_utf8(sdate)) && (last = exact_utf8(edate)) && reader_is_own(c, own, *k)) {
        // Grouped while read, so that only the bars are held.
        if (std::optional<BarPlan> plan = early_plan(dn, cycle, *k)) stream.emplace(*plan);
        lines.emplace(retime, stream ? &*stream : nullptr);
        if (!native_gather(own, *k, *p, dn, *first, *last, *lines)) {
            lines.reset();
            stream.reset();
        }
    }
    if (!lines) {
        list = lookup(c, "getCandle2")(sdate, edate, product, kind, dn);
        if (builds_natively()) lines = lines_from_list(list, retime);
    }
    if (lines) {
        if (std::optional<py::object> bars = native_bars(c, own, *lines, *k, dn, cycle)) return *bars;
        // The path through Python objects takes over, with the lines as getCandle2 (the
        // module's own, so the same native read) hands them out.
        if (!list) list = lookup(c, "getCandle2")(sdate, edate, product, kind, dn);
    }
    return bar_request_through_objects(c, list, kind, dn, cycle);
}

// getDFCandle: the bar dict of getTACandle as a frame indexed by time.
py::object get_df_candle(const Call& c)
{
    auto [sdate, edate, product, kind, dn, cycle] = c.args<6>();
    py::object candle = lookup(c, "getTACandle")(sdate, edate, product, kind, dn, cycle);
    py::object frame = lookup(c, "pd").attr("DataFrame")(candle);
    return frame.attr("set_index")("time");
}


}  // namespace qv::candle::py
