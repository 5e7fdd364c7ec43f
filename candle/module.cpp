// quorvaninfo.Tessaro.candle: minute-data reader and bar builder.
//
// The readers take the native path (candle/reader.*) while a call is in the
// common form: text arguments, UTF-8 as the default text and file-name
// encoding, and every module-level name the reader uses still bound to the
// module's own object. Otherwise they run the same steps through Python
// objects (class Interpreted), so a script sees the interpreter's semantics
// whatever it has rebound or passed.
//
// The bar builder does the same: getTACandle parses the reader's kept lines
// into minute records (candle/bars.*) and builds the bar dict natively while
// getCandle2, changeCandle, datetime and the builtins it uses are the
// module's own; anything else, and anything that would raise, runs through
// Python objects (class InterpretedBars), which decide what is raised.
#include <cstring>
#include <memory>
#include <optional>

#include "candle/bars.hpp"
#include "candle/reader.hpp"
#include "common/py/errors.hpp"
#include "common/py/function.hpp"
#include "common/py/module.hpp"

#include <datetime.h>

namespace py = pybind11;
using qv::py::Call;
using qv::py::is_own;
using qv::py::lookup;
namespace core = qv::candle;

namespace {

// What the native path stands in for, taken at import.
struct Own {
    // attr_is compares objects by identity, and `environ` and `listdir` are attributes of `os`.
    // They are kept apart from it because a script can leave `os` bound and still replace
    // os.listdir, and that alone must send a call through Python objects.
    py::object os, environ, listdir;
    py::object open, sorted, set, len, min, chr, ord;
    // Filled in with what def_function returns, after the functions that share this struct are
    // already made. A read of futures or options is native only while these names are still bound
    // to these very objects.
    py::object get_future_name, get_option_name;
    // the bar builder's
    py::object get_candle2, change_candle;
    // Of the numpy objects, arrays_are_own compares `np` and `np.array`. `np_empty`, `np_fromiter`
    // and `np_intp` are not compared: the column builders call them straight from here.
    py::object datetime, datetime_class, timedelta, np, np_array, np_empty, np_fromiter, np_intp, object_dtype;
    py::object int_, float_, str, max;
};
using OwnPtr = std::shared_ptr<Own>;

// ---- Python operations, as the interpreter evaluates them

py::object steal(PyObject* o)
{
    // Takes over a new reference, so a borrowed one must not be passed. Null means the C call has
    // set a Python error, which becomes a C++ exception here; the callers below can therefore nest
    // calls without testing each result.
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// PyNumber_Add falls back to sequence concatenation, so this one helper serves str + str, list +
// list and datetime + timedelta alike.
py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }

// Goes through the object's own indexing with a real slice object, so bounds behave as in a
// script: None is an open end, negative bounds count from the end, and a range past the end gives
// a shorter text instead of an error. A line cut short therefore fails a window comparison and
// does not raise.
py::object slice(py::handle o, py::handle a, py::handle b)
{
    py::object s = steal(PySlice_New(a.ptr(), b.ptr(), nullptr));
    return steal(PyObject_GetItem(o.ptr(), s.ptr()));
}

py::object slice(py::handle o, Py_ssize_t a, Py_ssize_t b) { return slice(o, py::int_(a), py::int_(b)); }

// Unlike slice, an index past the end or a missing key raises here, and that IndexError or
// KeyError is part of the behaviour the callers reproduce.
py::object item(py::handle o, py::handle key) { return steal(PyObject_GetItem(o.ptr(), key.ptr())); }

py::object item(py::handle o, Py_ssize_t i) { return item(o, py::int_(i)); }

bool truth(py::handle o)
{
    // The result is -1 when the object's own truth test raises, so it must be checked before it is
    // read as a bool.
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// A rich comparison may return any object, and its truth is a second step that can raise as well.
// Going through both keeps user-defined operators working as they do in an `if` statement.
bool cmp(py::handle a, py::handle b, int op) { return truth(steal(PyObject_RichCompare(a.ptr(), b.ptr(), op))); }

// Equality between unrelated types is false and not an error, so an int 0 does not match "0"; a
// selector or kind of another type simply falls through the chains of eq calls.
bool eq(py::handle a, const char* text) { return cmp(a, py::str(text), Py_EQ); }

// This is `list += items`. The returned reference is dropped at once, so the first argument must
// be a real list, which is changed in place; the result for an immutable sequence would be lost.
void extend(py::handle list, py::handle items) { steal(PySequence_InPlaceConcat(list.ptr(), items.ptr())); }

// `a, b = value`
std::pair<py::object, py::object> unpack2(py::handle value)
{
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        // The message is replaced only when the type offers no iteration at all. A TypeError
        // raised inside an object's own __iter__ passes through unchanged, as it does in an
        // unpacking statement.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(value.ptr())->tp_iter &&
            !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    // The iterator is owned before the first item is asked for, so each throw below releases it.
    // PyIter_Next returns null both at the end and on failure, hence the PyErr_Occurred tests
    // after it.
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::object got[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* x = PyIter_Next(it);
        if (!x) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw py::error_already_set();
        }
        got[i] = py::reinterpret_steal<py::object>(x);
    }
    // A third item has to be pulled to tell two values from more than two, so a generator is
    // advanced one step past the pair.
    if (PyObject* extra = PyIter_Next(it)) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {std::move(got[0]), std::move(got[1])};
}

// A guard of the both-session readers: drops every failure of its steps but
// Ctrl-C and SystemExit, which always reach the caller.
template <class F>
void guard(F&& steps)
{
    // Whatever the steps had done before the failure stays done. If the put lines of an option
    // file fail after its call lines were appended, the call lines remain in the result and the
    // read goes on with the next step.
    try {
        steps();
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit)) throw;
    } catch (...) {
    }
}

void check_signals()
{
    // Python signal handlers run when the interpreter is asked to check. The loops over files and
    // over bar steps call this so that Ctrl-C can end a long request.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// ---- the common form

bool attr_is(py::handle o, const char* name, py::handle own)
{
    PyObject* a = PyObject_GetAttrString(o.ptr(), name);
    if (!a) {
        PyErr_Clear();
        return false;
    }
    // Only the address is used after this release. `own` is kept alive by its struct, so its
    // address cannot belong to another object, and the comparison below stays meaningful even if
    // `a` is freed here.
    Py_DECREF(a);
    return a == own.ptr();
}

// A plain str whose UTF-8 form exists (no lone surrogate).
bool utf8_text(py::handle o, std::string_view* out = nullptr)
{
    // Subclasses are refused because they may override slicing or comparison, which the native
    // path would bypass.
    if (!PyUnicode_CheckExact(o.ptr())) return false;
    Py_ssize_t n = 0;
    // The UTF-8 form is cached inside the str object, so the view written to `out` is valid for as
    // long as that object lives. Callers must keep the argument or the list holding it while they
    // use the view.
    const char* s = PyUnicode_AsUTF8AndSize(o.ptr(), &n);
    if (!s) {
        PyErr_Clear();
        return false;
    }
    if (out) *out = {s, static_cast<std::size_t>(n)};
    return true;
}

bool codec_is_utf8(py::handle name)
{
    // The codec registry maps aliases to one name, so "UTF8", "utf8" and "utf-8" all compare equal
    // after the lookup.
    return py::module_::import("codecs").attr("lookup")(name).attr("name").cast<std::string>() == "utf-8";
}

// open() without an encoding decodes UTF-8 and names are UTF-8 with
// surrogateescape, without a warning about the default encoding.
bool encodings_are_utf8() noexcept
{
    try {
        py::module_ sys = py::module_::import("sys");
        py::object flags = sys.attr("flags");
        // With this flag set, open() without an encoding emits a warning. The native reader would
        // not, so such a process uses Python objects.
        if (truth(flags.attr("warn_default_encoding"))) return false;
        // UTF-8 mode overrides the locale, so the locale's encoding is asked for only when that
        // mode is off.
        bool text = truth(flags.attr("utf8_mode")) ||
                    codec_is_utf8(py::module_::import("_locale").attr("getencoding")());
        return text && codec_is_utf8(sys.attr("getfilesystemencoding")()) &&
               sys.attr("getfilesystemencodeerrors")().cast<std::string>() == "surrogateescape";
    } catch (py::error_already_set&) {
        return false;
    } catch (...) {
        return false;
    }
}

bool reader_names_are_own(const Call& c, const Own& own)
{
    // `os` is checked first and the attribute tests then use own.os, the same object by that
    // point. A false result is not an error: it just selects the interpreted form.
    return is_own(c, "os", own.os) && attr_is(own.os, "environ", own.environ) &&
           attr_is(own.os, "listdir", own.listdir) && is_own(c, "open", own.open) &&
           is_own(c, "sorted", own.sorted) && is_own(c, "set", own.set) && is_own(c, "len", own.len) &&
           is_own(c, "min", own.min);
}

bool symbol_names_are_own(const Call& c, const Own& own)
{
    // These are the names used while option symbols are worked out: sorted and set over the
    // candidates, len to choose the case, chr and ord to move the month letter.
    return is_own(c, "sorted", own.sorted) && is_own(c, "set", own.set) && is_own(c, "len", own.len) &&
           is_own(c, "chr", own.chr) && is_own(c, "ord", own.ord);
}

// Every name a read of `kind` looks up is the module's own, and the
// interpreter reads text as the native path does.
bool names_are_own(const Call& c, const Own& own, core::Kind kind)
{
    return reader_names_are_own(c, own) &&
           (kind != core::Kind::Future || is_own(c, "getFutureName", own.get_future_name)) &&
           (kind != core::Kind::Option ||
            (is_own(c, "getOptionName", own.get_option_name) && symbol_names_are_own(c, own))) &&
           encodings_are_utf8();
}

// The UTF-8 views of a list of plain str lines, or false.
bool line_views(py::handle data, std::vector<std::string_view>& views, bool& ascii)
{
    // The views point into the str objects of the list, so the list must stay alive and unchanged
    // while they are used. On false, `views` may hold a partial result that is not to be read.
    if (!PyList_CheckExact(data.ptr())) return false;
    Py_ssize_t n = PyList_GET_SIZE(data.ptr());
    views.clear();
    views.reserve(static_cast<std::size_t>(n));
    ascii = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* x = PyList_GET_ITEM(data.ptr(), i);
        std::string_view v;
        if (!utf8_text(x, &v)) return false;
        // One line with a non-ASCII character clears the flag for the whole list; an empty list
        // counts as ASCII.
        ascii = ascii && PyUnicode_IS_ASCII(x);
        views.push_back(v);
    }
    return true;
}

