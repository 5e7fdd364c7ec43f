// quorvaninfo.Tessaro.TSRCommand: orders, cancels, account and inventory
// queries and quote registrations sent to the terminal.
#include "command.hpp"
#include "common/py/module.hpp"
#include "common/py/operations.hpp"
#include "common/py/terminal.hpp"
#include "common/py/text.hpp"
#include "common/text.hpp"

namespace qv::bridge::py {

namespace {

using qv::py::equals;
using qv::py::exact_utf8;
using qv::py::from_utf8;

// The name is spelled as Python mangles it inside class TSRCommand. send() looks the method up by
// it and define() captures it by it, so a change of the class name must be made here too.
constexpr const char* kSendMsg = "_TSRCommand__SendMsg";

// self.__SendMsg(msg, flag), natively while it is the class's own.
py::object send(const Own& own, py::handle self, py::handle msg, int flag)
{
    bool native = false;
    py::object bound = own->method(self, kSendMsg, native);
    // The native branch skips the str check of send_msg, so msg must already be a string, as the
    // callers here build it. A replacement method gets the int flag itself.
    if (native) return qv::py::command_request(qv::programs::kTerminalPort, msg, flag != 0);
    return bound(msg, flag);
}

py::object order(const Own& own, const Call& c)
{
    // self, broker, prodid, bs, price, qty, timetype, ordertype, daytrade, anc
    Order o;
    // Entry i is filled from c[i + 1], since c[0] is self: broker comes from c[1], anc from c[9].
    // The order must follow the parameter list. The fields are views that own no text, so o must
    // not outlive the call.
    std::string_view* fields[] = {&o.broker, &o.prodid,    &o.bs,       &o.price, &o.qty,
                                  &o.timetype, &o.ordertype, &o.daytrade, &o.anc};
    bool exact = true;
    // The first argument that is not an exact str ends the loop. The partly filled o is then left
    // unused and the message is built again from the Python objects below.
    for (int i = 0; i < 9 && exact; ++i) {
        auto s = exact_utf8(c[i + 1]);
        if (s) *fields[i] = *s;
        exact = s.has_value();
    }
    if (exact) return send(own, c[0], from_utf8(order_request(o)), 0);

    py::object daytrade = py::reinterpret_borrow<py::object>(c[8]);
    py::object anc = py::reinterpret_borrow<py::object>(c[9]);
    bool stock = false;
    // The assignment inside the condition is intended: stock keeps the last comparison, and the
    // loop stops at the first broker that matches.
    for (auto broker : kStockBrokers)
        if ((stock = equals(c[1], std::string(broker).c_str()))) break;
    if (stock) {
        // Only a stock broker has the defaults replaced: "0" and "" become "ROD" and "LMT". Other
        // brokers have both values sent as given.
        if (equals(daytrade, "0")) daytrade = py::str("ROD");
        if (equals(anc, "")) anc = py::str("LMT");
    }
    // An empty anc leaves a blank at the end of the joined text, which strip removes: a non-stock
    // order with both defaults ends in "0", not in "0 ".
    py::str msg = qv::py::join(" ", {c[1], c[2], c[3], c[4], c[5], c[6], c[7], daytrade, anc});
    return send(own, c[0], msg.attr("strip")(), 0);
}

// broker and a word or an order id joined by a blank.
py::str words(py::handle a, py::handle b)
{
    auto x = exact_utf8(a);
    auto y = exact_utf8(b);
    if (x && y) return from_utf8(qv::join(" ", {*x, *y}));
    return qv::py::join(" ", {a, b});
}

py::object delete_order(const Own& own, const Call& c)
{
    auto broker = exact_utf8(c[1]);
    auto orderid = exact_utf8(c[2]);
    // The word goes between the two arguments, so words() does not fit here: broker "Kgi" and
    // order id "A1" give "Kgi Delete A1".
    if (broker && orderid) return send(own, c[0], from_utf8(qv::join(" ", {*broker, "Delete", *orderid})), 0);
    return send(own, c[0], qv::py::join(" ", {c[1], py::str("Delete"), c[2]}), 0);
}

// GetAccount, MatchAccount and GetUnfinished send the same request and differ only in pick, which
// chooses lines from the reply. c[2] serves twice, as the word sent and as the filter on the
// lines.
py::object account(const Own& own, const Call& c, Pick pick)
{
    py::object reply = send(own, c[0], words(c[1], c[2]), 1);
    return pick_lines(reply, c[2], pick);
}

py::object in_stock(const Own& own, const Call& c)
{
    auto broker = exact_utf8(c[1]);
    auto prodid = exact_utf8(c[2]);
    py::object msg;
    // The Python path strips dashes from both ends after joining, so the default empty prodid
    // leaves the broker alone: "Capital" and "" give "Capital-", then "Capital".
    if (broker && prodid)
        msg = from_utf8(in_stock_request(*broker, *prodid));
    else
        msg = qv::py::join("", {c[1], py::str("-"), c[2]}).attr("strip")("-");
    return in_stock_lines(send(own, c[0], msg, 1));
}

py::object future_rights(const Own& own, const Call& c)
{
    // Flag 0 asks for a single datagram. The reply goes back as one string without its outer
    // newlines, not as a list of lines.
    return send(own, c[0], words(c[1], py::str("GetEquity")), 0).attr("strip")("\n");
}

py::object add_quote(const Own& own, const Call& c)
{
    auto broker = exact_utf8(c[1]);
    auto symbols = exact_utf8(c[2]);
    py::object msg;
    if (broker && symbols) {
        msg = from_utf8(add_quote_request(*broker, *symbols, qv::py::truth(c[3])));
    } else {
        // A symbols value that is no text fails in the join, as the other fields do.
        py::object cleaned = PyUnicode_Check(c[2].ptr()) ? py::object(c[2].attr("replace")(" ", ""))
                                                         : py::reinterpret_borrow<py::object>(c[2]);
        // Any object can serve as append, by its truth value. With blanks removed from the symbols
        // they stay one field of the blank-separated message: "Kgi", "A, B" and False give "Kgi
        // AddQuote A,B 0".
        py::str flag(qv::py::truth(c[3]) ? "1" : "0");
        msg = qv::py::join(" ", {c[1], py::str("AddQuote"), cleaned, flag});
    }
    // The reply is dropped, but an exception from a replaced __SendMsg still reaches the script.
    send(own, c[0], msg, 0);
    return py::none();
}

void define(py::module_& m)
{
    qv::py::import_module(m, "socket");
    qv::py::import_module(m, "subprocess");

    auto own = std::make_shared<qv::py::OwnObjects>();
    // The lambdas copy this pointer before the class exists. It shares the object that capture()
    // fills at the end, so they see the captured function when they are called later.
    Own o = own;
    qv::py::ClassBuilder cls(m, "TSRCommand");
    cls.method("__init__", {"self"},
               [](const Call&) {
                   qv::py::exit_unless_terminal_runs();
                   return py::none();
               })
        .method("__SendMsg", {"self", "msg", "flag"},
                [](const Call& c) { return send_msg(qv::programs::kTerminalPort, c[1], c[2]); })
        .method("__IsMatchType", {"self", "ot", "tt"},
                [](const Call& c) { return py::bool_(is_match_type(c[1], c[2])); })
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
    // This has to follow finish(), which creates the type. Reading from the type's own __dict__
    // gives the stored function itself, without attribute binding.
    own->capture(kSendMsg, type.attr("__dict__")[kSendMsg]);
}

}  // namespace

}  // namespace qv::bridge::py

QV_MODULE(TSRCommand, m) { qv::bridge::py::define(m); }
