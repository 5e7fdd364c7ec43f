// quorvaninfo.Ravelin.RavelinCommand: orders, cancels and account queries
// sent to the practice program. Every request starts with its command word;
// the broker argument is taken and never used.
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

constexpr Channel kPractice{"_RavelinCommand__SendMsg", qv::programs::kPracticePort};
constexpr const char* kIsMatchType = "_RavelinCommand__IsMatchType";

// Every command asks for one reply datagram.
py::object send(const Own& own, py::handle self, py::handle msg) { return send(own, kPractice, self, msg, 0); }

bool pair_accepted(const Own& own, py::handle self, py::handle ordertype, py::handle timetype)
{
    bool native = false;
    py::object bound = own->method(self, kIsMatchType, native);
    // Both routes take the order type first and the time in force second; swapping them would
    // refuse every valid pair, as "ROD" is no order type.
    if (native) return is_match_type(ordertype, timetype);
    return qv::py::truth(bound(ordertype, timetype));
}

py::object order(const Own& own, const Call& c)
{
    auto [self, broker, prodid, bs, price, qty, timetype, ordertype, daytrade] = c.args<9>();
    if (!pair_accepted(own, self, ordertype, timetype)) return from_utf8(kPairRefused);

    auto p = exact_utf8(prodid), b = exact_utf8(bs), pr = exact_utf8(price), q = exact_utf8(qty),
         tt = exact_utf8(timetype), ot = exact_utf8(ordertype), dt = exact_utf8(daytrade);
    if (p && b && pr && q && tt && ot && dt)
        return send(own, self, from_utf8(practice_order_request(*p, *b, *pr, *q, *ot, *tt, *dt)));

    py::str side(equals(bs, "B") ? "Buy" : "Sell");
    py::object flag = py::reinterpret_borrow<py::object>(daytrade);
    if (equals(daytrade, "0"))
        flag = py::str("1");
    else if (equals(daytrade, "1"))
        flag = py::str("0");
    return send(own, self, qv::py::join(" ", {py::str("Order"), prodid, side, price, qty, ordertype, timetype, flag}));
}

// The command word, a blank and the order id.
py::str request(const char* word, py::handle orderid)
{
    // The native join needs a UTF-8 view; an order id without one is joined as a Python object
    // instead.
    if (auto id = exact_utf8(orderid)) return from_utf8(qv::join(" ", {word, *id}));
    return qv::py::join(" ", {py::str(word), orderid});
}

// A method (self, broker, orderid) that sends `word orderid` and returns the reply text.
qv::py::Impl text_method(const Own& own, const char* word)
{
    return [own, word](const Call& c) {
        auto [self, broker, orderid] = c.args<3>();
        return send(own, self, request(word, orderid));
    };
}

// A method (self, broker, orderid) that sends `word orderid` and returns every reply line.
qv::py::Impl lines_method(const Own& own, const char* word)
{
    return [own, word](const Call& c) {
        auto [self, broker, orderid] = c.args<3>();
        return reply_lines(send(own, self, request(word, orderid)));
    };
}

py::object get_account(const Own& own, const Call& c)
{
    auto [self, broker, orderid] = c.args<3>();
    return pick_lines(send(own, self, request("OnAccount", orderid)), orderid, Pick::Any);
}

void define(py::module_& m)
{
    qv::py::import_module(m, "socket");
    qv::py::import_module(m, "subprocess");

    auto own = std::make_shared<qv::py::OwnObjects>();
    Own o = own;
    const std::vector<std::string> with_id = {"self", "broker", "orderid"};
    qv::py::ClassBuilder cls(m, "RavelinCommand");
    cls.method("__init__", {"self"},
               [](const Call&) {
                   // Only the check's own failure counts: the object works without the program.
                   qv::py::is_running(qv::programs::kPracticeCheck, qv::programs::kPracticeWord);
                   return py::none();
               })
        .method("__SendMsg", {"self", "msg", "flag"},
                [](const Call& c) {
                    auto [self, msg, flag] = c.args<3>();
                    return send_msg(kPractice, msg, flag);
                })
        .method("__IsMatchType", {"self", "ot", "tt"},
                [](const Call& c) {
                    auto [self, ot, tt] = c.args<3>();
                    return py::bool_(is_match_type(ot, tt));
                })
        .method("Test_Order",
                {"self", "broker", "prodid", "bs", "price", "qty", "timetype", "ordertype", "daytrade"},
                [o](const Call& c) { return order(o, c); }, py::make_tuple("0"))
        .method("Test_Delete", with_id, text_method(o, "Delete"))
        .method("Test_MayDay", with_id, text_method(o, "MayDay"))
        .method("Test_CancelALL", with_id, text_method(o, "CancelALL"))
        .method("Test_GetAccount", with_id, [o](const Call& c) { return get_account(o, c); })
        .method("Test_FutureRights", {"self", "broker"},
                [o](const Call& c) {
                    auto [self, broker] = c.args<2>();
                    return send(o, self, from_utf8("FutureRights"));
                })
        .method("Test_GetInStock", {"self", "broker"},
                [o](const Call& c) {
                    auto [self, broker] = c.args<2>();
                    return reply_lines(send(o, self, from_utf8("GetInStock all")));
                })
        .method("Test_GetUnfinished", with_id, lines_method(o, "GetUnfinished"))
        .method("Test_MatchAccount", with_id, lines_method(o, "MatchAccount"))
        .method("Test_AddQuote", with_id, lines_method(o, "AddQuote"));
    py::object type = cls.finish();
    own->capture(kPractice.send_msg, type.attr("__dict__")[kPractice.send_msg]);
    own->capture(kIsMatchType, type.attr("__dict__")[kIsMatchType]);
}

}  // namespace

}  // namespace qv::bridge::py

// Stands outside the namespaces; `define` is still reachable by its qualified name because an
// unnamed namespace's members are visible in the namespace around it.
QV_MODULE(RavelinCommand, m) { qv::bridge::py::define(m); }