py::str text_from(std::string_view s, const char* errors = nullptr)
{
    return py::reinterpret_steal<py::str>(
        steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), errors)).release());
}

// ---- getFutureName and getOptionName through Python objects

// Does `cand` replace `best` under the contract rules (positions year, month)?
bool replaces(py::handle cand, py::handle best, Py_ssize_t year, Py_ssize_t month)
{
    // The year is a single digit, so the turn of a decade needs its own rule: 9 is earlier than 0.
    // With TXFA0 as best and TXFL9 as candidate, "9" against "0" replaces it although "9" sorts
    // after "0".
    if (eq(item(cand, year), "9") && eq(item(best, year), "0")) return true;
    // The plain order of year digits, except that a 0 does not displace a 9. With TXFL9 as best,
    // TXFA0 has the lower digit but is the later contract, so it is refused here.
    if (cmp(item(cand, year), item(best, year), Py_LT) &&
        !(eq(item(cand, year), "0") && eq(item(best, year), "9")))
        return true;
    // Within one year the lower month letter wins: TXFA4 replaces TXFC4. Equal year and month keep
    // the one already held.
    return cmp(item(cand, year), item(best, year), Py_EQ) && cmp(item(cand, month), item(best, month), Py_LT);
}

// sorted(set([x[cut] for x in data if x[key] == product]))
py::object candidates(const Call& c, py::handle product, py::handle data, Py_ssize_t a, Py_ssize_t b,
                      Py_ssize_t cut_a, Py_ssize_t cut_b)
{
    // The test window x[a:b] and the part that is kept may differ: for a three-letter option
    // product the match is on columns 15 to 18 while the month and year come from columns 23 to
    // 25.
    py::list found;
    for (py::handle x : py::iter(py::reinterpret_borrow<py::object>(data)))
        if (cmp(slice(x, a, b), product, Py_EQ)) found.append(slice(x, cut_a, cut_b));
    // The set drops the repeats of a code that stands on many lines, and sorting gives the scan in
    // pick a fixed order. Both names are looked up at the moment of use, so a rebound one takes
    // effect.
    return lookup(c, "sorted")(lookup(c, "set")(found));
}

py::object pick(py::object names, const char* start, Py_ssize_t year, Py_ssize_t month)
{
    // The starting text is all Z, which sorts after any digit, so the first candidate with a digit
    // for its year replaces it. With no candidates the starting text itself is returned and later
    // matches no ordinary line.
    py::object best = py::str(start);
    for (py::handle n : names)
        if (replaces(n, best, year, month)) best = py::reinterpret_borrow<py::object>(n);
    return best;
}

py::object interpreted_future_name(const Call& c, py::handle product, py::handle data)
{
    // In a line such as 20240102,08:46,TXFA4,... the code starts at column 15: columns 15 to 18
    // are TXF, and 15 to 20 the whole code TXFA4, with its month letter at index 3 and its year
    // digit at index 4.
    return pick(candidates(c, product, data, 15, 18, 15, 20), "ZZZZZ", 4, 3);
}

py::object interpreted_option_name(const Call& c, py::handle product, py::handle data)
{
    auto len_is = [&](long n) { return cmp(lookup(c, "len")(product), py::int_(n), Py_EQ); };
    py::object prod;
    if (len_is(3)) {
        // Only the month letter and year digit are searched for. The five zeros stand where a
        // strike would, so that the letter lands at index 8 as in a full symbol: TXO and A4 give
        // TXO00000A4. The series filter later uses just the first three and last two characters.
        py::object best = pick(candidates(c, product, data, 15, 18, 23, 25), "ZZ", 1, 0);
        prod = add(add(product, py::str("00000")), best);
    } else if (len_is(8)) {
        // With the strike given, the candidates are full ten-character symbols, so the year is at
        // index 9 and the month letter at index 8. For TXO18000 the lines may offer TXO18000A4 and
        // TXO18000B4, and A4 is chosen.
        prod = pick(candidates(c, product, data, 15, 23, 15, 25), "ZZZZZZZZZZ", 9, 8);
    } else if (len_is(10)) {
        // A symbol stands for its own strike and month: a put names its call.
        py::object letter = item(product, 8);
        // Letters M to X lie twelve after A to L. TXO18000M4 is turned back into TXO18000A4 here,
        // so that the common step at the end derives the same pair from either side.
        if (cmp(letter, py::str("M"), Py_GE) && cmp(item(product, 8), py::str("X"), Py_LE)) {
            py::object call_letter = lookup(c, "chr")(lookup(c, "ord")(item(product, 8)) - py::int_(12));
            prod = add(add(slice(product, 0, 8), call_letter), item(product, 9));
        } else {
            prod = py::reinterpret_borrow<py::object>(product);
        }
    } else {
        // No branch gives `prod` a value for another length, so the error is that of reading an
        // unset local. In a both-session read guard drops it, and that file then adds no lines.
        PyErr_SetString(PyExc_UnboundLocalError, "local variable 'prod' referenced before assignment");
        throw py::error_already_set();
    }
    // The twelve-letter shift from call to put: A becomes M, L becomes X. It needs `prod` to have
    // at least ten characters, which each branch above aims to provide.
    py::object put_letter = lookup(c, "chr")(lookup(c, "ord")(item(prod, 8)) + py::int_(12));
    py::object put = add(add(slice(prod, 0, 8), put_letter), item(prod, 9));
    py::list pair;
    pair.append(prod);
    pair.append(put);
    return pair;
}

py::object get_future_name(const Call& c, const Own& own)
{
    std::string_view product;
    std::vector<std::string_view> lines;
    bool ascii = true;
    // The native form needs a plain product text, a list of plain str lines and the two builtins
    // still bound to their own objects. If any of these fails, the same arguments go to the
    // interpreted form, which also raises what has to be raised.
    if (utf8_text(c[0], &product) && line_views(c[1], lines, ascii) && is_own(c, "sorted", own.sorted) &&
        is_own(c, "set", own.set))
        return text_from(qv::py::guarded([&] { return core::front_month(product, lines, ascii); }));
    return interpreted_future_name(c, c[0], c[1]);
}

py::object get_option_name(const Call& c, const Own& own)
{
    std::string_view product;
    std::vector<std::string_view> lines;
    bool ascii = true;
    if (utf8_text(c[0], &product) && line_views(c[1], lines, ascii) && symbol_names_are_own(c, own)) {
        core::OptionPair pair = qv::py::guarded([&] { return core::option_symbols(product, lines, ascii); });
        py::list out;
        out.append(text_from(pair.call));
        // The put's letter is a code point moved up by twelve, and such a move can end on a lone
        // surrogate: U+D7F4 plus 12 is U+D800. Strict decoding refuses that, while chr() and a str
        // accept it.
        out.append(text_from(pair.put, "surrogatepass"));
        return out;
    }
    return interpreted_option_name(c, c[0], c[1]);
}

// ---- the readers through Python objects

class Interpreted {
public:
    // `prod_` starts as the product and is what the filters of stocks, warrants and futures
    // compare with; future_file may replace it. It is initialized from `product_`, so `product_`
    // must stay declared before it.
    Interpreted(const Call& c, py::object num, py::handle product, py::handle dn, py::handle d1, py::handle d2)
        : c_(c), num_(std::move(num)), product_(py::reinterpret_borrow<py::object>(product)), prod_(product_),
          dn_(py::reinterpret_borrow<py::object>(dn)), d1_(py::reinterpret_borrow<py::object>(d1)),
          d2_(py::reinterpret_borrow<py::object>(d2))
    {
    }

    py::object run(core::Kind kind)
    {
        switch (kind) {
        // The window runs from the comma before the code at column 14 to just past the comma after
        // it. A four-character stock code needs six columns, 14 to 20; a six-character warrant
        // code needs eight, 14 to 22.
        case core::Kind::Stock: return plain(core::kStock, 20);
        case core::Kind::Warrant: return plain(core::kWarrant, 22);
        case core::Kind::Future: return future();
        case core::Kind::Option: return option();
        }
        return py::none();
    }

private:
    py::object name(const char* n) const { return lookup(c_, n); }

    py::object env_path(const core::Folder& f) const
    {
        // Looked up again for each folder, so a changed os.environ is seen. An unset APPDATA
        // raises KeyError before the folder is listed.
        py::object environ = name("os").attr("environ");
        return add(item(environ, py::str("APPDATA")), py::str(f.text));
    }

    py::object file_path(py::handle dir, py::handle date, const core::Folder& f) const
    {
        return add(add(dir, date), py::str(f.suffix));
    }

    py::object listdir(py::handle path) const { return name("os").attr("listdir")(path); }

    // Dates are compared as text. Eight digits in year, month, day order sort like the dates
    // themselves, and both ends of the range are included.
    bool in_range(py::handle t) const { return cmp(t, d1_, Py_GE) && cmp(t, d2_, Py_LE); }

    // One folder, each date once.
    py::list one_folder_dates(py::handle path) const
    {
        // Sorting puts files of the same date side by side, so comparing with the previous name is
        // enough to drop repeats, and the lines are later gathered in date order.
        py::object names = name("sorted")(listdir(path));
        py::list dates;
        py::object prev;
        for (py::handle n : names) {
            py::object t = slice(n, 0, 8);
            // `prev` is updated for dates out of range too, so the repeat test depends on
            // neighbouring names alone. The range is tested once per distinct date.
            bool repeat = prev && cmp(t, prev, Py_EQ);
            prev = t;
            if (!repeat && in_range(t)) dates.append(t);
        }
        return dates;
    }

    py::list two_folder_dates(py::handle day, py::handle night) const
    {
        // The union of both folders: a date that has a file in just one of them is still visited.
        // Opening the other file then fails, and the guard around that step drops the failure.
        py::object names = add(listdir(day), listdir(night));
        py::list taken;
        for (py::handle n : names) taken.append(slice(n, 0, 8));
        py::list dates;
        for (py::handle t : name("sorted")(name("set")(taken)))
            if (in_range(t)) dates.append(t);
        return dates;
    }

