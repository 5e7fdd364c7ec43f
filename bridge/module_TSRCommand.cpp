// quorvaninfo.Tessaro.TSRCommand: orders, cancels, account and inventory
// queries and quote registrations sent to the terminal.
#include <memory>

#include "command_binding.hpp"
#include "common/programs.hpp"
#include "common/py/function.hpp"
#include "common/py/module.hpp"
#include "common/py/terminal.hpp"

namespace py = pybind11;
using qv::py::Call;

namespace {

namespace br = qv::bridge;

// The private name in its mangled form, since getattr from C++ does not apply the class prefix. It
// has to change together with the class name.
constexpr const char* kSendMsg = "_TSRCommand__SendMsg";

// The class's own __SendMsg, known once the class exists.
struct Own {
    // Null until the module body stores the function; read by each send to decide between the
    // native and the Python route.
    py::object send;
};
using OwnPtr = std::shared_ptr<const Own>;

// self.__SendMsg(msg, flag), natively while it is the class's own.
py::object send(const OwnPtr& own, py::handle self, py::handle msg, int flag)
{
    bool native = false;
    py::object bound = br::bound_method(self, kSendMsg, own->send, native);
    // Flag 0 asks for a single datagram, 1 for the list of lines up to "over". A replaced
    // __SendMsg gets the flag as the integer itself.
    if (native) return qv::py::command_request(qv::programs::kTerminalPort, msg, flag != 0);
    return bound(msg, flag);
}

py::object order(const OwnPtr& own, const Call& c)
{
    // self, broker, prodid, bs, price, qty, timetype, ordertype, daytrade, anc
    br::Order o;
    // The order of this table must match the Python arguments c[1] to c[9], because the loop pairs
    // them by position. timetype comes before ordertype in both.
    std::string_view* fields[] = {&o.broker, &o.prodid,    &o.bs,       &o.price, &o.qty,
                                  &o.timetype, &o.ordertype, &o.daytrade, &o.anc};
    bool exact = true;
    // Stops at the first value that is not an exact str. `o` is then only partly filled and is not
    // used further; the order is built from the Python objects below.
    for (int i = 0; i < 9 && exact; ++i) {
        auto s = br::exact_text(c[i + 1]);
        if (s) *fields[i] = *s;
        exact = s.has_value();
    }
    if (exact) return send(own, c[0], br::text(br::order_request(o)), 0);

    // Owned references, as the stock defaults may put new strings in their place.
    py::object daytrade = py::reinterpret_borrow<py::object>(c[8]);
    py::object anc = py::reinterpret_borrow<py::object>(c[9]);
    bool stock = false;
    // The assignment inside the condition is intended: `stock` keeps the result of the last
    // comparison, so it is true after the break and false when no broker matched.
    for (auto broker : br::kStockBrokers)
        if ((stock = br::equals(c[1], broker))) break;
    if (stock) {
        if (br::equals(daytrade, "0")) daytrade = py::str("ROD");
        // Only an empty string gets the default; None is not equal to "" and goes on to the join,
        // which raises TypeError.
        if (br::equals(anc, "")) anc = py::str("LMT");
    }
    py::str msg = br::join_items(" ", {c[1], c[2], c[3], c[4], c[5], c[6], c[7], daytrade, anc});
    // Strips the finished text as order_request does, so a blank left by an empty anc at the end
    // is not sent.
    return send(own, c[0], msg.attr("strip")(), 0);
}

// broker and a word or an order id joined by a blank.
py::str words(py::handle a, py::handle b)
{
    // Both parts have to be exact str for the native join; otherwise Python's join reports a wrong
    // type by its position.
    auto x = br::exact_text(a);
    auto y = br::exact_text(b);
    if (x && y) return br::text(br::join(" ", {*x, *y}));
    return br::join_items(" ", {a, b});
}

py::object delete_order(const OwnPtr& own, const Call& c)
{
    auto broker = br::exact_text(c[1]);
    auto orderid = br::exact_text(c[2]);
    // The command word stands between broker and id: "Kgi", "A1" gives "Kgi Delete A1".
    if (broker && orderid) return send(own, c[0], br::text(br::join(" ", {*broker, "Delete", *orderid})), 0);
    return send(own, c[0], br::join_items(" ", {c[1], py::str("Delete"), c[2]}), 0);
}

py::object account(const OwnPtr& own, const Call& c, br::Pick pick)
{
    // The request is the same for all three account queries, broker and order id; only `pick`
    // differs, so filled and unfinished orders are told apart here, on the reply.
    py::object reply = send(own, c[0], words(c[1], c[2]), 1);
    return br::pick_lines(reply, c[2], pick);
}

py::object in_stock(const OwnPtr& own, const Call& c)
{
    auto broker = br::exact_text(c[1]);
    auto prodid = br::exact_text(c[2]);
    // Filled by one of two paths that build the same text: "Kgi" and "2330" give "Kgi-2330", and
    // an empty prodid leaves just "Kgi" because the end hyphen is stripped.
    py::object msg;
    if (broker && prodid)
        msg = br::text(br::in_stock_request(*broker, *prodid));
    else
        msg = br::join_items("", {c[1], py::str("-"), c[2]}).attr("strip")("-");
    // Flag 1 asks for the list of lines; a closing "over" is then removed from the result.
    return br::in_stock_lines(send(own, c[0], msg, 1));
}

py::object future_rights(const OwnPtr& own, const Call& c)
{
    // Removes newlines at both ends and keeps those inside. The strip is a Python call, so
    // whatever a replaced __SendMsg returns needs a strip method of its own.
    return send(own, c[0], words(c[1], py::str("GetEquity")), 0).attr("strip")("\n");
}

py::object add_quote(const OwnPtr& own, const Call& c)
{
    auto broker = br::exact_text(c[1]);
    auto symbols = br::exact_text(c[2]);
    py::object msg;
    if (broker && symbols) {
        // `append` may be any object, as its truth value selects "1" or "0". Symbols "2330, 2317"
        // are sent as "2330,2317", since a blank inside them would read as a field separator.
        msg = br::text(br::add_quote_request(*broker, *symbols, br::truthy(c[3])));
    } else {
        // A symbols value that is no text fails in the join, as the other fields do.
        py::object cleaned = PyUnicode_Check(c[2].ptr()) ? py::object(c[2].attr("replace")(" ", ""))
                                                         : py::reinterpret_borrow<py::object>(c[2]);
        py::str flag(br::truthy(c[3]) ? "1" : "0");
        msg = br::join_items(" ", {c[1], py::str("AddQuote"), cleaned, flag});
    }
    // The reply is dropped, but the call still waits for the request to finish, and an exception
    // from it reaches the caller.
    send(own, c[0], msg, 0);
    return py::none();
}

}  // namespace

