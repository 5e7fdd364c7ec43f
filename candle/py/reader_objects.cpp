/*
 * Reads the minute files step by step with Python operations. run picks a route by kind: list the
 * folders, keep the dates from d1 to d2, read each file, filter its lines by fixed column windows
 * and append the matches to candle_. Stocks, warrants and futures end in count_limit, which cuts
 * the whole list, while options end in regroup, which cuts calls and puts separately per strike
 * group. Module-level names are looked up at the moment of use and operands run in the
 * interpreter's order, because a script can observe both; keep that order when editing.
 */
#include "reader.hpp"

#include "common/py/operations.hpp"

namespace qv::candle::py {

namespace {

using namespace qv::py;  // the Python operations
using pybind11::handle;

// A guard of the both-session readers: drops every failure of its steps but
// Ctrl-C and SystemExit, which always reach the caller.
template <class F>
void guard(F&& steps)
{
    // Nothing is rolled back: lines that the steps appended to candle_ before failing stay there.
    try {
        steps();
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit)) throw;
    } catch (...) {
    }
}

class ThroughObjects {
public:
    ThroughObjects(const Call& c, py::object num, handle product, handle dn, handle d1, handle d2)
        : c_(c), num_(std::move(num)), product_(py::reinterpret_borrow<py::object>(product)), prod_(product_),
          dn_(py::reinterpret_borrow<py::object>(dn)), d1_(py::reinterpret_borrow<py::object>(d1)),
          d2_(py::reinterpret_borrow<py::object>(d2))
    {
    }

    py::object run(Kind kind)
    {
        // The window end fixes the code length. Columns 14 to 20 hold a comma, four characters and
        // a comma, as in ",1234,"; an end of 22 makes room for six characters. A code of another
        // length matches no line.
        switch (kind) {
        case Kind::Stock: return plain(kStock, 20);
        case Kind::Warrant: return plain(kWarrant, 22);
        case Kind::Future: return future();
        case Kind::Option: return option();
        }
        return py::none();
    }

private:
    py::object name(const char* n) const { return lookup(c_, n); }

    // An unset APPDATA raises KeyError. Callers build the folder paths outside any guard, so that
    // error reaches the script.
    py::object env_path(const Folder& f) const
    {
        py::object environ = name("os").attr("environ");
        return add(item(environ, py::str("APPDATA")), py::str(f.text));
    }

    py::object file_path(handle dir, handle date, const Folder& f) const
    {
        return add(add(dir, date), py::str(f.suffix));
    }

    py::object listdir(handle path) const { return name("os").attr("listdir")(path); }

    // Both ends are included. Eight-digit dates sort as text in calendar order: "20240131" is
    // below "20240201".
    bool in_range(handle t) const { return compare(t, d1_, Py_GE) && compare(t, d2_, Py_LE); }

    // One folder, each date once.
    py::list one_folder_dates(handle path) const
    {
        // Sorting puts names with the same first eight characters side by side, so comparing with
        // the previous one is enough to drop repeats: "20240102a" and "20240102b" give one date.
        py::object names = name("sorted")(listdir(path));
        py::list dates;
        py::object prev;
        for (handle n : names) {
            py::object t = slice(n, 0, 8);
            bool repeat = prev && compare(t, prev, Py_EQ);
            prev = t;
            if (!repeat && in_range(t)) dates.append(t);
        }
        return dates;
    }

    // A date found in just one folder is kept. The caller then fails to open the other session's
    // file, and its guard drops that failure.
    py::list two_folder_dates(handle day, handle night) const
    {
        // the day folder is listed first: with both missing it is the one named
        py::object day_names = listdir(day);
        py::object night_names = listdir(night);
        py::object names = add(day_names, night_names);
        py::list taken;
        for (handle n : names) taken.append(slice(n, 0, 8));
        py::list dates;
        for (handle t : name("sorted")(name("set")(taken)))
            if (in_range(t)) dates.append(t);
        return dates;
    }

    // with open(path) as f: data = f.readlines()
    py::object read_lines(handle path)
    {
        py::object mgr = name("open")(path);
        // __exit__ is fetched before __enter__ runs, so a manager lacking it fails before anything
        // is entered.
        py::object exit = mgr.attr("__exit__");
        py::object f = mgr.attr("__enter__")();
        py::object data;
        try {
            data = f.attr("readlines")();
        } catch (py::error_already_set& e) {
            py::object suppress = exit(e.type(), e.value(), e.trace());
            if (!truth(suppress)) throw;
            // A true result from __exit__ swallows the read error, and the local `data` then still
            // holds the previous file's lines. On the first file there are none, hence
            // UnboundLocalError.
            if (!data_) {
                raise_error(PyExc_UnboundLocalError, "local variable 'data' referenced before assignment");
            }
            return data_;
        }
        exit(py::none(), py::none(), py::none());
        data_ = data;
        return data;
    }