    // with open(path) as f: data = f.readlines()
    py::object read_lines(py::handle path)
    {
        py::object mgr = name("open")(path);
        // The exit method is fetched before the file is entered, so an object without one fails
        // before its __enter__ runs. `open` may be a script's own function, so the full
        // context-manager protocol is followed.
        py::object exit = mgr.attr("__exit__");
        py::object f = mgr.attr("__enter__")();
        py::object data;
        try {
            data = f.attr("readlines")();
        } catch (py::error_already_set& e) {
            // A context manager may swallow the error by returning a true value. Execution then
            // continues after the `with` block, where the local still holds the lines of an
            // earlier file, if there was one.
            py::object suppress = exit(e.type(), e.value(), e.trace());
            if (!truth(suppress)) throw;
            if (!data_) {
                PyErr_SetString(PyExc_UnboundLocalError, "local variable 'data' referenced before assignment");
                throw py::error_already_set();
            }
            return data_;
        }
        exit(py::none(), py::none(), py::none());
        data_ = data;
        return data;
    }

    // [x.strip("\n") for x in data if x[a:b] == "," + code + ","]
    py::list keep(py::handle data, Py_ssize_t a, Py_ssize_t b, py::handle code) const
    {
        py::list out;
        py::object target;
        // For a plain str the text to compare with is the same on each line, so it is built once.
        // For other types the addition may run user code and is repeated per line, after the slice
        // of that line.
        bool fixed = PyUnicode_CheckExact(code.ptr());
        for (py::handle x : py::iter(py::reinterpret_borrow<py::object>(data))) {
            py::object window = slice(x, a, b);
            if (!target || !fixed) target = add(add(py::str(","), code), py::str(","));
            // The commas on both sides make the match exact: ",2330," does not accept a longer
            // code that begins with 2330, nor a shorter one.
            if (cmp(window, target, Py_EQ)) out.append(x.attr("strip")("\n"));
        }
        return out;
    }

    // [x.strip("\n") for x in data if x[14:18] == "," + sym[0:3] and
    //  (x[23:26] == sym[-2:] + "," or x[23:26] == other[-2:] + ",")]
    py::list series(py::handle data, py::handle sym, py::handle other) const
    {
        py::list out;
        py::object minus2 = py::int_(-2), none = py::none();
        for (py::handle x : py::iter(py::reinterpret_borrow<py::object>(data))) {
            // With TXO00000A4 as symbol, this asks for ",TXO" at columns 14 to 18 and the next
            // test for "A4," at columns 23 to 26. The strike between them is not looked at, so the
            // lines of all strikes of that month are taken.
            if (!cmp(slice(x, 14, 18), add(py::str(","), slice(sym, 0, 3)), Py_EQ)) continue;
            bool month = cmp(slice(x, 23, 26), add(slice(sym, minus2, none), py::str(",")), Py_EQ);
            // A null `other` means one side only. When it is given, it is tried after `sym` has
            // failed, in the short-circuit order of `or`.
            if (!month && other)
                month = cmp(slice(x, 23, 26), add(slice(other, minus2, none), py::str(",")), Py_EQ);
            if (month) out.append(x.attr("strip")("\n"));
        }
        return out;
    }

    bool product_len_is(long n) const { return cmp(name("len")(product_), py::int_(n), Py_EQ); }

    py::object count_limit()
    {
        // The count is first limited to the lines there are, then negated for the slice. Of 5
        // lines, Num 3 gives [-3:], and Num 10 becomes 5 and gives all. Num 0 gives [0:], again
        // all lines, which is what getCandle2 relies on.
        num_ = name("min")(num_, name("len")(candle_));
        return slice(candle_, steal(PyNumber_Negative(num_.ptr())), py::none());
    }

    py::object plain(const core::Folder& f, Py_ssize_t end)
    {
        py::object path = env_path(f);
        // No guard here: a file that cannot be read ends the request with its error. That also
        // holds for single-session futures and options, and differs from the both-session reads.
        for (py::handle date : one_folder_dates(path)) {
            check_signals();
            py::object data = read_lines(file_path(path, date, f));
            extend(candle_, keep(data, 14, end, prod_));
        }
        return count_limit();
    }

    void future_file(py::handle path)
    {
        py::object data = read_lines(path);
        // A three-letter product is resolved anew in each file, so the contract followed can
        // change from one date to the next. A product of another length leaves `prod_` as given.
        if (product_len_is(3)) prod_ = name("getFutureName")(product_, data);
        extend(candle_, keep(data, 14, 21, prod_));
    }

    py::object future()
    {
        if (eq(dn_, "0")) {
            py::object day = env_path(core::kFuture), night = env_path(core::kFutureNight);
            for (py::handle date : two_folder_dates(day, night)) {
                check_signals();
                // Day and night are guarded separately, so a missing or damaged day file does not
                // cost the night file of the same date. The day lines come first for each date.
                guard([&] { future_file(file_path(day, date, core::kFuture)); });
                check_signals();
                guard([&] { future_file(file_path(night, date, core::kFutureNight)); });
            }
        } else if (eq(dn_, "1")) {
            future_session(core::kFuture);
        } else if (eq(dn_, "2")) {
            future_session(core::kFutureNight);
        }
        return count_limit();
    }

    void future_session(const core::Folder& f)
    {
        py::object path = env_path(f);
        for (py::handle date : one_folder_dates(path)) {
            check_signals();
            future_file(file_path(path, date, f));
        }
    }

    py::object read_or_empty(py::handle path)
    {
        // The empty list stays in place when the read fails, so the caller still has something to
        // iterate over and the other session is handled as usual.
        py::object data = py::list();
        guard([&] { data = read_lines(path); });
        return data;
    }

    void option_both_file(py::handle data)
    {
        // The pair is asked for at each product length, even where it is not used below. A failure
        // of getOptionName therefore skips the file, including one for a ten-character product.
        auto [call, put] = unpack2(name("getOptionName")(product_, data));
        if (product_len_is(3)) {
            // Calls and puts take two passes, so all call lines of the file come before its put
            // lines.
            extend(candle_, series(data, call, py::handle()));
            extend(candle_, series(data, put, py::handle()));
        } else if (product_len_is(8)) {
            extend(candle_, keep(data, 14, 26, call));
            extend(candle_, keep(data, 14, 26, put));
        } else if (product_len_is(10)) {
            extend(candle_, keep(data, 14, 26, product_));
        }
    }

    void option_one_file(py::handle data)
    {
        if (product_len_is(3)) {
            auto [call, put] = unpack2(name("getOptionName")(product_, data));
            // One pass with both month codes, so calls and puts keep the order they have in the
            // file. For option requests regroup separates the two sides afterwards.
            extend(candle_, series(data, call, put));
        } else if (product_len_is(8)) {
            auto [call, put] = unpack2(name("getOptionName")(product_, data));
            // Both sides are collected before `candle_` is extended, so an error in the second
            // pass leaves `candle_` without half a file.
            py::list both = keep(data, 14, 26, call);
            extend(both, keep(data, 14, 26, put));
            extend(candle_, both);
        } else {
            extend(candle_, keep(data, 14, 26, product_));
        }
    }

    py::object option()
    {
        if (eq(dn_, "0")) {
            py::object day = env_path(core::kOption), night = env_path(core::kOptionNight);
            for (py::handle date : two_folder_dates(day, night)) {
                check_signals();
                // Both files are read before either is filtered. The day lines are appended before
                // the night lines, which keeps the lines of one symbol in session order.
                py::object data_d = read_or_empty(file_path(day, date, core::kOption));
                py::object data_n = read_or_empty(file_path(night, date, core::kOptionNight));
                guard([&] { option_both_file(data_d); });
                guard([&] { option_both_file(data_n); });
            }
        } else if (eq(dn_, "1")) {
            option_session(core::kOption);
        } else if (eq(dn_, "2")) {
            option_session(core::kOptionNight);
        }
        // Options do not use count_limit: the count is applied inside regroup, per strike and
        // side. A selector outside the three reaches this point with no lines and gives an empty
        // list.
        return regroup();
    }

    void option_session(const core::Folder& f)
    {
        py::object path = env_path(f);
        for (py::handle date : one_folder_dates(path)) {
            check_signals();
            option_one_file(read_lines(file_path(path, date, f)));
        }
    }

    // The lines of one side of a strike group, symbol by symbol.
    py::list side(py::handle group, const char* low, const char* high)
    {
        // Column 23 holds the month letter: A to L for calls, M to X for puts. Columns 14 to 26
        // are the whole symbol with its commas.
        py::list keys;
        for (py::handle x : group)
            if (cmp(item(x, 23), py::str(low), Py_GE) && cmp(item(x, 23), py::str(high), Py_LE))
                keys.append(slice(x, 14, 26));
        // Symbols come in sorted order, and the lines of one symbol keep the order they were
        // gathered in, so a symbol's lines stay chronological. The group is scanned once per
        // distinct symbol.
        py::list lines;
        for (py::handle k : name("sorted")(name("set")(keys)))
            for (py::handle x : group)
                if (cmp(slice(x, 14, 26), k, Py_EQ)) lines.append(x);
        return lines;
    }

    py::object last(py::handle lines)
    {
        // The limited count is a local, unlike in count_limit: `num_` must keep its value because
        // each side of each strike gets the full allowance.
        py::object n = name("min")(num_, name("len")(lines));
        return slice(lines, steal(PyNumber_Negative(n.ptr())), py::none());
    }

