#include "bars.hpp"

#include <span>

#include "common/py/operations.hpp"

#include <datetime.h>

namespace qv::candle::py {

namespace {

using namespace qv::py;  // the Python operations
using pybind11::handle;

// Reached from step when futures_grid was given a dn other than "0", "1" or "2" and so set no
// start. It raises with the first row that is stepped, after that row's numbers have been
// converted.
[[noreturn]] void unbound_start_time()
{
    raise_error(PyExc_UnboundLocalError, "local variable 'StartTime' referenced before assignment");
}

// Holds no state but the reference to the call, through which every module-level name is looked up
// at its use. Caching such a lookup would change which binding is seen if a name is rebound
// midway.
class ThroughObjects {
public:
    explicit ThroughObjects(const Call& c) : c_(c) {}

    // getTACandle from the gathered minute lines to the bar dict.
    py::object request(py::object candle, handle kind, handle dn, handle cycle)
    {
        // A stock's closing minute takes the time of the minute before it.
        if (equals(kind, "Stock")) {
            py::list out;
            for (handle x : py::iter(candle)) out.append(x.attr("replace")("13:30", "13:29"));
            candle = out;
        }
        // Each line split into its fields.
        {
            py::list out;
            for (handle x : py::iter(candle)) out.append(x.attr("strip")("\n").attr("split")(","));
            candle = out;
        }
        // The fold works in place and only touches the lists just built here, not the object that
        // was passed in. It must come before the stamps are parsed, since it compares clock texts.
        if (equals(kind, "Future")) fold(candle);
        // Each row stamped with the end of its minute: [end, code, open, ...].
        {
            py::list out;
            for (handle x : py::iter(candle)) {
                // Each step has its own local because C++ leaves the order of argument evaluation
                // open. Strptime is looked up before the text is joined, and timedelta only after
                // parsing succeeded.
                py::object stamp = strptime_of();
                py::object date = item(x, 0);
                py::object text = add(date, item(x, 1));
                py::object start = stamp(text, kMinuteFormat);
                py::object minute = timedelta(0, 60);
                py::object end = add(start, minute);
                py::list head;
                head.append(end);
                // Dropping the date and clock fields for one end time moves the code to index 1
                // and the six numbers to 2 through 7, the layout that read expects.
                out.append(add(head, slice(x, py::int_(2), py::none())));
            }
            candle = out;
        }
        py::object bars = name("changeCandle")(candle, cycle, kind, dn);
        // The bar dict: one array per bar position, keys in that order.
        py::dict result;
        // Bars is walked once per column and np is looked up afresh each time, before that
        // column's values are read.
        for (Py_ssize_t k = 0; k < 8; ++k) {
            py::object array = name("np").attr("array");
            py::list column;
            for (handle x : py::iter(bars)) column.append(item(x, k));
            result[kBarKeys[k]] = array(column);
        }
        return result;
    }

    py::object change_candle(handle candle, handle n, Kind kind, handle dn)
    {
        if (kind == Kind::Stock || kind == Kind::Warrant) return stock_grid(candle, n, kind);
        return futures_grid(candle, n, kind, dn);
    }

private:
    py::object name(const char* n) const { return lookup(c_, n); }

    // Every helper looks its names up before it evaluates what it is handed
    // to evaluate, as the interpreter evaluates a call: callee, then arguments.
    py::object strptime_of() const { return name("datetime").attr("datetime").attr("strptime"); }

    py::object timedelta(long days, long seconds) const
    {
        return name("datetime").attr("timedelta")(py::int_(days), py::int_(seconds));
    }

    // date + clock as a date-time
    py::object at(handle date, const char* clock) const
    {
        py::object stamp = strptime_of();
        return stamp(add(date, py::str(clock)), kMinuteFormat);
    }

    // str(t).replace("-", "")[0:8]
    py::object date_of(handle t) const { return slice(name("str")(t).attr("replace")("-", ""), 0, 8); }

