/*
 * Picks the nearest contract symbol for a product out of minute lines: one future, or an option
 * call with its put. Each entry point unpacks two arguments and tries the native search on string
 * views; if the views or the check on the looked-up names fail, it repeats the work on Python
 * objects. Both routes gather candidates, then let a pairwise rule choose, so a change to the rule
 * or the cut positions must be made here and in candle/reader.cpp.
 */
#include "symbols.hpp"

#include "common/py/exceptions.hpp"
#include "common/py/operations.hpp"
#include "common/py/str.hpp"

namespace qv::candle::py {

namespace {

using namespace qv::py;  // the Python operations
using pybind11::handle;

// Does `cand` replace `best` under the contract rules (positions year, month)?
bool replaces(handle cand, handle best, Py_ssize_t year, Py_ssize_t month)
{
    if (equals(item(cand, year), "9") && equals(item(best, year), "0")) return true;
    // Years are one digit, so 9 counts as the year before 0, while otherwise the smaller digit
    // wins: 3 beats 4, but 0 does not beat 9.
    if (compare(item(cand, year), item(best, year), Py_LT) &&
        !(equals(item(cand, year), "0") && equals(item(best, year), "9")))
        return true;
    return compare(item(cand, year), item(best, year), Py_EQ) &&
           compare(item(cand, month), item(best, month), Py_LT);
}

// sorted(set([x[cut] for x in data if x[key] == product]))
py::object candidates(const Call& c, handle product, handle data, Py_ssize_t a, Py_ssize_t b, Py_ssize_t cut_a,
                      Py_ssize_t cut_b)
{
    py::list found;
    for (handle x : py::iter(py::reinterpret_borrow<py::object>(data)))
        if (compare(slice(x, a, b), product, Py_EQ)) found.append(slice(x, cut_a, cut_b));
    // Sorting matters because the year rule is circular (0 beats 5, 5 beats 9, 9 beats 0), so the
    // winner can depend on the order of the candidates.
    return lookup(c, "sorted")(lookup(c, "set")(found));
}

// A year digit sorts below "Z", so the first real candidate displaces `start`; without candidates
// `start` itself is returned.
py::object pick(py::object names, const char* start, Py_ssize_t year, Py_ssize_t month)
{
    py::object best = py::str(start);
    for (handle n : names)
        if (replaces(n, best, year, month)) best = py::reinterpret_borrow<py::object>(n);
    return best;
}

py::object future_name_through_objects(const Call& c, handle product, handle data)
{
    return pick(candidates(c, product, data, 15, 18, 15, 20), "ZZZZZ", 4, 3);
}

py::object option_name_through_objects(const Call& c, handle product, handle data)
{
    auto len_is = [&](long n) { return compare(lookup(c, "len")(product), py::int_(n), Py_EQ); };
    py::object prod;
    if (len_is(3)) {
        py::object best = pick(candidates(c, product, data, 15, 18, 23, 25), "ZZ", 1, 0);
        // The zeros fill the strike, putting month and year at 8 and 9 as in a full symbol: "ABC"
        // with "C4" gives "ABC00000C4".
        prod = add(add(product, py::str("00000")), best);
    } else if (len_is(8)) {
        prod = pick(candidates(c, product, data, 15, 23, 15, 25), "ZZZZZZZZZZ", 9, 8);
    } else if (len_is(10)) {
        // A symbol stands for its own strike and month: a put names its call.
        py::object letter = item(product, 8);
        if (compare(letter, py::str("M"), Py_GE) && compare(item(product, 8), py::str("X"), Py_LE)) {
            py::object call_letter = lookup(c, "chr")(lookup(c, "ord")(item(product, 8)) - py::int_(12));
            py::object head = add(slice(product, 0, 8), call_letter);
            prod = add(head, item(product, 9));
        } else {
            prod = py::reinterpret_borrow<py::object>(product);
        }
    } else {
        raise_error(PyExc_UnboundLocalError, "local variable 'prod' referenced before assignment");
    }
    // Call letters A to L lie twelve below put letters M to X, so "C" gives "O".
    py::object put_letter = lookup(c, "chr")(lookup(c, "ord")(item(prod, 8)) + py::int_(12));
    py::object put_head = add(slice(prod, 0, 8), put_letter);
    py::object put = add(put_head, item(prod, 9));
    py::list pair;
    pair.append(prod);
    pair.append(put);
    return pair;
}

}  // namespace

py::object get_future_name(const Call& c, const Own& own)
{
    auto [product, data] = c.args<2>();
    std::optional<std::string_view> code = exact_utf8(product);
    std::vector<std::string_view> lines;
    bool ascii = true;
    if (code && line_views(data, lines, ascii) && own.still_own(c, {"sorted", "set"}))
        return from_utf8(guarded([&] { return front_month(*code, lines, ascii); }));
    return future_name_through_objects(c, product, data);
}

py::object get_option_name(const Call& c, const Own& own)
{
    auto [product, data] = c.args<2>();
    std::optional<std::string_view> code = exact_utf8(product);
    std::vector<std::string_view> lines;
    bool ascii = true;
    if (code && line_views(data, lines, ascii) && symbols_are_own(c, own)) {
        OptionPair pair = guarded([&] { return option_symbols(*code, lines, ascii); });
        py::list out;
        out.append(from_utf8(pair.call));
        // The shifted letter can land on a surrogate (U+D7F8 plus 12 is U+D804), which strict
        // decoding would reject.
        out.append(from_utf8(pair.put, false, "surrogatepass"));
        return out;
    }
    return option_name_through_objects(c, product, data);
}

}  // namespace qv::candle::py