    py::object regroup()
    {
        py::list result;
        py::list keys;
        // Columns 14 to 23 are the comma, the three-letter product and the five-digit strike, such
        // as ",TXO18000". With Num 5 each strike can contribute up to 5 call lines and then up to
        // 5 put lines.
        for (py::handle x : candle_) keys.append(slice(x, 14, 23));
        for (py::handle key : name("sorted")(name("set")(keys))) {
            py::list group;
            for (py::handle x : candle_)
                if (cmp(slice(x, 14, 23), key, Py_EQ)) group.append(x);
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
    // Python objects throughout, since the count and the arguments may be of types with operators
    // of their own.
    py::object num_;
    py::object product_, prod_, dn_, d1_, d2_;
    py::list candle_;
    py::object data_;  // the last file's lines, as the local keeps them
};

// ---- the native path

// Makes the kept lines of each file Python text, appended to one list.
class ListSink : public core::LineSink {
public:
    void add(std::span<const std::string_view> lines, bool ascii) override
    {
        // gather_natively calls the core with the GIL released, so it has to be taken back here
        // before any Python object is touched. The views are copied into Python text before this
        // call returns.
        py::gil_scoped_acquire gil;
        for (std::string_view s : lines) {
            PyObject* o;
            if (ascii) {
                // A maximum character of 127 gives the compact ASCII layout with one byte per
                // character, so the bytes can be copied straight in. This holds only when `ascii`
                // is true; other text has to be decoded.
                o = PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127);
                if (o) std::memcpy(PyUnicode_1BYTE_DATA(o), s.data(), s.size());
            } else {
                o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
            }
            if (!o) throw py::error_already_set();
            int failed = PyList_Append(list.ptr(), o);
            // PyList_Append takes its own reference, so the one made above is released whether or
            // not the append worked.
            Py_DECREF(o);
            if (failed) throw py::error_already_set();
        }
    }
    py::list list;
};

// The error the interpreter's own reader raises for a file we found undecodable.
[[noreturn]] void raise_as_reader(const Own& own, const core::UndecodableFile& e)
{
    py::object path = steal(PyUnicode_DecodeFSDefaultAndSize(e.path.data(), static_cast<Py_ssize_t>(e.path.size())));
    {
        // The file is opened and read again by Python's own reader so that the exception has the
        // type, arguments and message a script would get. The file is closed before the error goes
        // on.
        py::object f = own.open(path);
        try {
            f.attr("readlines")();
        } catch (py::error_already_set&) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
    }
    throw qv::DecodeError(e);  // the file changed meanwhile: the codec's own report
}

// Count limit (Num >= 0): the last Num lines, all of them for 0.
py::object last_lines(py::handle num, py::list lines)
{
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(num.ptr(), &overflow);
    Py_ssize_t size = PyList_GET_SIZE(lines.ptr());
    // A count too large for a long long is larger than any list and selects all lines. With 10
    // lines and a count of 3 the slice below is [7:10]. `num` must be an int that is not negative,
    // which read_entry and get_candle ensure.
    if (overflow > 0 || n >= size || n == 0) return lines;
    return steal(PyList_GetSlice(lines.ptr(), size - static_cast<Py_ssize_t>(n), size));
}

py::object regrouped(py::handle num, py::list lines)
{
    std::vector<std::string_view> views;
    bool ascii;
    line_views(lines, views, ascii);
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(num.ptr(), &overflow);
    // A count that overflows becomes the largest size, which has the same effect as no limit.
    std::size_t keep = overflow > 0 ? SIZE_MAX : static_cast<std::size_t>(n);
    std::vector<std::size_t> order = qv::py::guarded([&] { return core::regroup_options(views, keep); });
    py::list out(static_cast<Py_ssize_t>(order.size()));
    for (std::size_t i = 0; i < order.size(); ++i) {
        PyObject* x = PyList_GET_ITEM(lines.ptr(), static_cast<Py_ssize_t>(order[i]));
        // The list item is borrowed, while PyList_SET_ITEM takes over a reference, so one has to
        // be added. The result holds the same str objects in a new order and copies no text.
        Py_INCREF(x);
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), x);
    }
    return out;
}

// A session selector of the lists: "0", "1", "2".
std::optional<core::Session> session_of(py::handle dn)
{
    if (eq(dn, "0")) return core::Session::Both;
    if (eq(dn, "1")) return core::Session::Day;
    if (eq(dn, "2")) return core::Session::Night;
    return std::nullopt;
}

// APPDATA as file-system bytes, read through os.environ as the reader does
// (KeyError when unset); nullopt for a value the native path cannot take.
std::optional<std::string> appdata_bytes(const Own& own)
{
    // This lookup stands outside the tests below, so a missing variable raises KeyError from here,
    // as in the interpreted form, and is not taken for a value the native path cannot use.
    py::object appdata = item(own.environ, py::str("APPDATA"));
    if (!PyUnicode_CheckExact(appdata.ptr())) return std::nullopt;
    PyObject* fs = PyUnicode_EncodeFSDefault(appdata.ptr());
    if (!fs) {
        PyErr_Clear();
        return std::nullopt;
    }
    std::string bytes(PyBytes_AS_STRING(fs), static_cast<std::size_t>(PyBytes_GET_SIZE(fs)));
    Py_DECREF(fs);
    // A zero byte would end the path early in a C file call, whereas Python refuses such a path
    // with an error. The value is left to the interpreted form.
    if (bytes.find('\0') != std::string::npos) return std::nullopt;
    return bytes;
}

// Runs the native gathering of `r` into `sink` with the GIL released. False
// when a folder entry sends the call through Python objects (nothing has been
// read then); an undecodable file raises the interpreter's own error.
bool gather_natively(const Own& own, const core::Request& r, core::LineSink& sink)
{
    try {
        // The GIL is back as soon as the try block is left, before a handler runs. raise_as_reader
        // depends on that, because it calls into Python at once.
        py::gil_scoped_release nogil;
        core::gather(r, sink);
    } catch (const core::NotUtf8Name&) {
        return false;
    } catch (const core::UndecodableFile& e) {
        raise_as_reader(own, e);
    }
    return true;
}

// Gathers the request natively into `sink`; false when the call is not in the
// common form after all (nothing has been read then). A session selector
// outside the three gathers nothing.
bool native_gather(const Own& own, core::Kind kind, std::string_view product, py::handle dn, std::string_view d1,
                   std::string_view d2, core::LineSink& sink)
{
    core::Request r{kind, core::Session::Both, {}, std::string(d1), std::string(d2), std::string(product)};
    if (kind == core::Kind::Future || kind == core::Kind::Option) {
        std::optional<core::Session> s = session_of(dn);
        // True with an untouched sink: the request is answered by no lines. APPDATA is not looked
        // up in this case, which matches the interpreted form, where such a selector enters no
        // branch that builds a path.
        if (!s) return true;
        r.session = *s;
    }
    std::optional<std::string> appdata = appdata_bytes(own);
    if (!appdata) return false;
    r.appdata = std::move(*appdata);
    return gather_natively(own, r, sink);
}

// The native read, or nullopt when the call is not in the common form after all.
std::optional<py::object> native_read(const Own& own, core::Kind kind, py::handle num, std::string_view product,
                                      py::handle dn, std::string_view d1, std::string_view d2)
{
    ListSink sink;
    // Each kept line is first collected for the whole range. The count is applied afterwards,
    // because the last lines are known only when the last file has been read.
    if (!native_gather(own, kind, product, dn, d1, d2, sink)) return std::nullopt;
    if (kind == core::Kind::Option) return regrouped(num, std::move(sink.list));
    return last_lines(num, std::move(sink.list));
}

// The body that getCandle and getCandle2 share, after their preambles.
py::object read_entry(const Call& c, const Own& own, py::object num, py::handle product, py::handle kind,
                      py::handle dn, py::handle d1, py::handle d2)
{
    static constexpr std::pair<const char*, core::Kind> kinds[] = {
        {"Stock", core::Kind::Stock}, {"Warrant", core::Kind::Warrant},
        {"Future", core::Kind::Future}, {"Option", core::Kind::Option}};
    std::optional<core::Kind> k;
    for (const auto& [text, value] : kinds) {
        if (eq(kind, text)) {
            k = value;
            break;
        }
    }
    // An unknown kind gives None before any file or environment access.
    if (!k) return py::none();

    std::string_view p, first, last;
    // The exact type test keeps out an int subclass or whatever a rebound `int` returned. The
    // three views borrow from the arguments, which the caller holds during the whole read.
    if (PyLong_CheckExact(num.ptr()) && utf8_text(product, &p) && utf8_text(d1, &first) && utf8_text(d2, &last) &&
        names_are_own(c, own, *k)) {
        // Nothing has been read when this comes back empty, so the interpreted run below starts
        // from the beginning and produces no line twice.
        if (std::optional<py::object> lines = native_read(own, *k, num, p, dn, first, last)) return *lines;
    }
    return Interpreted(c, std::move(num), product, dn, d1, d2).run(*k);
}

py::object get_candle(const Call& c, const Own& own)
{
    py::object num = lookup(c, "int")(c[0]);
    // A count below one ends here with an empty list. This also keeps a zero away from the
    // readers, where it stands for all lines.
    if (cmp(num, py::int_(1), Py_LT)) return py::list();
    py::object today = lookup(c, "datetime").attr("date").attr("today")();
    // The range is today and the 61 days before it. On 2024-03-01 the first day is 2023-12-31, and
    // removing the dashes gives 20231231, the form in which file names begin.
    py::object first = steal(PyNumber_Subtract(today.ptr(), lookup(c, "datetime").attr("timedelta")(61, 0).ptr()));
    py::object d1 = lookup(c, "str")(first).attr("replace")("-", "");
    py::object d2 = lookup(c, "str")(today).attr("replace")("-", "");
    return read_entry(c, own, std::move(num), c[1], c[2], c[3], d1, d2);
}

py::object get_candle2(const Call& c, const Own& own)
{
    // Count 0 selects all lines of the given range, and the arguments are reordered into the form
    // that read_entry takes.
    return read_entry(c, own, py::int_(0), c[2], c[3], c[4], c[0], c[1]);
}

// ---- the bar builder

constexpr const char* kMinuteFormat = "%Y%m%d%H:%M";
constexpr const char* kNotSupported = "不支援此種商品格式";
// The order is that of the values in a bar: the key at index k names item k. The number columns
// begin at index 2, which bar_dict relies on.
constexpr const char* kBarKeys[] = {"time", "product", "open", "high", "low", "close", "volume", "amount"};