    py::object len(handle o) const { return name("len")(o); }

    Py_ssize_t size(handle o) const
    {
        py::object n = len(o);
        // A length too big for Py_ssize_t raises OverflowError here; with a null exception type it
        // would be clipped silently.
        Py_ssize_t v = PyNumber_AsSsize_t(n.ptr(), PyExc_OverflowError);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        return v;
    }

    // float(row[k])
    py::object float_at(handle row, Py_ssize_t k) const
    {
        py::object to_float = name("float");
        py::object value = item(row, k);
        return to_float(value);
    }

    // The closing minutes of futures rows folded, in place: a row at 13:45 (the
    // day session's close), at 05:00 (the night session's), or at 13:30 where
    // its contract ends (the last row, or the next row has another code) is
    // merged into the nearest row before it that stays (the larger high and
    // smaller low as the text of a float, its close and amount, the volumes
    // summed as a float) and then deleted. The first row is never folded.
    void fold(handle candle)
    {
        Py_ssize_t n = size(candle);
        std::vector<Py_ssize_t> deleted;
        // Row 0 is never merged, so the backward search below always finds a row that stays. The
        // length read before the loop holds throughout, since rows are deleted only at the end.
        for (Py_ssize_t i = 1; i < n; ++i) {
            bool day = equals(item(item(candle, i), 1), "13:45");
            bool night = equals(item(item(candle, i), 1), "05:00");
            bool contract = false;
            if (equals(item(item(candle, i), 1), "13:30")) {
                // A 13:30 row is merged only where its contract ends: it is the last row, or the
                // next row has another code. Elsewhere it is an ordinary minute.
                if (i == size(candle) - 1) {
                    contract = true;
                } else {
                    py::object code = item(item(candle, i), 2);
                    contract = compare(code, item(item(candle, i + 1), 2), Py_NE);
                }
            }
            if (!(day || night || contract)) continue;
            // The nearest row before that stays: a closing minute right after
            // another one is not lost with it. Merged rows are listed in
            // ascending order, so a run of them ends the list.
            Py_ssize_t j = i - 1;
            // If row 4 was merged and row 5 is to be merged too, j starts at 4, matches the end of
            // the list and drops to 3, so both go into row 3.
            for (auto k = deleted.rbegin(); k != deleted.rend() && *k == j; ++k) --j;
            py::object to = item(candle, j), from = item(candle, i);
            // Each value is evaluated before the next, the earlier row's first,
            // so that of two unreadable values the interpreter's is reported.
            auto larger_or_smaller = [&](const char* which, Py_ssize_t k) {
                py::object to_str = name("str"), pick = name(which);
                py::object a = float_at(to, k);
                py::object b = float_at(from, k);
                return to_str(pick(a, b));
            };
            // Here rows still have the split layout: 4 is the high, 5 the low, 6 the close, 7 the
            // volume and 8 the amount. The open at 3 stays, volumes are added, and close and
            // amount are taken from the later row.
            set_item(to, 4, larger_or_smaller("max", 4));
            set_item(to, 5, larger_or_smaller("min", 5));
            set_item(to, 6, item(from, 6));
            py::object volume = float_at(to, 7);
            set_item(to, 7, add(volume, float_at(from, 7)));
            set_item(to, 8, item(from, 8));
            deleted.push_back(i);
        }
        // Deleting from the highest index down keeps the remaining indices valid.
        for (auto it = deleted.rbegin(); it != deleted.rend(); ++it) {
            py::object key = py::int_(*it);
            if (PyObject_DelItem(candle.ptr(), key.ptr()) != 0) throw py::error_already_set();
        }
    }

    py::object cycle(handle N) const
    {
        py::object n = name("int")(N);
        // With a length of zero or less the grid would never reach a later minute, and the loop in
        // step would not end normally.
        if (compare(n, py::int_(1), Py_LT)) raise_error(PyExc_ValueError, "bar length must be at least one minute");
        py::object make = name("datetime").attr("timedelta");
        py::object seconds = mul(n, py::int_(60));
        return make(py::int_(0), seconds);
    }