QV_MODULE(TSRCommand, m)
{
    qv::py::import_module(m, "socket");
    qv::py::import_module(m, "subprocess");

    // `own` stays writable for the last lines of this function, while the methods share the same
    // object through the const `o`.
    auto own = std::make_shared<Own>();
    OwnPtr o = own;
    using br::Pick;
    qv::py::ClassBuilder cls(m, "TSRCommand");
    cls.method("__init__", {"self"},
               [](const Call&) {
                   qv::py::exit_unless_terminal_runs();
                   return py::none();
               })
        .method("__SendMsg", {"self", "msg", "flag"},
                [](const Call& c) { return br::send_msg(qv::programs::kTerminalPort, c[1], c[2]); })
        .method("__IsMatchType", {"self", "ot", "tt"},
                [](const Call& c) { return py::bool_(br::is_match_type(c[1], c[2])); })
        .method("Order", {"self", "broker", "prodid", "bs", "price", "qty", "timetype", "ordertype", "daytrade", "anc"},
                [o](const Call& c) { return order(o, c); }, py::make_tuple("0", ""))
        .method("Delete", {"self", "broker", "orderid"}, [o](const Call& c) { return delete_order(o, c); })
        .method("GetAccount", {"self", "broker", "orderid"},
                [o](const Call& c) { return account(o, c, Pick::Account); })
        .method("MatchAccount", {"self", "broker", "orderid"},
                [o](const Call& c) { return account(o, c, Pick::Filled); })
        .method("GetUnfinished", {"self", "broker", "orderid"},
                [o](const Call& c) { return account(o, c, Pick::Unfinished); })
        .method("GetInStock", {"self", "broker", "prodid"}, [o](const Call& c) { return in_stock(o, c); },
                py::make_tuple(""))
        .method("FutureRights", {"self", "broker"}, [o](const Call& c) { return future_rights(o, c); })
        .method("AddQuote", {"self", "broker", "symbols", "append"}, [o](const Call& c) { return add_quote(o, c); },
                py::make_tuple(false));
    py::object type = cls.finish();
    // Taken from __dict__ so that it is the bare function and not a bound method; bound_method
    // compares by identity. It must follow finish(), which creates the type.
    own->send = type.attr("__dict__")[kSendMsg];
}