py::object set_item(py::handle o, Py_ssize_t i, py::handle value)
{
    py::object key = py::int_(i);
    if (PyObject_SetItem(o.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
    return py::none();
}

py::object mul(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }

[[noreturn]] void raise_error(PyObject* type, const char* message)
{
    PyErr_SetString(type, message);
    throw py::error_already_set();
}

[[noreturn]] void unbound_start_time()
{
    // Reached through step when a futures grid was given a selector outside the three, so that no
    // start time was set. The message is that of reading an unset local.
    raise_error(PyExc_UnboundLocalError, "local variable 'StartTime' referenced before assignment");
}

// changeCandle's grid for `kind`: "Stock", "Future", then "Warrant" and "Option".
std::optional<core::Kind> grid_kind(py::handle kind)
{
    // The kinds are compared in the order changeCandle tests them, which differs from reader_kind.
    // The difference shows when `kind` is an object whose own equality code runs at each
    // comparison.
    if (eq(kind, "Stock")) return core::Kind::Stock;
    if (eq(kind, "Future")) return core::Kind::Future;
    if (eq(kind, "Warrant")) return core::Kind::Warrant;
    if (eq(kind, "Option")) return core::Kind::Option;
    return std::nullopt;
}

core::Selector selector_of(py::handle dn)
{
    if (eq(dn, "0")) return core::Selector::Both;
    if (eq(dn, "1")) return core::Selector::Day;
    if (eq(dn, "2")) return core::Selector::Night;
    return core::Selector::Other;
}

// The bar builder through Python objects: every step as the interpreter runs
// it, each module-level name looked up at its use. Taken whenever the native
// form cannot decide: rebound names, values of other types, and every
// failure, so that what is raised, and when, is the interpreter's.
class InterpretedBars {
public:
    explicit InterpretedBars(const Call& c) : c_(c) {}

    // getTACandle after the gathering: steps 3 to 9.
    py::object request(py::object candle, py::handle kind, py::handle dn, py::handle cycle)
    {
        // Stock lines stamped 13:30 are moved back a minute, because each time gains a minute
        // below. The closing line then ends at 13:30 exactly and joins the last bar, not a bar
        // after the close. The replacement works on the text of the whole line.
        if (eq(kind, "Stock")) {
            py::list out;
            for (py::handle x : py::iter(candle)) out.append(x.attr("replace")("13:30", "13:29"));
            candle = out;
        }
        {
            py::list out;
            for (py::handle x : py::iter(candle)) out.append(x.attr("strip")("\n").attr("split")(","));
            candle = out;
        }
        if (eq(kind, "Future")) fold(candle);
        {
            py::list out;
            for (py::handle x : py::iter(candle)) {
                // A line is stamped with the start of its minute and a bar with its end: 09:00
                // becomes 09:01. The row is then the end time followed by the line's fields from
                // the code on, so each number sits one index lower than in the line.
                py::object end = add(strptime(add(item(x, 0), item(x, 1))), timedelta(0, 60));
                py::list head;
                head.append(end);
                out.append(add(head, slice(x, py::int_(2), py::none())));
            }
            candle = out;
        }
        // Called through the module's name, so a script's own changeCandle receives the prepared
        // rows and its result is turned into columns.
        py::object bars = name("changeCandle")(candle, cycle, kind, dn);
        py::dict result;
        for (Py_ssize_t k = 0; k < 8; ++k) {
            // Looked up once per column, before the column is filled, so a rebound `np` is
            // honoured and a missing one fails at the first column.
            py::object array = name("np").attr("array");
            py::list column;
            for (py::handle x : py::iter(bars)) column.append(item(x, k));
            result[kBarKeys[k]] = array(column);
        }
        return result;
    }

    py::object change_candle(py::handle candle, py::handle n, core::Kind kind, py::handle dn)
    {
        if (kind == core::Kind::Stock || kind == core::Kind::Warrant) return stock_grid(candle, n, kind);
        return futures_grid(candle, n, kind, dn);
    }

private:
    py::object name(const char* n) const { return lookup(c_, n); }

    py::object strptime(py::handle text) const
    {
        return name("datetime").attr("datetime").attr("strptime")(text, kMinuteFormat);
    }

    py::object timedelta(py::handle days, py::handle seconds) const
    {
        return name("datetime").attr("timedelta")(days, seconds);
    }
    py::object timedelta(long days, long seconds) const { return timedelta(py::int_(days), py::int_(seconds)); }

    // date + clock as a date-time
    py::object at(py::handle date, const char* clock) const { return strptime(add(date, py::str(clock))); }

    // str(t).replace("-", "")[0:8]
    py::object date_of(py::handle t) const { return slice(name("str")(t).attr("replace")("-", ""), 0, 8); }

    py::object len(py::handle o) const { return name("len")(o); }

    Py_ssize_t size(py::handle o) const
    {
        py::object n = len(o);
        // `len` may be rebound to return any object. What cannot serve as an index raises here,
        // and -1 alone is no proof of an error, so the error state is checked as well.
        Py_ssize_t v = PyNumber_AsSsize_t(n.ptr(), PyExc_OverflowError);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        return v;
    }

    py::object to_float(py::handle o) const { return name("float")(o); }

    // The closing-minute fold of futures rows, in place.
    void fold(py::handle candle)
    {
        Py_ssize_t n = size(candle);
        std::vector<Py_ssize_t> deleted;
        // The first row has no row before it to merge into, so the scan begins at the second and a
        // closing minute in first place stays as it is.
        for (Py_ssize_t i = 1; i < n; ++i) {
            bool day = eq(item(item(candle, i), 1), "13:45");
            bool night = eq(item(item(candle, i), 1), "05:00");
            // A 13:30 row counts as a closing minute only at the end of the rows or before a row
            // with another code. In the middle of a contract's session it is an ordinary minute.
            bool contract = false;
            if (eq(item(item(candle, i), 1), "13:30")) {
                if (i == size(candle) - 1) contract = true;
                else if (cmp(item(item(candle, i), 2), item(item(candle, i + 1), 2), Py_NE)) contract = true;
            }
            if (!(day || night || contract)) continue;
            // The nearest row before that stays: a closing minute right after
            // another one is not lost with it. Merged rows are listed in
            // ascending order, so a run of them ends the list.
            Py_ssize_t j = i - 1;
            // For example, with row 5 already merged and row 6 a closing minute too, j starts at
            // 5, finds 5 at the end of the list and moves to 4, so both rows end up in row 4.
            for (auto k = deleted.rbegin(); k != deleted.rend() && *k == j; ++k) --j;
            py::object to = item(candle, j), from = item(candle, i);
            // Row fields are still text at this stage, so the extremes are compared as floats and
            // stored as text again. Compared as text, "9.5" would beat "10.5".
            set_item(to, 4, name("str")(name("max")(to_float(item(to, 4)), to_float(item(from, 4)))));
            set_item(to, 5, name("str")(name("min")(to_float(item(to, 5)), to_float(item(from, 5)))));
            set_item(to, 6, item(from, 6));
            // Volume is the one number that is summed. Close and amount take the later row's
            // value, and the open of the earlier row stays.
            set_item(to, 7, add(to_float(item(to, 7)), to_float(item(from, 7))));
            set_item(to, 8, item(from, 8));
            deleted.push_back(i);
        }
        // Deleting from the highest index down keeps the remaining indices valid. Until this point
        // the merged rows are still in the list, which is why the search above must step over
        // them.
        for (auto it = deleted.rbegin(); it != deleted.rend(); ++it) {
            py::object key = py::int_(*it);
            if (PyObject_DelItem(candle.ptr(), key.ptr()) != 0) throw py::error_already_set();
        }
    }

    py::object cycle(py::handle N) const
    {
        py::object n = name("int")(N);
        // step adds the cycle until it reaches the row's time. A length of zero or less would
        // never get there, so it is refused before any bar is built.
        if (cmp(n, py::int_(1), Py_LT)) raise_error(PyExc_ValueError, "bar length must be at least one minute");
        return timedelta(py::int_(0), mul(n, py::int_(60)));
    }

    struct Row {
        py::object t, p, v[6];
    };

    Row read(py::handle candle, Py_ssize_t i) const
    {
        Row r;
        r.t = item(item(candle, i), 0);
        r.p = item(item(candle, i), 1);
        // All six values are converted before the row touches a bar, so a field that is no number
        // raises without leaving a half-updated bar.
        for (int k = 0; k < 6; ++k) r.v[k] = to_float(item(item(candle, i), 2 + k));
        return r;
    }

    // The bar step; returns the new StartTime.
    py::object step(py::list& bars, py::object start, py::handle cycle, const Row& r, py::handle t) const
    {
        if (!start) unbound_start_time();
        if (cmp(t, start, Py_GT)) {
            // The start moves by whole cycles until it is no longer before the row. With 5-minute
            // bars and a start of 09:00, a row ending 09:01 opens the bar 09:05; 09:05 still
            // belongs to it, and 09:06 opens 09:10. A gap is stepped over without empty bars.
            for (unsigned k = 1; cmp(t, start, Py_GT); ++k) {
                start = add(start, cycle);
                if (k % 4096 == 0) check_signals();
            }
            py::list bar;
            bar.append(start);
            bar.append(r.p);
            for (const py::object& v : r.v) bar.append(v);
            bars.append(bar);
        } else {
            // In a bar, items 3 and 4 are high and low, 5 is close, 6 volume and 7 amount. A first
            // row at or before the start finds no bar here and raises IndexError.
            if (cmp(r.v[1], item(item(bars, -1), 3), Py_GT)) set_item(item(bars, -1), 3, r.v[1]);
            if (cmp(r.v[2], item(item(bars, -1), 4), Py_LT)) set_item(item(bars, -1), 4, r.v[2]);
            set_item(item(bars, -1), 5, r.v[3]);
            set_item(item(bars, -1), 6, add(item(item(bars, -1), 6), r.v[4]));
            set_item(item(bars, -1), 7, r.v[5]);
        }
        return start;
    }

    // A cut never moves a bar's end to or before the end of the bar before it.
    void cut(py::list& bars, py::handle end) const
    {
        // Only the bar's end is changed, its numbers stay. Without the second test a cut could
        // give two bars the same end or put them out of order.
        if (cmp(len(bars), py::int_(2), Py_LT) || cmp(end, item(item(bars, -2), 0), Py_GT)) set_item(item(bars, -1), 0, end);
    }

    py::object last_end(const py::list& bars) const { return item(item(bars, -1), 0); }

    // A closing minute of a warrant or an option counts at the close.
    py::object closing(py::handle t, core::Kind kind) const
    {
        // A line stamped 13:30 ends at 13:31 after the added minute and would open a bar past the
        // close. It is counted as 13:30 here; stocks do not need this, because request moves their
        // lines back beforehand.
        static constexpr std::pair<const char*, const char*> warrant[] = {{"13:31", "13:30"}};
        static constexpr std::pair<const char*, const char*> option[] = {{"13:46", "13:45"}, {"05:01", "05:00"}};
        std::span<const std::pair<const char*, const char*>> closes = warrant;
        if (kind == core::Kind::Option) closes = option;
        for (const auto& [end, close] : closes)
            if (cmp(t, at(date_of(t), end), Py_EQ)) return at(date_of(t), close);
        return py::reinterpret_borrow<py::object>(t);
    }

    py::object stock_grid(py::handle candle, py::handle n, core::Kind kind)
    {
        py::object cyc = cycle(n);
        // Bars are counted from 09:00 on the first row's date. No rows at all raises IndexError
        // here.
        py::object start = at(date_of(item(item(candle, 0), 0)), "09:00");
        py::list bars;
        for (Py_ssize_t i = 0; i < size(candle); ++i) {
            Row r = read(candle, i);
            py::object t = r.t;
            if (kind == core::Kind::Warrant) t = closing(t, kind);
            start = step(bars, start, cyc, r, t);
            if (i == size(candle) - 1) break;
            py::object day = date_of(item(item(candle, i), 0));
            py::object next = date_of(item(item(candle, i + 1), 0));
            py::object close = at(day, "13:30");
            py::object open = at(next, "09:00");
            // With 60-minute bars the last bar of a day would end at 14:00; it is cut to 13:30 and
            // counting restarts at 09:00 of the next date. If the last bar ends before 13:30, the
            // start is left alone and the cycles run on across the night.
            if (cmp(day, next, Py_NE) && cmp(last_end(bars), close, Py_GE)) {
                start = open;
                cut(bars, close);
            }
        }
        py::object last = date_of(item(candle, -1).attr("__getitem__")(0));
        // The last day has no following row to trigger the cut inside the loop, so it is made here
        // under the same condition.
        if (cmp(last_end(bars), at(last, "13:30"), Py_GE)) cut(bars, at(last, "13:30"));
        return bars;
    }

    py::object futures_grid(py::handle candle, py::handle n, core::Kind kind, py::handle dn)
    {
        py::object date = date_of(item(item(candle, 0), 0));
        py::object cyc = cycle(n);
        py::object start;
        // Both sessions and the day session count from 08:45, the night session from 15:00. For
        // another selector `start` stays empty and the first step raises.
        if (eq(dn, "0") || eq(dn, "1")) start = at(date, "08:45");
        else if (eq(dn, "2")) start = at(date, "15:00");
        py::list bars;
        for (Py_ssize_t i = 0; i < size(candle); ++i) {
            Row r = read(candle, i);
            py::object t = r.t;
            if (kind == core::Kind::Option) t = closing(t, kind);
            start = step(bars, start, cyc, r, t);
            if (i == size(candle) - 1) break;
            py::object next_t = item(item(candle, i + 1), 0);
            py::object next_p = item(item(candle, i + 1), 1);
            py::object next_d = date_of(next_t);
            // Taken from the adjusted time, so a closing minute moved back still belongs to its
            // own date. The loop leaves at the last row before reaching this line, so the cuts
            // after the loop use the date set by the row before it.
            date = date_of(t);
            if (eq(dn, "0")) {
                // The step from night to day: one row before 06:00, the next at or after it. With
                // 45-minute bars from 15:00 the night's last bar would end at 05:15; it is cut to
                // 05:00 and the day counts from 08:45.
                if (cmp(t, at(date, "06:00"), Py_LT) && cmp(next_t, at(date, "06:00"), Py_GE)) {
                    start = at(date, "08:45");
                    if (cmp(last_end(bars), at(date, "05:00"), Py_GT)) cut(bars, at(date, "05:00"));
                } else if (cmp(t, at(date, "14:00"), Py_LT) && cmp(next_t, at(date, "14:00"), Py_GE)) {
                    // The step from day to night, around 14:00. The day's last bar is cut at
                    // 13:45, or at 13:30 when the next row has another code. A night that runs
                    // past midnight meets neither condition, so its cycles continue unbroken.
                    start = at(date, "15:00");
                    if (cmp(r.p, next_p, Py_EQ) && cmp(last_end(bars), at(date, "13:45"), Py_GT))
                        cut(bars, at(date, "13:45"));
                    else if (cmp(r.p, next_p, Py_NE) && cmp(last_end(bars), at(date, "13:30"), Py_GT))
                        cut(bars, at(date, "13:30"));
                }
            } else if (eq(dn, "1")) {
                // With day rows alone, a change of date marks the end of a session. The grid
                // restarts at 08:45 only if the last bar has reached the close, 13:45 or, before
                // another code, 13:30; otherwise the cycles run on.
                if (cmp(date, next_d, Py_NE) && cmp(r.p, next_p, Py_EQ) &&
                    cmp(last_end(bars), at(date, "13:45"), Py_GE)) {
                    start = at(next_d, "08:45");
                    cut(bars, at(date, "13:45"));
                } else if (cmp(date, next_d, Py_NE) && cmp(r.p, next_p, Py_NE) &&
                           cmp(last_end(bars), at(date, "13:30"), Py_GE)) {
                    start = at(next_d, "08:45");
                    cut(bars, at(date, "13:30"));
                }
            } else if (eq(dn, "2")) {
                // This can apply before the session's last row, once the bar in progress reaches
                // past 05:00. The rows that remain are then earlier than the new start at 15:00,
                // so they still merge into the bar that was cut.
                if (cmp(last_end(bars), at(date, "05:00"), Py_GE) && cmp(last_end(bars), at(date, "06:00"), Py_LT)) {
                    start = at(next_d, "15:00");
                    cut(bars, at(date, "05:00"));
                }
            }
        }
        // The last bar has no row after it, so its session is read from where its end falls:
        // between 13:30 and 13:45, between 13:45 and 15:00, or between 05:00 and 07:00. An end
        // exactly on a close needs no cut.
        if (cmp(at(date, "13:30"), last_end(bars), Py_LT) && cmp(last_end(bars), at(date, "13:45"), Py_LT))
            cut(bars, at(date, "13:30"));
        else if (cmp(at(date, "13:45"), last_end(bars), Py_LT) && cmp(last_end(bars), at(date, "15:00"), Py_LT))
            cut(bars, at(date, "13:45"));
        else if (cmp(at(date, "05:00"), last_end(bars), Py_LT) && cmp(last_end(bars), at(date, "07:00"), Py_LT))
            cut(bars, at(date, "05:00"));
        return bars;
    }

    const Call& c_;
};

// ---- the bar builder's native form

// Every name the bar builder looks up, other than getCandle2, changeCandle
// and np, is the module's own.
bool bar_names_are_own(const Call& c, const Own& own)
{
    // The two datetime attributes are tested as well as the module name, since replacing
    // datetime.datetime would change what strptime returns without touching the name.
    return is_own(c, "datetime", own.datetime) && attr_is(own.datetime, "datetime", own.datetime_class) &&
           attr_is(own.datetime, "timedelta", own.timedelta) && is_own(c, "int", own.int_) &&
           is_own(c, "float", own.float_) && is_own(c, "str", own.str) && is_own(c, "max", own.max) &&
           is_own(c, "min", own.min) && is_own(c, "len", own.len);
}

bool arrays_are_own(const Call& c, const Own& own)
{
    // Tested apart from the other names because a rebound numpy does not rule out native grouping:
    // bar_dict then just hands its lists to the rebound `array`.
    return is_own(c, "np", own.np) && attr_is(own.np, "array", own.np_array);
}

// int(N) for a bar length whose conversion has no side effects and whose
// value the native grid takes; nullopt otherwise (the interpreter then
// converts it, or raises, at its own moment).
std::optional<std::int64_t> native_length(py::handle n)
{
    PyObject* o = n.ptr();
    // int() on these types runs no code of a script, so it can be done early and repeated. Text
    // "5" gives 5, 5.9 gives 5 and True gives 1.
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
    // A length below one is not rejected with an error here. The interpreted form meets it at its
    // own step and raises the ValueError there, after any earlier error.
    if (overflow || x < 1 || x > core::kMaxNativeLength) return std::nullopt;
    return x;
}

core::Minutes minute_of(PyObject* dt)
{
    // Seconds are dropped, so callers pass values that have none: whole_minute is checked first,
    // or the value was parsed with a format that has no seconds.
    return core::days_from_civil(PyDateTime_GET_YEAR(dt), PyDateTime_GET_MONTH(dt), PyDateTime_GET_DAY(dt)) *
               core::kMinutesPerDay +
           PyDateTime_DATE_GET_HOUR(dt) * 60 + PyDateTime_DATE_GET_MINUTE(dt);
}

py::object datetime_of(core::Minutes t)
{
    // The inverse of minute_of. The remainder within a day gives the clock: 545 is 9 hours and 5
    // minutes, 09:05. The value must lie within datetime's range.
    core::CivilDate d = core::civil_from_days(t / core::kMinutesPerDay);
    int clock = static_cast<int>(t % core::kMinutesPerDay);
    return steal(PyDateTime_FromDateAndTime(d.year, d.month, d.day, clock / 60, clock % 60, 0, 0));
}

// A datetime of a whole minute without time zone.
bool whole_minute(PyObject* o)
{
    return PyDateTime_CheckExact(o) && PyDateTime_DATE_GET_TZINFO(o) == Py_None &&
           PyDateTime_DATE_GET_SECOND(o) == 0 && PyDateTime_DATE_GET_MICROSECOND(o) == 0;
}

// float(text) of a str: the fast form, else the interpreter's own.
bool float_of_text(PyObject* o, double& out)
{
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    // Most of the plain decimal texts end here. What parse_float refuses, such as "1_000" or text
    // with spaces around it, is valid for Python and goes on to the slower conversion.
    if (s && core::parse_float({s, static_cast<std::size_t>(n)}, out)) return true;
    // A str with a lone surrogate has no UTF-8 form and has set an error, which must be gone
    // before the next Python call.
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
        // -1.0 is both the error value and a valid result, so the error state decides. An int too
        // large for a double fails here, and the interpreted form then raises the OverflowError.
        if (out == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return true;
    }
    return false;
}

// Minute lines from a list of plain str lines; nullopt for anything else.
std::optional<core::MinuteLines> lines_from_list(py::handle list, bool retime)
{
    if (!PyList_CheckExact(list.ptr())) return std::nullopt;
    core::MinuteLines lines(retime);
    Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        // The view lives as long as the list item. A line with fields still to be resolved is kept
        // by MinuteLines as text of its own, so nothing refers to the list afterwards.
        std::string_view v;
        if (!utf8_text(PyList_GET_ITEM(list.ptr(), i), &v)) return std::nullopt;
        lines.add_line(v);
    }
    return lines;
}

// What the native form of the lines left to the interpreter: its float()
// and strptime. False when one of them fails (the interpreter then reports
// it, in its own order).
bool resolve_pending(const Own& own, core::MinuteLines& lines)
{
    std::string scratch;
    for (const auto& [i, line] : lines.pending_lines()) {
        // The views point into `scratch` or the stored line and are valid until the next round
        // overwrites `scratch`. The index `i` counts positions in `lines.bars`, not lines of the
        // whole request.
        std::vector<std::string_view> f = lines.fields(line, scratch);
        core::MinuteBar& bar = lines.bars[i];
        double* values[] = {&bar.open, &bar.high, &bar.low, &bar.close, &bar.volume, &bar.amount};
        for (int k = 0; k < 6; ++k) {
            // Bit k belongs to field 3 + k: a value of 1 means that just the open, field 3, is
            // unread, and 32 means the amount, field 8. Fields already parsed are left alone.
            if (!(bar.pending & (1u << k))) continue;
            py::str text = text_from(f[3 + k]);
            if (!float_of_text(text.ptr(), *values[k])) return false;
        }
        if (bar.pending & core::kPendingTime) {
            // Date and time are joined without a separator, as the format expects: 20240102 and
            // 09:00 give 2024010209:00.
            py::object t = own.datetime_class.attr("strptime")(text_from(std::string(f[0]) + std::string(f[1])),
                                                               kMinuteFormat);
            if (!PyDateTime_CheckExact(t.ptr())) return false;
            core::Minutes m = minute_of(t.ptr());
            if (m >= core::last_minute()) return false;  // plus 60 seconds overflows
            bar.end = m + 1;
        }
        bar.pending = 0;
    }
    return true;
}

py::object float_column(const Own& own, std::span<const core::Bar> bars, double core::Bar::*field)
{
    py::object array = own.np_empty(bars.size());
    Py_buffer view;
    // The numbers are written straight into the array's memory, which needs a writable block
    // without gaps. np.empty gives doubles by default, and each element is filled before the array
    // is handed out.
    if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0)
        throw py::error_already_set();
    double* out = static_cast<double*>(view.buf);
    for (const core::Bar& b : bars) *out++ = b.*field;
    PyBuffer_Release(&view);
    return array;
}