    // The numbers in v are open, high, low, close, volume and amount, so v[k] belongs at index 2 +
    // k of a bar.
    struct Row {
        py::object t, p, v[6];
    };

    Row read(handle candle, Py_ssize_t i) const
    {
        Row r;
        r.t = item(item(candle, i), 0);
        r.p = item(item(candle, i), 1);
        for (int k = 0; k < 6; ++k) r.v[k] = float_at(item(candle, i), 2 + k);
        return r;
    }

    // `while T > StartTime: StartTime = StartTime + Cycle` for naive
    // datetimes and a timedelta, all but the last addition in one step: the
    // grid point before the first at or after t. The sums grow, so the last
    // one overflows (and raises the interpreter's OverflowError) exactly
    // when the loop's would. Other values are left to the loop.
    static py::object jump(py::object start, handle cycle, handle t)
    {
        if (!PyDateTimeAPI) {
            PyDateTime_IMPORT;  // this file's own table of the datetime types
            if (!PyDateTimeAPI) throw py::error_already_set();
        }
        PyObject *s = start.ptr(), *c = cycle.ptr(), *e = t.ptr();
        if (!PyDateTime_CheckExact(s) || !PyDateTime_CheckExact(e) || !PyDelta_CheckExact(c) ||
            PyDateTime_DATE_GET_TZINFO(s) != Py_None || PyDateTime_DATE_GET_TZINFO(e) != Py_None)
            return start;
        // (t - start - 1us) // cycle whole cycles stay below t; t - start
        // and cycle are positive and below the datetime range, so neither
        // the difference nor the product overflows.
        py::object gap = steal(PyNumber_Subtract(e, s));
        // A zero cycle would make the floor division fail and a negative one would point away from
        // t; both go back unchanged.
        if (!PyDelta_CheckExact(gap.ptr()) || !compare(cycle, steal(PyDelta_FromDSU(0, 0, 0)), Py_GT)) return start;
        // Taking off one microsecond, the finest datetime step, keeps a t on a grid point from
        // counting as passed. From 09:00 with five minutes, t = 09:10 gives one whole cycle and
        // 09:05; t = 09:12 gives two and 09:10. The loop in step then adds the last cycle.
        gap = steal(PyNumber_Subtract(gap.ptr(), steal(PyDelta_FromDSU(0, 0, 1)).ptr()));
        py::object whole = steal(PyNumber_FloorDivide(gap.ptr(), c));
        if (!truth(whole)) return start;
        return add(start, mul(cycle, whole));
    }

    // The bar step; returns the new StartTime.
    py::object step(py::list& bars, py::object start, handle cycle, const Row& r, handle t) const
    {
        if (!start) unbound_start_time();
        // Start is the inclusive end of the open bar. From 09:00 with five minutes, a minute
        // ending 09:01 opens the bar 09:05, 09:05 still joins it, and 09:06 opens 09:10.
        if (compare(t, start, Py_GT)) {
            start = jump(start, cycle, t);
            for (unsigned k = 1; compare(t, start, Py_GT); ++k) {
                start = add(start, cycle);
                // Values that jump leaves alone may need a very long loop, so pending signals are
                // handled every 4096 additions to keep it interruptible.
                if (k % 4096 == 0) check_signals();
            }
            py::list bar;
            bar.append(start);
            bar.append(r.p);
            for (const py::object& v : r.v) bar.append(v);
            bars.append(bar);
        } else {
            // Merging needs a bar in the list already. The open and the code stay those of the
            // bar's first minute, volume is summed, and close and amount are replaced by the
            // latest.
            if (compare(r.v[1], item(item(bars, -1), 3), Py_GT)) set_item(item(bars, -1), 3, r.v[1]);
            if (compare(r.v[2], item(item(bars, -1), 4), Py_LT)) set_item(item(bars, -1), 4, r.v[2]);
            set_item(item(bars, -1), 5, r.v[3]);
            set_item(item(bars, -1), 6, add(item(item(bars, -1), 6), r.v[4]));
            set_item(item(bars, -1), 7, r.v[5]);
        }
        return start;
    }

