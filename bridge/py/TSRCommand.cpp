// quorvaninfo.Tessaro.TSRCommand: orders, cancels, account and inventory
// queries and quote registrations sent to the terminal.
#include "command.hpp"
#include "common/py/module.hpp"
#include "common/py/operations.hpp"
#include "common/py/str.hpp"
#include "common/py/terminal.hpp"
#include "common/text.hpp"

namespace qv::bridge::py {

namespace {

using qv::py::equals;
using qv::py::exact_utf8;
using qv::py::from_utf8;

constexpr Channel kTerminal{"_TSRCommand__SendMsg", qv::programs::kTerminalPort};

py::object order(const Own& own, const Call& c)
{
    auto [self, broker, prodid, bs, price, qty, timetype, ordertype, daytrade, anc] = c.args<10>();
    Order o;
    const std::pair<py::handle, std::string_view*> fields[] = {
        {broker, &o.broker}, {prodid, &o.prodid}, {bs, &o.bs}, {price, &o.price}, {qty, &o.qty},
        {timetype, &o.timetype}, {ordertype, &o.ordertype}, {daytrade, &o.daytrade}, {anc, &o.anc}};
    bool exact = true;
    for (const auto& [value, field] : fields) {
        auto s = exact_utf8(value);
        if (!s) {
            exact = false;
            break;
        }
        *field = *s;
    }
    if (exact) return send(own, kTerminal, self, from_utf8(order_request(o)), 0);

    // A stock broker's order sends daytrade "0" as "ROD" and an empty anc as "LMT".
    py::object sent_daytrade = py::reinterpret_borrow<py::object>(daytrade);
    py::object sent_anc = py::reinterpret_borrow<py::object>(anc);
    bool stock = false;
    for (auto name : kStockBrokers)
        if ((stock = equals(broker, std::string(name).c_str()))) break;
    if (stock) {
        if (equals(sent_daytrade, "0")) sent_daytrade = py::str("ROD");
        if (equals(sent_anc, "")) sent_anc = py::str("LMT");
    }
    py::str msg = qv::py::join(" ", {broker, prodid, bs, price, qty, timetype, ordertype, sent_daytrade, sent_anc});
    return send(own, kTerminal, self, msg.attr("strip")(), 0);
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
    auto [self, broker, orderid] = c.args<3>();
    auto b = exact_utf8(broker);
    auto id = exact_utf8(orderid);
    if (b && id) return send(own, kTerminal, self, from_utf8(qv::join(" ", {*b, "Delete", *id})), 0);
    return send(own, kTerminal, self, qv::py::join(" ", {broker, py::str("Delete"), orderid}), 0);
}

py::object account(const Own& own, const Call& c, Pick pick)
{
    auto [self, broker, orderid] = c.args<3>();
    py::object reply = send(own, kTerminal, self, words(broker, orderid), 1);
    return pick_lines(reply, orderid, pick);
}

py::object in_stock(const Own& own, const Call& c)
{
    auto [self, broker, prodid] = c.args<3>();
    auto b = exact_utf8(broker);
    auto p = exact_utf8(prodid);
    py::object msg;
    if (b && p)
        msg = from_utf8(in_stock_request(*b, *p));
    else
        msg = qv::py::join("", {broker, py::str("-"), prodid}).attr("strip")("-");
    return in_stock_lines(send(own, kTerminal, self, msg, 1));
}

py::object future_rights(const Own& own, const Call& c)
{
    auto [self, broker] = c.args<2>();
    return send(own, kTerminal, self, words(broker, py::str("GetEquity")), 0).attr("strip")("\n");
}

py::object add_quote(const Own& own, const Call& c)
{
    auto [self, broker, symbols, append] = c.args<4>();
    auto b = exact_utf8(broker);
    auto codes = exact_utf8(symbols);
    py::object msg;
    if (b && codes) {
        msg = from_utf8(add_quote_request(*b, *codes, qv::py::truth(append)));
    } else {
        // A symbols value that is no text fails in the join, as the other fields do.
        py::object cleaned = PyUnicode_Check(symbols.ptr()) ? py::object(symbols.attr("replace")(" ", ""))
                                                            : py::reinterpret_borrow<py::object>(symbols);
        py::str flag(qv::py::truth(append) ? "1" : "0");
        msg = qv::py::join(" ", {broker, py::str("AddQuote"), cleaned, flag});
    }
    send(own, kTerminal, self, msg, 0);
    return py::none();
}

void define(py::module_& m)
{
    qv::py::import_module(m, "socket");
    qv::py::import_module(m, "subprocess");

    auto own = std::make_shared<qv::py::OwnObjects>();
    Own o = own;
    qv::py::ClassBuilder cls(m, "TSRCommand");
    cls.method("__init__", {"self"},
               [](const Call&) {
                   qv::py::exit_unless_terminal_runs();
                   return py::none();
               })
        .method("__SendMsg", {"self", "msg", "flag"},
                [](const Call& c) {
                    auto [self, msg, flag] = c.args<3>();
                    return send_msg(kTerminal, msg, flag);
                })
        .method("__IsMatchType", {"self", "ot", "tt"},
                [](const Call& c) {
                    auto [self, ot, tt] = c.args<3>();
                    return py::bool_(is_match_type(ot, tt));
                })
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
    own->capture(kTerminal.send_msg, type.attr("__dict__")[kTerminal.send_msg]);
}

}  // namespace

}  // namespace qv::bridge::py

QV_MODULE(TSRCommand, m) { qv::bridge::py::define(m); }
