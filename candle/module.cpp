// quorvaninfo.Tessaro.candle: minute-data reader and bar builder.
//
// The readers take the native path (candle/reader.*) while a call is in the
// common form: text arguments, UTF-8 as the default text and file-name
// encoding, and every module-level name the reader uses still bound to the
// module's own object. Otherwise they run the same steps through Python
// objects (class Interpreted), so a script sees the interpreter's semantics
// whatever it has rebound or passed.
#include <cstring>
#include <memory>
#include <optional>

#include "candle/reader.hpp"
#include "common/py/errors.hpp"
#include "common/py/function.hpp"
#include "common/py/module.hpp"

namespace py = pybind11;
using qv::py::Call;
using qv::py::lookup;
namespace core = qv::candle;

namespace {

// What the native path stands in for, taken at import.
struct Own {
    py::object os, environ, listdir;
    py::object open, sorted, set, len, min, chr, ord;
    py::object get_future_name, get_option_name;
};
using OwnPtr = std::shared_ptr<Own>;

// ---- Python operations, as the interpreter evaluates them

py::object steal(PyObject* o)
{
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }

py::object slice(py::handle o, py::handle a, py::handle b)
{
    py::object s = steal(PySlice_New(a.ptr(), b.ptr(), nullptr));
    return steal(PyObject_GetItem(o.ptr(), s.ptr()));
}

py::object slice(py::handle o, Py_ssize_t a, Py_ssize_t b) { return slice(o, py::int_(a), py::int_(b)); }

py::object item(py::handle o, py::handle key) { return steal(PyObject_GetItem(o.ptr(), key.ptr())); }

py::object item(py::handle o, Py_ssize_t i) { return item(o, py::int_(i)); }

bool truth(py::handle o)
{
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool cmp(py::handle a, py::handle b, int op) { return truth(steal(PyObject_RichCompare(a.ptr(), b.ptr(), op))); }

bool eq(py::handle a, const char* text) { return cmp(a, py::str(text), Py_EQ); }

void extend(py::handle list, py::handle items) { steal(PySequence_InPlaceConcat(list.ptr(), items.ptr())); }

// `a, b = value`
std::pair<py::object, py::object> unpack2(py::handle value)
{
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(value.ptr())->tp_iter &&
            !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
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
    try {
        steps();
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit)) throw;
    } catch (...) {
    }
}