    // A cut never moves a bar's end to or before the end of the bar before it.
    void cut(py::list& bars, handle end) const
    {
        // The length test comes first because a single bar has no item -2. With bars ending 13:30
        // and 13:40, a cut to 13:30 leaves 13:40 standing, so two bars never share an end.
        if (compare(len(bars), py::int_(2), Py_LT) || compare(end, item(item(bars, -2), 0), Py_GT)) set_item(item(bars, -1), 0, end);
    }

    py::object last_end(const py::list& bars) const { return item(item(bars, -1), 0); }

    // A closing minute of a warrant or an option counts at the close.
    py::object closing(handle t, Kind kind) const
    {
        static constexpr std::pair<const char*, const char*> warrant[] = {{"13:31", "13:30"}};
        static constexpr std::pair<const char*, const char*> option[] = {{"13:46", "13:45"}, {"05:01", "05:00"}};
        std::span<const std::pair<const char*, const char*>> closes = warrant;
        if (kind == Kind::Option) closes = option;
        // Without this a warrant minute ending 13:31 would lie past a grid point at 13:30 and open
        // a bar of its own after the close.
        for (const auto& [end, close] : closes)
            if (compare(t, at(date_of(t), end), Py_EQ)) return at(date_of(t), close);
        return py::reinterpret_borrow<py::object>(t);
    }

    py::object stock_grid(handle candle, handle n, Kind kind)
    {
        py::object cyc = cycle(n);
        // The grid starts on the first row's day, so candle must hold at least one row.
        py::object start = at(date_of(item(item(candle, 0), 0)), "09:00");
        py::list bars;
        for (Py_ssize_t i = 0; i < size(candle); ++i) {
            Row r = read(candle, i);
            py::object t = r.t;
            if (kind == Kind::Warrant) t = closing(t, kind);
            start = step(bars, start, cyc, r, t);
            if (i == size(candle) - 1) break;
            py::object day = date_of(item(item(candle, i), 0));
            py::object next = date_of(item(item(candle, i + 1), 0));
            py::object close = at(day, "13:30");
            py::object open = at(next, "09:00");
            // With 60 minutes the day's last bar ends at 14:00; it is cut to 13:30 and the next
            // day starts again at 09:00. If the last bar ended before 13:30, start is kept and the
            // grid runs on into the next day.
            if (compare(day, next, Py_NE) && compare(last_end(bars), close, Py_GE)) {
                start = open;
                cut(bars, close);
            }
        }
        // The loop breaks at the last row before its day-change test, so the final day's close is
        // applied here.
        py::object last = date_of(item(candle, -1).attr("__getitem__")(0));
        if (compare(last_end(bars), at(last, "13:30"), Py_GE)) cut(bars, at(last, "13:30"));
        return bars;
    }