    // [x.strip("\n") for x in data if x[a:b] == "," + code + ","]
    py::list keep(handle data, Py_ssize_t a, Py_ssize_t b, handle code) const
    {
        py::list out;
        py::object target;
        // Joining commas to a plain str has no side effects, so the target is built once; another
        // type gets it rebuilt per line. With no lines it is not built, and an unsuitable code
        // raises nothing.
        bool fixed = PyUnicode_CheckExact(code.ptr());
        for (handle x : py::iter(py::reinterpret_borrow<py::object>(data))) {
            py::object window = slice(x, a, b);
            if (!target || !fixed) target = add(add(py::str(","), code), py::str(","));
            if (compare(window, target, Py_EQ)) out.append(x.attr("strip")("\n"));
        }
        return out;
    }

    // [x.strip("\n") for x in data if x[14:18] == "," + sym[0:3] and
    //  (x[23:26] == sym[-2:] + "," or x[23:26] == other[-2:] + ",")]
    py::list series(handle data, handle sym, handle other) const
    {
        // For sym "ABC18000L4" the line must have ",ABC" at 14 to 17 and "L4," at 23 to 25. The
        // five characters between are not compared, so every strike passes. A null `other` leaves
        // sym's ending as the sole choice.
        py::list out;
        py::object minus2 = py::int_(-2), none = py::none();
        for (handle x : py::iter(py::reinterpret_borrow<py::object>(data))) {
            // each operand in the interpreter's order, left to right
            py::object window = slice(x, 14, 18);
            if (!compare(window, add(py::str(","), slice(sym, 0, 3)), Py_EQ)) continue;
            py::object month_window = slice(x, 23, 26);
            bool month = compare(month_window, add(slice(sym, minus2, none), py::str(",")), Py_EQ);
            if (!month && other) {
                month_window = slice(x, 23, 26);
                month = compare(month_window, add(slice(other, minus2, none), py::str(",")), Py_EQ);
            }
            if (month) out.append(x.attr("strip")("\n"));
        }
        return out;
    }

    bool product_len_is(long n) const { return compare(name("len")(product_), py::int_(n), Py_EQ); }

    // With num 5 and 300 lines the slice is [-5:]. With num 0, as getCandle2 passes, it is [0:],
    // which keeps everything.
    py::object count_limit()
    {
        num_ = name("min")(num_, name("len")(candle_));
        return slice(candle_, steal(PyNumber_Negative(num_.ptr())), py::none());
    }

    py::object plain(const Folder& f, Py_ssize_t end)
    {
        py::object path = env_path(f);
        for (handle date : one_folder_dates(path)) {
            check_signals();
            py::object data = read_lines(file_path(path, date, f));
            extend(candle_, keep(data, 14, end, prod_));
        }
        return count_limit();
    }

    // The length is tested on product_, not prod_, so a three-character product is resolved again
    // from the lines of each file.
    void future_file(handle path)
    {
        py::object data = read_lines(path);
        if (product_len_is(3)) prod_ = name("getFutureName")(product_, data);
        extend(candle_, keep(data, 14, 21, prod_));
    }

    py::object future()
    {
        if (equals(dn_, "0")) {
            py::object day = env_path(kFuture), night = env_path(kFutureNight);
            for (handle date : two_folder_dates(day, night)) {
                // Signals are polled outside the guard, so whatever a Python signal handler raises
                // reaches the caller instead of being dropped.
                check_signals();
                guard([&] { future_file(file_path(day, date, kFuture)); });
                check_signals();
                guard([&] { future_file(file_path(night, date, kFutureNight)); });
            }
        } else if (equals(dn_, "1")) {
            future_session(kFuture);
        } else if (equals(dn_, "2")) {
            future_session(kFutureNight);
        }
        return count_limit();
    }

    // There is no guard here: unlike the both-session read, one unreadable file ends the call with
    // its error.
    void future_session(const Folder& f)
    {
        py::object path = env_path(f);
        for (handle date : one_folder_dates(path)) {
            check_signals();
            future_file(file_path(path, date, f));
        }
    }

    py::object read_or_empty(handle path)
    {
        py::object data = py::list();
        guard([&] { data = read_lines(path); });
        return data;
    }