void check_signals()
{
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// ---- the common form

// Is `name` as the function would look it up `own`? Never raises.
bool holds(const Call& c, const char* name, py::handle own)
{
    PyObject* key = PyUnicode_FromString(name);
    if (!key) {
        PyErr_Clear();
        return false;
    }
    PyObject* found = PyDict_GetItemWithError(c.globals, key);
    if (!found && !PyErr_Occurred()) {
        PyObject* builtins = PyEval_GetBuiltins();
        found = builtins ? PyDict_GetItemWithError(builtins, key) : nullptr;
    }
    Py_DECREF(key);
    PyErr_Clear();
    return found == own.ptr();
}

bool attr_is(py::handle o, const char* name, py::handle own)
{
    PyObject* a = PyObject_GetAttrString(o.ptr(), name);
    if (!a) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(a);
    return a == own.ptr();
}

// A plain str whose UTF-8 form exists (no lone surrogate).
bool utf8_text(py::handle o, std::string_view* out = nullptr)
{
    if (!PyUnicode_CheckExact(o.ptr())) return false;
    Py_ssize_t n = 0;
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
    return py::module_::import("codecs").attr("lookup")(name).attr("name").cast<std::string>() == "utf-8";
}

// open() without an encoding decodes UTF-8 and names are UTF-8 with
// surrogateescape, without a warning about the default encoding.
bool encodings_are_utf8() noexcept
{
    try {
        py::module_ sys = py::module_::import("sys");
        py::object flags = sys.attr("flags");
        if (truth(flags.attr("warn_default_encoding"))) return false;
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
    return holds(c, "os", own.os) && attr_is(own.os, "environ", own.environ) &&
           attr_is(own.os, "listdir", own.listdir) && holds(c, "open", own.open) &&
           holds(c, "sorted", own.sorted) && holds(c, "set", own.set) && holds(c, "len", own.len) &&
           holds(c, "min", own.min);
}

bool symbol_names_are_own(const Call& c, const Own& own)
{
    return holds(c, "sorted", own.sorted) && holds(c, "set", own.set) && holds(c, "len", own.len) &&
           holds(c, "chr", own.chr) && holds(c, "ord", own.ord);
}

// Every name a read of `kind` looks up is the module's own, and the
// interpreter reads text as the native path does.
bool names_are_own(const Call& c, const Own& own, core::Kind kind)
{
    return reader_names_are_own(c, own) &&
           (kind != core::Kind::Future || holds(c, "getFutureName", own.get_future_name)) &&
           (kind != core::Kind::Option ||
            (holds(c, "getOptionName", own.get_option_name) && symbol_names_are_own(c, own))) &&
           encodings_are_utf8();
}

// The UTF-8 views of a list of plain str lines, or false.
bool line_views(py::handle data, std::vector<std::string_view>& views, bool& ascii)
{
    if (!PyList_CheckExact(data.ptr())) return false;
    Py_ssize_t n = PyList_GET_SIZE(data.ptr());
    views.clear();
    views.reserve(static_cast<std::size_t>(n));
    ascii = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* x = PyList_GET_ITEM(data.ptr(), i);
        std::string_view v;
        if (!utf8_text(x, &v)) return false;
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
    if (eq(item(cand, year), "9") && eq(item(best, year), "0")) return true;
    if (cmp(item(cand, year), item(best, year), Py_LT) &&
        !(eq(item(cand, year), "0") && eq(item(best, year), "9")))
        return true;
    return cmp(item(cand, year), item(best, year), Py_EQ) && cmp(item(cand, month), item(best, month), Py_LT);
}

// sorted(set([x[cut] for x in data if x[key] == product]))
py::object candidates(const Call& c, py::handle product, py::handle data, Py_ssize_t a, Py_ssize_t b,
                      Py_ssize_t cut_a, Py_ssize_t cut_b)
{
    py::list found;
    for (py::handle x : py::iter(py::reinterpret_borrow<py::object>(data)))
        if (cmp(slice(x, a, b), product, Py_EQ)) found.append(slice(x, cut_a, cut_b));
    return lookup(c, "sorted")(lookup(c, "set")(found));
}

py::object pick(py::object names, const char* start, Py_ssize_t year, Py_ssize_t month)
{
    py::object best = py::str(start);
    for (py::handle n : names)
        if (replaces(n, best, year, month)) best = py::reinterpret_borrow<py::object>(n);
    return best;
}

py::object interpreted_future_name(const Call& c, py::handle product, py::handle data)
{
    return pick(candidates(c, product, data, 15, 18, 15, 20), "ZZZZZ", 4, 3);
}

py::object interpreted_option_name(const Call& c, py::handle product, py::handle data)
{
    auto len_is = [&](long n) { return cmp(lookup(c, "len")(product), py::int_(n), Py_EQ); };
    py::object prod;
    if (len_is(3)) {
        py::object best = pick(candidates(c, product, data, 15, 18, 23, 25), "ZZ", 1, 0);
        prod = add(add(product, py::str("00000")), best);
    } else if (len_is(8)) {
        prod = pick(candidates(c, product, data, 15, 23, 15, 25), "ZZZZZZZZZZ", 9, 8);
    } else if (len_is(10)) {
        // A symbol stands for its own strike and month: a put names its call.
        py::object letter = item(product, 8);
        if (cmp(letter, py::str("M"), Py_GE) && cmp(item(product, 8), py::str("X"), Py_LE)) {
            py::object call_letter = lookup(c, "chr")(lookup(c, "ord")(item(product, 8)) - py::int_(12));
            prod = add(add(slice(product, 0, 8), call_letter), item(product, 9));
        } else {
            prod = py::reinterpret_borrow<py::object>(product);
        }
    } else {
        PyErr_SetString(PyExc_UnboundLocalError, "local variable 'prod' referenced before assignment");
        throw py::error_already_set();
    }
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
    if (utf8_text(c[0], &product) && line_views(c[1], lines, ascii) && holds(c, "sorted", own.sorted) &&
        holds(c, "set", own.set))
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
        out.append(text_from(pair.put, "surrogatepass"));
        return out;
    }
    return interpreted_option_name(c, c[0], c[1]);
}

// ---- the readers through Python objects

class Interpreted {
public:
    Interpreted(const Call& c, py::object num, py::handle product, py::handle dn, py::handle d1, py::handle d2)
        : c_(c), num_(std::move(num)), product_(py::reinterpret_borrow<py::object>(product)), prod_(product_),
          dn_(py::reinterpret_borrow<py::object>(dn)), d1_(py::reinterpret_borrow<py::object>(d1)),
          d2_(py::reinterpret_borrow<py::object>(d2))
    {
    }

    py::object run(core::Kind kind)
    {
        switch (kind) {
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
        py::object environ = name("os").attr("environ");
        return add(item(environ, py::str("APPDATA")), py::str(f.text));
    }

    py::object file_path(py::handle dir, py::handle date, const core::Folder& f) const
    {
        return add(add(dir, date), py::str(f.suffix));
    }

    py::object listdir(py::handle path) const { return name("os").attr("listdir")(path); }

    bool in_range(py::handle t) const { return cmp(t, d1_, Py_GE) && cmp(t, d2_, Py_LE); }

    // One folder, each date once.
    py::list one_folder_dates(py::handle path) const
    {
        py::object names = name("sorted")(listdir(path));
        py::list dates;
        py::object prev;
        for (py::handle n : names) {
            py::object t = slice(n, 0, 8);
            bool repeat = prev && cmp(t, prev, Py_EQ);
            prev = t;
            if (!repeat && in_range(t)) dates.append(t);
        }
        return dates;
    }

    py::list two_folder_dates(py::handle day, py::handle night) const
    {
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
        py::object exit = mgr.attr("__exit__");
        py::object f = mgr.attr("__enter__")();
        py::object data;
        try {
            data = f.attr("readlines")();
        } catch (py::error_already_set& e) {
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
        bool fixed = PyUnicode_CheckExact(code.ptr());
        for (py::handle x : py::iter(py::reinterpret_borrow<py::object>(data))) {
            py::object window = slice(x, a, b);
            if (!target || !fixed) target = add(add(py::str(","), code), py::str(","));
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
            if (!cmp(slice(x, 14, 18), add(py::str(","), slice(sym, 0, 3)), Py_EQ)) continue;
            bool month = cmp(slice(x, 23, 26), add(slice(sym, minus2, none), py::str(",")), Py_EQ);
            if (!month && other)
                month = cmp(slice(x, 23, 26), add(slice(other, minus2, none), py::str(",")), Py_EQ);
            if (month) out.append(x.attr("strip")("\n"));
        }
        return out;
    }

    bool product_len_is(long n) const { return cmp(name("len")(product_), py::int_(n), Py_EQ); }

    py::object count_limit()
    {
        num_ = name("min")(num_, name("len")(candle_));
        return slice(candle_, steal(PyNumber_Negative(num_.ptr())), py::none());
    }

    py::object plain(const core::Folder& f, Py_ssize_t end)
    {
        py::object path = env_path(f);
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
        if (product_len_is(3)) prod_ = name("getFutureName")(product_, data);
        extend(candle_, keep(data, 14, 21, prod_));
    }

    py::object future()
    {
        if (eq(dn_, "0")) {
            py::object day = env_path(core::kFuture), night = env_path(core::kFutureNight);
            for (py::handle date : two_folder_dates(day, night)) {
                check_signals();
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
        py::object data = py::list();
        guard([&] { data = read_lines(path); });
        return data;
    }

    void option_both_file(py::handle data)
    {
        auto [call, put] = unpack2(name("getOptionName")(product_, data));
        if (product_len_is(3)) {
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
        if (eq(dn_, "0")) {
            py::object day = env_path(core::kOption), night = env_path(core::kOptionNight);
            for (py::handle date : two_folder_dates(day, night)) {
                check_signals();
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
        py::list keys;
        for (py::handle x : group)
            if (cmp(item(x, 23), py::str(low), Py_GE) && cmp(item(x, 23), py::str(high), Py_LE))
                keys.append(slice(x, 14, 26));
        py::list lines;
        for (py::handle k : name("sorted")(name("set")(keys)))
            for (py::handle x : group)
                if (cmp(slice(x, 14, 26), k, Py_EQ)) lines.append(x);
        return lines;
    }

    py::object last(py::handle lines)
    {
        py::object n = name("min")(num_, name("len")(lines));
        return slice(lines, steal(PyNumber_Negative(n.ptr())), py::none());
    }

    py::object regroup()
    {
        py::list result;
        py::list keys;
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
        py::gil_scoped_acquire gil;
        for (std::string_view s : lines) {
            PyObject* o;
            if (ascii) {
                o = PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127);
                if (o) std::memcpy(PyUnicode_1BYTE_DATA(o), s.data(), s.size());
            } else {
                o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
            }
            if (!o) throw py::error_already_set();
            int failed = PyList_Append(list.ptr(), o);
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
    std::size_t keep = overflow > 0 ? SIZE_MAX : static_cast<std::size_t>(n);
    std::vector<std::size_t> order = qv::py::guarded([&] { return core::regroup_options(views, keep); });
    py::list out(static_cast<Py_ssize_t>(order.size()));
    for (std::size_t i = 0; i < order.size(); ++i) {
        PyObject* x = PyList_GET_ITEM(lines.ptr(), static_cast<Py_ssize_t>(order[i]));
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
    py::object appdata = item(own.environ, py::str("APPDATA"));
    if (!PyUnicode_CheckExact(appdata.ptr())) return std::nullopt;
    PyObject* fs = PyUnicode_EncodeFSDefault(appdata.ptr());
    if (!fs) {
        PyErr_Clear();
        return std::nullopt;
    }
    std::string bytes(PyBytes_AS_STRING(fs), static_cast<std::size_t>(PyBytes_GET_SIZE(fs)));
    Py_DECREF(fs);
    if (bytes.find('\0') != std::string::npos) return std::nullopt;
    return bytes;
}

// Runs the native gathering of `r` into `sink` with the GIL released. False
// when a folder entry sends the call through Python objects (nothing has been
// read then); an undecodable file raises the interpreter's own error.
bool gather_natively(const Own& own, const core::Request& r, core::LineSink& sink)
{
    try {
        py::gil_scoped_release nogil;
        core::gather(r, sink);
    } catch (const core::NotUtf8Name&) {
        return false;
    } catch (const core::UndecodableFile& e) {
        raise_as_reader(own, e);
    }
    return true;
}

// The native read, or nullopt when the call is not in the common form after all.
std::optional<py::object> native_read(const Own& own, core::Kind kind, py::handle num, std::string_view product,
                                      py::handle dn, std::string_view d1, std::string_view d2)
{
    core::Request r{kind, core::Session::Both, {}, std::string(d1), std::string(d2), std::string(product)};
    if (kind == core::Kind::Future || kind == core::Kind::Option) {
        std::optional<core::Session> s = session_of(dn);
        if (!s) return kind == core::Kind::Future ? py::object(py::list()) : regrouped(num, py::list());
        r.session = *s;
    }
    std::optional<std::string> appdata = appdata_bytes(own);
    if (!appdata) return std::nullopt;
    r.appdata = std::move(*appdata);
    ListSink sink;
    if (!gather_natively(own, r, sink)) return std::nullopt;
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
    if (!k) return py::none();

    std::string_view p, first, last;
    if (PyLong_CheckExact(num.ptr()) && utf8_text(product, &p) && utf8_text(d1, &first) && utf8_text(d2, &last) &&
        names_are_own(c, own, *k)) {
        if (std::optional<py::object> lines = native_read(own, *k, num, p, dn, first, last)) return *lines;
    }
    return Interpreted(c, std::move(num), product, dn, d1, d2).run(*k);
}

py::object get_candle(const Call& c, const Own& own)
{
    py::object num = lookup(c, "int")(c[0]);
    if (cmp(num, py::int_(1), Py_LT)) return py::list();
    py::object today = lookup(c, "datetime").attr("date").attr("today")();
    py::object first = steal(PyNumber_Subtract(today.ptr(), lookup(c, "datetime").attr("timedelta")(61, 0).ptr()));
    py::object d1 = lookup(c, "str")(first).attr("replace")("-", "");
    py::object d2 = lookup(c, "str")(today).attr("replace")("-", "");
    return read_entry(c, own, std::move(num), c[1], c[2], c[3], d1, d2);
}

py::object get_candle2(const Call& c, const Own& own)
{
    return read_entry(c, own, py::int_(0), c[2], c[3], c[4], c[0], c[1]);
}

[[noreturn]] py::object not_yet(const Call&)
{
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

// getDFCandle: the bar dict of getTACandle as a frame indexed by time.
py::object get_df_candle(const Call& c)
{
    py::object candle = lookup(c, "getTACandle")(c[0], c[1], c[2], c[3], c[4], c[5]);
    py::object frame = lookup(c, "pd").attr("DataFrame")(candle);
    frame.attr("set_index")("time", py::arg("inplace") = true);
    return frame;
}

}  // namespace

QV_MODULE(candle, m)
{
    using qv::py::def_function;
    using qv::py::import_module;
    auto own = std::make_shared<Own>();
    own->os = import_module(m, "os");
    import_module(m, "sys");
    import_module(m, "datetime");
    import_module(m, "numpy", "np");
    import_module(m, "pandas", "pd");

    own->environ = own->os.attr("environ");
    own->listdir = own->os.attr("listdir");
    own->open = py::module_::import("io").attr("open");
    py::module_ builtins = py::module_::import("builtins");
    own->sorted = builtins.attr("sorted");
    own->set = builtins.attr("set");
    own->len = builtins.attr("len");
    own->min = builtins.attr("min");
    own->chr = builtins.attr("chr");
    own->ord = builtins.attr("ord");

    own->get_future_name =
        def_function(m, "getFutureName", {"product", "data"}, [own](const Call& c) { return get_future_name(c, *own); });
    own->get_option_name =
        def_function(m, "getOptionName", {"product", "data"}, [own](const Call& c) { return get_option_name(c, *own); });
    def_function(m, "getCandle", {"Num", "product", "kind", "DN"}, [own](const Call& c) { return get_candle(c, *own); });
    def_function(m, "getCandle2", {"d1", "d2", "product", "kind", "DN"},
                 [own](const Call& c) { return get_candle2(c, *own); });
    def_function(m, "changeCandle", {"Candle", "N", "kind", "DN"}, not_yet);
    def_function(m, "getTACandle", {"SDate", "EDate", "product", "kind", "DN", "Cycle"}, not_yet);
    def_function(m, "getDFCandle", {"SDate", "EDate", "product", "kind", "DN", "Cycle"}, get_df_candle);
}
