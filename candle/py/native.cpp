/*
 * Settles, for each call, whether the native path may stand in for the interpreter, and turns the
 * kind and session arguments into enum values. capture_own records the original objects under
 * string keys at import, and the predicates further down later ask whether the names a given path
 * uses still refer to them. Those keys must match the captured spelling exactly; getFutureName and
 * getOptionName are captured where the module defines its functions, not here. A false answer is
 * no error: it sends the call through Python objects.
 */
#include "native.hpp"

#include "common/py/module.hpp"
#include "common/py/operations.hpp"
#include "common/py/str.hpp"

namespace qv::candle::py {

namespace {

using qv::py::truth;

constexpr std::pair<Kind, const char*> kKinds[] = {
    {Kind::Stock, "Stock"}, {Kind::Warrant, "Warrant"}, {Kind::Future, "Future"}, {Kind::Option, "Option"}};

// The codec registry resolves aliases, so "UTF8" and "utf_8" both come back as "utf-8", while
// "cp1252" does not.
bool codec_is_utf8(py::handle name)
{
    return py::module_::import("codecs").attr("lookup")(name).attr("name").cast<std::string>() == "utf-8";
}

// open() without an encoding decodes UTF-8 and names are UTF-8 with
// surrogateescape, without a warning about the default encoding.
bool encodings_are_utf8() noexcept
{
    // Since the function is noexcept, a failed import, attribute or codec lookup counts as "not
    // UTF-8".
    try {
        py::module_ sys = py::module_::import("sys");
        py::object flags = sys.attr("flags");
        if (truth(flags.attr("warn_default_encoding"))) return false;
        // UTF-8 mode overrides the locale, so the locale's encoding is consulted only when that
        // mode is off.
        bool text = truth(flags.attr("utf8_mode")) ||
                    codec_is_utf8(py::module_::import("_locale").attr("getencoding")());
        return text && codec_is_utf8(sys.attr("getfilesystemencoding")()) &&
               sys.attr("getfilesystemencodeerrors")().cast<std::string>() == "surrogateescape";
    } catch (...) {
        return false;
    }
}

}  // namespace

void capture_own(py::module_& m, Own& own)
{
    py::object os = m.attr("os"), datetime = m.attr("datetime"), np = m.attr("np");
    own.capture("os", os);
    own.capture("os.environ", os.attr("environ"));
    own.capture("os.listdir", os.attr("listdir"));
    own.capture("open", py::module_::import("io").attr("open"));
    py::module_ builtins = py::module_::import("builtins");
    for (const char* name : {"sorted", "set", "len", "min", "max", "chr", "ord", "int", "float", "str", "object"})
        own.capture(name, builtins.attr(name));
    own.capture("datetime", datetime);
    own.capture("datetime.datetime", datetime.attr("datetime"));
    own.capture("datetime.timedelta", datetime.attr("timedelta"));
    own.capture("np", np);
    // Dropping the three characters of "np." leaves a suffix of the literal, still
    // null-terminated: "np.array" reads the attribute "array".
    for (const char* name : {"np.array", "np.empty", "np.fromiter", "np.intp"})
        own.capture(name, np.attr(std::string_view(name).substr(3).data()));
}

std::optional<Kind> kind_of(py::handle kind, std::initializer_list<Kind> order)
{
    for (Kind k : order)
        if (qv::py::equals(kind, kind_text(k))) return k;
    return std::nullopt;
}

const char* kind_text(Kind kind) noexcept
{
    for (const auto& [k, text] : kKinds)
        if (k == kind) return text;
    return "";
}

// The integer 0 does not equal "0" and so gives Other, for which native_gather reads nothing when
// the kind has sessions.
Session session_of(py::handle dn)
{
    static constexpr std::pair<const char*, Session> kSessions[] = {
        {"0", Session::Both}, {"1", Session::Day}, {"2", Session::Night}};
    for (const auto& [text, session] : kSessions)
        if (qv::py::equals(dn, text)) return session;
    return Session::Other;
}

bool has_sessions(Kind kind) noexcept { return kind == Kind::Future || kind == Kind::Option; }

Session session_for(Kind kind, py::handle dn) { return has_sessions(kind) ? session_of(dn) : Session::Other; }

bool symbols_are_own(const Call& c, const Own& own) { return own.still_own(c, {"sorted", "set", "len", "chr", "ord"}); }

bool reader_is_own(const Call& c, const Own& own, Kind kind)
{
    // The names specific to futures or options are tested only for that kind, so rebinding
    // getOptionName leaves stock reads native.
    return own.still_own(c, {"os", "os.environ", "os.listdir", "open", "sorted", "set", "len", "min"}) &&
           (kind != Kind::Future || own.still_own(c, {"getFutureName"})) &&
           (kind != Kind::Option || (own.still_own(c, {"getOptionName"}) && symbols_are_own(c, own))) &&
           encodings_are_utf8();
}

bool bar_names_are_own(const Call& c, const Own& own)
{
    return own.still_own(c, {"datetime", "datetime.datetime", "datetime.timedelta", "int", "float", "str", "max",
                             "min", "len"});
}

bool arrays_are_own(const Call& c, const Own& own) { return own.still_own(c, {"np", "np.array"}); }

// The views do not own their text, so the list must keep its strings while they are used. After
// false, ignore both outputs: views may hold just the lines before the rejected one. An empty list
// succeeds with ascii true.
bool line_views(py::handle data, std::vector<std::string_view>& views, bool& ascii)
{
    if (!PyList_CheckExact(data.ptr())) return false;
    Py_ssize_t n = PyList_GET_SIZE(data.ptr());
    views.clear();
    views.reserve(static_cast<std::size_t>(n));
    ascii = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* x = PyList_GET_ITEM(data.ptr(), i);
        std::optional<std::string_view> v = qv::py::exact_utf8(x);
        if (!v) return false;
        ascii = ascii && PyUnicode_IS_ASCII(x);
        views.push_back(*v);
    }
    return true;
}

}  // namespace qv::candle::py