    // getOptionName runs before the length test, so its failure skips the file for a product of
    // any length. Other lengths than 3, 8 and 10 add nothing, whereas option_one_file matches them
    // as they stand.
    void option_both_file(handle data)
    {
        auto [call, put] = unpack2(name("getOptionName")(product_, data));
        if (product_len_is(3)) {
            extend(candle_, series(data, call, handle()));
            extend(candle_, series(data, put, handle()));
        } else if (product_len_is(8)) {
            extend(candle_, keep(data, 14, 26, call));
            extend(candle_, keep(data, 14, 26, put));
        } else if (product_len_is(10)) {
            extend(candle_, keep(data, 14, 26, product_));
        }
    }

    void option_one_file(handle data)
    {
        if (product_len_is(3)) {
            auto [call, put] = unpack2(name("getOptionName")(product_, data));
            // One pass accepts either ending, so calls and puts stay in file order until regroup
            // sorts them.
            extend(candle_, series(data, call, put));
        } else if (product_len_is(8)) {
            auto [call, put] = unpack2(name("getOptionName")(product_, data));
            py::list both = keep(data, 14, 26, call);
            extend(both, keep(data, 14, 26, put));
            extend(candle_, both);
        } else {
            extend(candle_, keep(data, 14, 26, product_));
        }
    }

    py::object option()
    {
        if (equals(dn_, "0")) {
            py::object day = env_path(kOption), night = env_path(kOptionNight);
            for (handle date : two_folder_dates(day, night)) {
                check_signals();
                py::object data_d = read_or_empty(file_path(day, date, kOption));
                py::object data_n = read_or_empty(file_path(night, date, kOptionNight));
                // Separate guards let the night lines through when the day's fail.
                guard([&] { option_both_file(data_d); });
                guard([&] { option_both_file(data_n); });
            }
        } else if (equals(dn_, "1")) {
            option_session(kOption);
        } else if (equals(dn_, "2")) {
            option_session(kOptionNight);
        }
        return regroup();
    }

    void option_session(const Folder& f)
    {
        py::object path = env_path(f);
        for (handle date : one_folder_dates(path)) {
            check_signals();
            option_one_file(read_lines(file_path(path, date, f)));
        }
    }

    // The lines of one side of a strike group, symbol by symbol.
    py::list side(handle group, const char* low, const char* high)
    {
        // Character 23 is the symbol's ninth: A to L marks a call, M to X a put. The result is
        // sorted by symbol, and lines of one symbol keep their gathered order.
        py::list keys;
        for (handle x : group)
            if (compare(item(x, 23), py::str(low), Py_GE) && compare(item(x, 23), py::str(high), Py_LE))
                keys.append(slice(x, 14, 26));
        py::list lines;
        for (handle k : name("sorted")(name("set")(keys)))
            for (handle x : group)
                if (compare(slice(x, 14, 26), k, Py_EQ)) lines.append(x);
        return lines;
    }

    // num_ stays unchanged, so the limit applies afresh to each side: with num 3, ten calls give
    // the last three and two puts give both.
    py::object last(handle lines)
    {
        py::object n = name("min")(num_, name("len")(lines));
        return slice(lines, steal(PyNumber_Negative(n.ptr())), py::none());
    }

    // The key stops before the month letter, so ",ABC18000A4," and ",ABC18000M4," share the key
    // ",ABC18000". Groups follow in text order, calls before puts.
    py::object regroup()
    {
        py::list result;
        py::list keys;
        for (handle x : candle_) keys.append(slice(x, 14, 23));
        for (handle key : name("sorted")(name("set")(keys))) {
            py::list group;
            for (handle x : candle_)
                if (compare(slice(x, 14, 23), key, Py_EQ)) group.append(x);
            py::list calls = side(group, "A", "L");
            py::list puts = side(group, "M", "X");
            py::object kept_calls = last(calls);
            py::object kept_puts = last(puts);
            extend(result, kept_calls);
            extend(result, kept_puts);
        }
        return result;
    }

    const Call& c_;
    py::object num_;
    // product_ must be declared before prod_, which is initialised from it.
    py::object product_, prod_, dn_, d1_, d2_;
    py::list candle_;
    py::object data_;  // the last file's lines, as the local keeps them
};

}  // namespace

// A fresh object per call keeps gathered lines and the resolved product from leaking into the next
// one.
py::object read_through_objects(const Call& c, py::object num, py::handle product, py::handle dn, py::handle d1,
                                py::handle d2, Kind kind)
{
    return ThroughObjects(c, std::move(num), product, dn, d1, d2).run(kind);
}

}  // namespace qv::candle::py