py::object index_column(const Own& own, const std::vector<std::uint32_t>& ids)
{
    // The array's own index type has the width of a pointer, as Py_ssize_t has, so the values can
    // be written through the pointer below and used for picking without a conversion.
    py::object array = own.np_empty(ids.size(), py::arg("dtype") = own.np_intp);
    Py_buffer view;
    if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0)
        throw py::error_already_set();
    Py_ssize_t* out = static_cast<Py_ssize_t*>(view.buf);
    for (std::uint32_t id : ids) *out++ = static_cast<Py_ssize_t>(id);
    PyBuffer_Release(&view);
    return array;
}

// The bar dict of `bars`, which it releases as soon as the numbers are out,
// so that the date-times are made without them; `code(bar)` gives the
// product code of the bar's first minute as an index into `codes`.
template <class Code>
py::dict bar_dict(const Call& c, const Own& own, std::vector<core::Bar>&& owned, const std::vector<py::object>& codes,
                  Code&& code)
{
    // In the order of kBarKeys from index 2 on: fields[0] belongs to "open". Changing one list
    // without the other would put numbers under the wrong names.
    static constexpr double core::Bar::*fields[] = {&core::Bar::open,  &core::Bar::high,   &core::Bar::low,
                                                    &core::Bar::close, &core::Bar::volume, &core::Bar::amount};
    // Moved into a local so that this function decides when the memory goes. The caller's bars are
    // empty after the call.
    std::vector<core::Bar> bars = std::move(owned);
    Py_ssize_t n = static_cast<Py_ssize_t>(bars.size());
    // Only the codes that bars carry: they set the width of the text array.
    std::vector<std::uint32_t> ids(bars.size());
    // Maps a code's index to its place among the codes in use. With codes A, B, C and bars
    // carrying C, C, A, `used` becomes C, A and `ids` becomes 0, 0, 1; B does not appear.
    std::vector<std::uint32_t> renumber(codes.size(), UINT32_MAX);
    py::list used;
    for (std::size_t i = 0; i < bars.size(); ++i) {
        std::uint32_t id = code(bars[i]);
        if (renumber[id] == UINT32_MAX) {
            renumber[id] = static_cast<std::uint32_t>(PyList_GET_SIZE(used.ptr()));
            used.append(codes[id]);
        }
        ids[i] = renumber[id];
    }
    auto times_of = [&](std::span<const core::Minutes> ends) {
        py::list times(n);
        for (Py_ssize_t i = 0; i < n; ++i)
            PyList_SET_ITEM(times.ptr(), i, datetime_of(ends[static_cast<std::size_t>(i)]).release().ptr());
        return times;
    };
    // The end times are copied out because the bars are released before the datetime objects are
    // made.
    std::vector<core::Minutes> ends(bars.size());
    for (std::size_t i = 0; i < bars.size(); ++i) ends[i] = bars[i].end;
    py::dict result;
    if (arrays_are_own(c, own)) {
        // What np.array makes of the lists, made without a pass over Python
        // objects per element: an object array of the date-times, and the
        // codes' text array picked by index.
        py::object columns[6];
        for (int k = 0; k < 6; ++k) columns[k] = float_column(own, bars, fields[k]);
        // Swapping with an empty vector gives the memory back, which clear() would not do. On this
        // path `bars` must not be read after this line.
        std::vector<core::Bar>().swap(bars);
        py::list times = times_of(ends);
        // The count lets numpy allocate the array once, and the object type keeps the datetime
        // objects as they are, without converting them to a numpy time type.
        result["time"] = own.np_fromiter(times, py::arg("dtype") = own.object_dtype, py::arg("count") = n);
        // The text array holds each used code once, and indexing it with the ids repeats the codes
        // in bar order.
        result["product"] = item(own.np_array(used), index_column(own, ids));
        for (int k = 0; k < 6; ++k) result[kBarKeys[2 + k]] = columns[k];
        return result;
    }
    // np rebound: its array, with the lists of the bar list's values
    py::list times = times_of(ends);
    for (int k = 0; k < 8; ++k) {
        // Looked up per column, as InterpretedBars::request does, so a rebound `np` sees the same
        // calls with the same lists.
        py::object array = lookup(c, "np").attr("array");
        py::list column(n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            const core::Bar& b = bars[static_cast<std::size_t>(i)];
            // PyList_SET_ITEM takes over a reference, so the shared datetime and code objects need
            // one more each, while the float is new already.
            PyObject* x = k == 0   ? Py_NewRef(PyList_GET_ITEM(times.ptr(), i))
                          : k == 1 ? Py_NewRef(PyList_GET_ITEM(used.ptr(), ids[i]))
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
std::optional<core::BarPlan> early_plan(py::handle dn, py::handle cycle, core::Kind kind)
{
    // Comparing a selector of another type with "0" could run a script's code before the files are
    // read, earlier than the interpreted form would. Such a request gets no plan and its grouping
    // waits.
    if ((kind == core::Kind::Future || kind == core::Kind::Option) && !PyUnicode_CheckExact(dn.ptr()))
        return std::nullopt;
    std::optional<std::int64_t> n = native_length(cycle);
    if (!n) return std::nullopt;
    // Stocks and warrants do not read the selector, so it is not even compared for them.
    core::Selector selector = core::Selector::Other;
    if (kind == core::Kind::Future || kind == core::Kind::Option) selector = selector_of(dn);
    return core::BarPlan{*n, kind, selector, kind == core::Kind::Future};
}

// Steps 3 to 9 natively, or nullopt where the interpreter must take over.
// The minute bars already in the lines' stream are grouped there; the rest
// join them here.
std::optional<py::object> native_bars(const Call& c, const Own& own, core::MinuteLines& lines, core::Kind kind,
                                      py::handle dn, py::handle cycle)
{
    std::optional<std::int64_t> n = native_length(cycle);
    // Pending fields must be resolved before the rows are pushed, and while the GIL is held,
    // because that step calls Python. A short line is one where the interpreted form has to raise.
    if (!n || lines.short_line() || !resolve_pending(own, lines)) return std::nullopt;
    std::optional<core::BarStream> made;
    core::BarStream* stream = lines.stream();
    if (!stream) {
        core::Selector selector = core::Selector::Other;
        if (kind == core::Kind::Future || kind == core::Kind::Option) selector = selector_of(dn);
        stream = &made.emplace(core::BarPlan{*n, kind, selector, kind == core::Kind::Future});
    }
    std::optional<std::vector<core::Bar>> bars;
    {
        py::gil_scoped_release nogil;
        // These rows come after the ones already streamed: from the first line with pending fields
        // on, all rows were held back, so the order of the file is kept. No Python object is
        // touched here, hence the released GIL.
        for (const core::MinuteBar& m : lines.bars.span()) stream->push(m);
        bars = stream->finish();
    }
    if (!bars) return std::nullopt;
    std::vector<py::object> codes;
    // Made in the order of the product ids, so that the product number of a bar can serve as index
    // into the list.
    for (const std::string& code : lines.products) codes.push_back(text_from(code));
    return bar_dict(c, own, std::move(*bars), codes, [](const core::Bar& b) { return b.product; });
}

// changeCandle natively for minute bars of the plain form (a list of lists
// or tuples of a whole-minute datetime without time zone, a str code and
// six numbers as float, int or str), or nullopt.
std::optional<py::object> native_change_candle(py::handle candle, py::handle length, core::Kind kind, py::handle dn)
{
    std::optional<std::int64_t> n = native_length(length);
    if (!n || !PyList_CheckExact(candle.ptr())) return std::nullopt;
    Py_ssize_t size = PyList_GET_SIZE(candle.ptr());
    std::vector<core::MinuteBar> minutes(static_cast<std::size_t>(size));
    std::vector<py::object> codes;       // the distinct codes
    std::vector<py::object> row_codes;   // each row's own code object
    row_codes.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* row = PyList_GET_ITEM(candle.ptr(), i);
        // Extra items after the eighth are ignored, as the interpreted form reads items 0 to 7.
        // Exact lists and tuples run no user code when read, so the borrowed pointers stay valid
        // through the loop.
        if (!(PyList_CheckExact(row) || PyTuple_CheckExact(row)) || PySequence_Fast_GET_SIZE(row) < 8)
            return std::nullopt;
        PyObject** x = PySequence_Fast_ITEMS(row);
        if (!whole_minute(x[0]) || !PyUnicode_CheckExact(x[1])) return std::nullopt;
        core::MinuteBar& m = minutes[static_cast<std::size_t>(i)];
        m.end = minute_of(x[0]);
        // A search through the distinct codes. The pointer test comes first, so rows that share
        // one str object need no text comparison; equal texts in different objects get the same
        // id.
        std::size_t id = 0;
        while (id < codes.size() && codes[id].ptr() != x[1] && PyUnicode_Compare(codes[id].ptr(), x[1]) != 0) ++id;
        if (id == codes.size()) codes.push_back(py::reinterpret_borrow<py::object>(x[1]));
        m.product = static_cast<std::uint32_t>(id);
        // Kept per row because a bar must carry the very object of the row that opened it, as the
        // interpreted form does, not just an equal text.
        row_codes.push_back(py::reinterpret_borrow<py::object>(x[1]));
        double* values[] = {&m.open, &m.high, &m.low, &m.close, &m.volume, &m.amount};
        // Nothing is written to the caller's rows, so giving up at a late row costs time only and
        // the interpreted form still finds its input unchanged.
        for (int k = 0; k < 6; ++k)
            if (!float_of(x[2 + k], *values[k])) return std::nullopt;
    }
    core::Selector selector = core::Selector::Other;
    if (kind == core::Kind::Future || kind == core::Kind::Option) selector = selector_of(dn);
    // Called without the fold: changeCandle takes rows whose closing minutes getTACandle has
    // merged already, or takes them as given.
    std::optional<std::vector<core::Bar>> bars = core::group(minutes, *n, kind, selector);
    if (!bars) return std::nullopt;
    py::list out(static_cast<Py_ssize_t>(bars->size()));
    for (std::size_t i = 0; i < bars->size(); ++i) {
        const core::Bar& b = (*bars)[i];
        py::list bar(8);
        PyList_SET_ITEM(bar.ptr(), 0, datetime_of(b.end).release().ptr());
        // `first` is the position of the row that opened the bar. The copy adds the reference that
        // the list takes over, while `row_codes` keeps its own.
        PyList_SET_ITEM(bar.ptr(), 1, py::object(row_codes[b.first]).release().ptr());
        const double values[] = {b.open, b.high, b.low, b.close, b.volume, b.amount};
        for (int k = 0; k < 6; ++k) PyList_SET_ITEM(bar.ptr(), 2 + k, steal(PyFloat_FromDouble(values[k])).release().ptr());
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), bar.release().ptr());
    }
    return out;
}