    py::object futures_grid(handle candle, handle n, Kind kind, handle dn)
    {
        py::object date = date_of(item(item(candle, 0), 0));
        py::object cyc = cycle(n);
        py::object start;
        // Any other dn leaves start null, which step turns into the unbound-variable error.
        if (equals(dn, "0") || equals(dn, "1")) start = at(date, "08:45");
        else if (equals(dn, "2")) start = at(date, "15:00");
        py::list bars;
        for (Py_ssize_t i = 0; i < size(candle); ++i) {
            Row r = read(candle, i);
            py::object t = r.t;
            if (kind == Kind::Option) t = closing(t, kind);
            start = step(bars, start, cyc, r, t);
            if (i == size(candle) - 1) break;
            py::object next_t = item(item(candle, i + 1), 0);
            py::object next_p = item(item(candle, i + 1), 1);
            py::object next_d = date_of(next_t);
            // Taken from t after closing has adjusted it, and not updated for the last row, where
            // the loop has already left.
            date = date_of(t);
            if (equals(dn, "0")) {
                // Both sessions are on one grid, so the break is found from two neighbouring rows
                // lying on either side of 06:00 or 14:00. With 45 minutes from 15:00 the night's
                // last bar ends at 05:15 and is cut to 05:00.
                if (compare(t, at(date, "06:00"), Py_LT) && compare(next_t, at(date, "06:00"), Py_GE)) {
                    start = at(date, "08:45");
                    if (compare(last_end(bars), at(date, "05:00"), Py_GT)) cut(bars, at(date, "05:00"));
                } else if (compare(t, at(date, "14:00"), Py_LT) && compare(next_t, at(date, "14:00"), Py_GE)) {
                    start = at(date, "15:00");
                    if (compare(r.p, next_p, Py_EQ) && compare(last_end(bars), at(date, "13:45"), Py_GT))
                        cut(bars, at(date, "13:45"));
                    else if (compare(r.p, next_p, Py_NE) && compare(last_end(bars), at(date, "13:30"), Py_GT))
                        cut(bars, at(date, "13:30"));
                }
            } else if (equals(dn, "1")) {
                // Only the day session is present, so a change of date marks its end. The close is
                // 13:45 while the code stays the same and 13:30 when the next row has another one;
                // a last bar ending earlier leaves the grid running.
                if (compare(date, next_d, Py_NE) && compare(r.p, next_p, Py_EQ) &&
                    compare(last_end(bars), at(date, "13:45"), Py_GE)) {
                    start = at(next_d, "08:45");
                    cut(bars, at(date, "13:45"));
                } else if (compare(date, next_d, Py_NE) && compare(r.p, next_p, Py_NE) &&
                           compare(last_end(bars), at(date, "13:30"), Py_GE)) {
                    start = at(next_d, "08:45");
                    cut(bars, at(date, "13:30"));
                }
            } else if (equals(dn, "2")) {
                // The test looks at the bar's end, not at the next row, so it can hold while the
                // night still has minutes left. Start then becomes 15:00 of the next row's day,
                // and remaining minutes, being earlier, merge into the cut bar. Its end of 05:00
                // keeps the test true, so the night's last row moves start to the next session's
                // day.
                if (compare(last_end(bars), at(date, "05:00"), Py_GE) && compare(last_end(bars), at(date, "06:00"), Py_LT)) {
                    start = at(next_d, "15:00");
                    cut(bars, at(date, "05:00"));
                }
            }
        }
        // The final bar has no next row to reveal a break, so its end alone picks the close: 13:40
        // goes to 13:30, 14:45 to 13:45 and 05:15 to 05:00. Strict bounds leave an end exactly on
        // a close as it is. The day is that of the row before the last, or of the only row.
        if (compare(at(date, "13:30"), last_end(bars), Py_LT) && compare(last_end(bars), at(date, "13:45"), Py_LT))
            cut(bars, at(date, "13:30"));
        else if (compare(at(date, "13:45"), last_end(bars), Py_LT) && compare(last_end(bars), at(date, "15:00"), Py_LT))
            cut(bars, at(date, "13:45"));
        else if (compare(at(date, "05:00"), last_end(bars), Py_LT) && compare(last_end(bars), at(date, "07:00"), Py_LT))
            cut(bars, at(date, "05:00"));
        return bars;
    }

    // A reference, not a copy: the object must not outlive the call, and both functions below use
    // it as a temporary.
    const Call& c_;
};

}  // namespace

py::object bar_request_through_objects(const Call& c, py::object candle, py::handle kind, py::handle dn,
                                       py::handle cycle)
{
    return ThroughObjects(c).request(std::move(candle), kind, dn, cycle);
}

py::object change_candle_through_objects(const Call& c, py::handle candle, py::handle n, Kind kind, py::handle dn)
{
    return ThroughObjects(c).change_candle(candle, n, kind, dn);
}

}  // namespace qv::candle::py