py::object change_candle(const Call& c, const Own& own)
{
    // An unknown kind returns None before the rows or the length are looked at, so even invalid
    // ones raise nothing in that case.
    std::optional<core::Kind> kind = grid_kind(c[2]);
    if (!kind) return py::none();
    if (bar_names_are_own(c, own))
        if (std::optional<py::object> bars = native_change_candle(c[0], c[1], *kind, c[3])) return *bars;
    return InterpretedBars(c).change_candle(c[0], c[1], *kind, c[3]);
}

// The product-code check: Condition1 to Condition4, all four, in order.
bool product_admitted(const Call& c, py::handle product, py::handle kind)
{
    auto len_is = [&](long n) { return cmp(lookup(c, "len")(product), py::int_(n), Py_EQ); };
    auto head_is = [&](const char* text) { return eq(slice(product, 0, 3), text); };
    // Examples of codes that pass: 2330 as Stock, six characters as Warrant, TXF or TXFA4 as
    // Future, TXO18000A4 as Option. The three- and eight-character option forms that the reader
    // accepts are not admitted here.
    bool stock = eq(kind, "Stock") && len_is(4);
    bool warrant = eq(kind, "Warrant") && len_is(6);
    bool future = eq(kind, "Future") && (head_is("TXF") || head_is("MXF")) && (len_is(3) || len_is(5));
    bool option = eq(kind, "Option") && head_is("TXO") && len_is(10);
    return stock || warrant || future || option;
}

std::optional<core::Kind> reader_kind(py::handle kind)
{
    if (eq(kind, "Stock")) return core::Kind::Stock;
    if (eq(kind, "Warrant")) return core::Kind::Warrant;
    if (eq(kind, "Future")) return core::Kind::Future;
    if (eq(kind, "Option")) return core::Kind::Option;
    return std::nullopt;
}

py::object get_ta_candle(const Call& c, const Own& own)
{
    py::handle sdate = c[0], edate = c[1], product = c[2], kind = c[3], dn = c[4], cycle = c[5];
    if (!product_admitted(c, product, kind)) {
        // sys.exit raises SystemExit, so normally nothing after it runs. The return serves a
        // rebound `sys` whose exit comes back.
        lookup(c, "sys").attr("exit")(kNotSupported);
        return py::none();
    }
    std::optional<core::Kind> k = reader_kind(kind);
    // A function and not a stored result, because it is asked twice: the call of getCandle2 in
    // between may run a script's code that rebinds these names.
    auto builds_natively = [&] { return k && is_own(c, "changeCandle", own.change_candle) && bar_names_are_own(c, own); };
    bool retime = k == core::Kind::Stock;

    // The minute lines: straight from the reader's core into minute bars
    // while getCandle2 is the module's own and reads natively; otherwise
    // the list that getCandle2 returns.
    std::optional<core::MinuteLines> lines;
    std::optional<core::BarStream> stream;
    py::object list;
    std::string_view p, first, last;
    // Options are left out because their lines are reordered by strike and side after the
    // gathering, so they cannot be grouped while being read. They take the list from getCandle2
    // and may still be grouped natively from there.
    if (builds_natively() && k != core::Kind::Option && is_own(c, "getCandle2", own.get_candle2) &&
        utf8_text(product, &p) && utf8_text(sdate, &first) && utf8_text(edate, &last) &&
        names_are_own(c, own, *k)) {
        // Grouped while read, so that only the bars are held.
        if (std::optional<core::BarPlan> plan = early_plan(dn, cycle, *k)) stream.emplace(*plan);
        // `lines` keeps a pointer to the stream, so `stream` must not be moved or replaced until
        // native_bars has finished. Without a plan the pointer is null and the rows are held for
        // later.
        lines.emplace(retime, stream ? &*stream : nullptr);
        // On false no line has been added, and both objects are dropped so that the list form
        // below takes their place.
        if (!native_gather(own, *k, p, dn, first, last, *lines)) {
            lines.reset();
            stream.reset();
        }
    }
    if (!lines) {
        list = lookup(c, "getCandle2")(sdate, edate, product, kind, dn);
        // The names are checked again after the call. If the list holds anything but plain str
        // lines, `lines` stays empty and the list goes to the interpreted form.
        if (builds_natively()) lines = lines_from_list(list, retime);
    }
    if (lines) {
        if (std::optional<py::object> bars = native_bars(c, own, *lines, *k, dn, cycle)) return *bars;
        // The interpreter takes over, with the lines as getCandle2 (the
        // module's own, so the same native read) hands them out.
        if (!list) list = lookup(c, "getCandle2")(sdate, edate, product, kind, dn);
    }
    // The request starts again from the lines here: nothing that the native attempt grouped is
    // reused, so an error is raised by the step at which the interpreted form meets it.
    return InterpretedBars(c).request(list, kind, dn, cycle);
}

// getDFCandle: the bar dict of getTACandle as a frame indexed by time.
py::object get_df_candle(const Call& c)
{
    // Looked up by name, so a script that replaces getTACandle changes this function too.
    py::object candle = lookup(c, "getTACandle")(c[0], c[1], c[2], c[3], c[4], c[5]);
    py::object frame = lookup(c, "pd").attr("DataFrame")(candle);
    // The frame is changed in place and the call's result is dropped; "time" stops being a column
    // and becomes the index.
    frame.attr("set_index")("time", py::arg("inplace") = true);
    return frame;
}

}  // namespace

QV_MODULE(candle, m)
{
    using qv::py::def_function;
    using qv::py::import_module;
    // Shared by the functions below, which capture it before all its fields are set:
    // get_future_name, for instance, is stored after its own function was made. The captures share
    // one struct, so they see the later values as well.
    auto own = std::make_shared<Own>();
    own->os = import_module(m, "os");
    // `sys` and `pandas` are imported for the lookups at call time. Their objects are not kept,
    // because no check compares them.
    import_module(m, "sys");
    own->datetime = import_module(m, "datetime");
    own->np = import_module(m, "numpy", "np");
    import_module(m, "pandas", "pd");
    // Loads the C interface of datetime. The PyDateTime macros used in this file go through
    // PyDateTimeAPI, which stays null when the import fails, so a failure has to stop the module's
    // import.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    own->datetime_class = own->datetime.attr("datetime");
    own->timedelta = own->datetime.attr("timedelta");
    own->np_array = own->np.attr("array");
    own->np_empty = own->np.attr("empty");
    own->np_fromiter = own->np.attr("fromiter");
    own->np_intp = own->np.attr("intp");

    own->environ = own->os.attr("environ");
    own->listdir = own->os.attr("listdir");
    // io.open is the same object as the builtin `open`, so the identity check holds for a module
    // where the name was not rebound.
    own->open = py::module_::import("io").attr("open");
    py::module_ builtins = py::module_::import("builtins");
    own->sorted = builtins.attr("sorted");
    own->set = builtins.attr("set");
    own->len = builtins.attr("len");
    own->min = builtins.attr("min");
    own->chr = builtins.attr("chr");
    own->ord = builtins.attr("ord");
    own->int_ = builtins.attr("int");
    own->float_ = builtins.attr("float");
    own->str = builtins.attr("str");
    own->max = builtins.attr("max");
    own->object_dtype = builtins.attr("object");

    // The returned function object is stored, so that later reads can tell whether the module's
    // name still refers to it.
    own->get_future_name =
        def_function(m, "getFutureName", {"product", "data"}, [own](const Call& c) { return get_future_name(c, *own); });
    own->get_option_name =
        def_function(m, "getOptionName", {"product", "data"}, [own](const Call& c) { return get_option_name(c, *own); });
    def_function(m, "getCandle", {"Num", "product", "kind", "DN"}, [own](const Call& c) { return get_candle(c, *own); });
    // Kept because getTACandle may skip the call to getCandle2 only while the name is bound to
    // this object; the same holds for changeCandle below.
    own->get_candle2 = def_function(m, "getCandle2", {"d1", "d2", "product", "kind", "DN"},
                                    [own](const Call& c) { return get_candle2(c, *own); });
    own->change_candle = def_function(m, "changeCandle", {"Candle", "N", "kind", "DN"},
                                      [own](const Call& c) { return change_candle(c, *own); });
    def_function(m, "getTACandle", {"SDate", "EDate", "product", "kind", "DN", "Cycle"},
                 [own](const Call& c) { return get_ta_candle(c, *own); });
    def_function(m, "getDFCandle", {"SDate", "EDate", "product", "kind", "DN", "Cycle"}, get_df_candle);
}
