// quorvaninfo.Ravelin.RavelinCommand: orders, cancels and account queries
// sent to the practice program. Every request starts with its command word;
// the broker argument is taken and never used.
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

// Mangled by hand, because Python adds the class prefix only to names written inside a class body.
// Both strings serve twice: for the lookup on each call and as the keys of the captures in define.
constexpr const char* kSendMsg = "_RavelinCommand__SendMsg";
constexpr const char* kIsMatchType = "_RavelinCommand__IsMatchType";

py::object send(const Own& own, py::handle self, py::handle msg)
{
    // Starts as false and is set by the lookup. When true, the request goes out without a Python
    // call; when false, the replacement found on `self` is called with flag 0, the value for one
    // datagram.
    bool native = false;
    py::object bound = own->method(self, kSendMsg, native);
    if (native) return qv::py::command_request(qv::programs::kPracticePort, msg, false);
    return bound(msg, 0);
}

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
    // self, broker, prodid, bs, price, qty, timetype, ordertype, daytrade
    py::handle prodid = c[2], bs = c[3], price = c[4], qty = c[5], timetype = c[6], ordertype = c[7],
               daytrade = c[8];
    // A refusal is returned as ordinary text, not raised, and nothing is sent. "MKT" with "ROD"
    // ends here, "MKT" with "FOK" goes on.
    if (!pair_accepted(own, c[0], ordertype, timetype)) return from_utf8(kPairRefused);

    // Each view borrows from its argument and is empty when that argument is not an exact str. The
    // broker, c[1], is not read at all.
    auto p = exact_utf8(prodid), b = exact_utf8(bs), pr = exact_utf8(price), q = exact_utf8(qty),
         tt = exact_utf8(timetype), ot = exact_utf8(ordertype), dt = exact_utf8(daytrade);
    // All seven are needed, since the native builder takes only text. It expects order type before
    // time in force, the reverse of the Python signature.
    if (p && b && pr && q && tt && ot && dt)
        return send(own, c[0], from_utf8(practice_order_request(*p, *b, *pr, *q, *ot, *tt, *dt)));

    // Repeats side_word for objects of other types: a str subclass equal to "B" still gives "Buy".
    py::str side(equals(bs, "B") ? "Buy" : "Sell");
    // Holds the caller's value unless one of the two tests replaces it. With daytrade "0" the flag
    // sent is "1"; with "Y" it is "Y".
    py::object flag = py::reinterpret_borrow<py::object>(daytrade);
    if (equals(daytrade, "0"))
        flag = py::str("1");
    else if (equals(daytrade, "1"))
        flag = py::str("0");
    // The objects are passed on as they are, with no conversion to str, so the type of each item
    // is left to the join to judge.
    return send(own, c[0], qv::py::join(" ", {py::str("Order"), prodid, side, price, qty, ordertype, timetype, flag}));
}

// The command word, a blank and the order id.
py::str request(const char* word, py::handle orderid)
{
    // The native join needs a UTF-8 view; an order id without one is joined as a Python object
    // instead.
    if (auto id = exact_utf8(orderid)) return from_utf8(qv::join(" ", {word, *id}));
    return qv::py::join(" ", {py::str(word), orderid});
}

// A method that sends `word orderid` and returns the reply text.
qv::py::Impl text_method(const Own& own, const char* word)
{
    // Copies the shared pointer into the lambda, so the captured functions last as long as the
    // method. Only the pointer `word` is copied, so its text must have static lifetime.
    return [own, word](const Call& c) { return send(own, c[0], request(word, c[2])); };
}

// A method that sends `word orderid` and returns every reply line.
qv::py::Impl lines_method(const Own& own, const char* word)
{
    // The whole reply is cut at newlines and no line is dropped, whatever order id was asked for.
    return [own, word](const Call& c) { return reply_lines(send(own, c[0], request(word, c[2]))); };
}

// Order matters here: the methods are registered with a shared, still unfilled object, finish()
// then creates the type, and only after that can its functions be captured.
void define(py::module_& m)
{
    qv::py::import_module(m, "socket");
    qv::py::import_module(m, "subprocess");

    // The same object under two pointers: `own` is used for the captures at the end, `o` is copied
    // into the methods.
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
                [](const Call& c) { return send_msg(qv::programs::kPracticePort, c[1], c[2]); })
        .method("__IsMatchType", {"self", "ot", "tt"},
                [](const Call& c) { return py::bool_(is_match_type(c[1], c[2])); })
        .method("Test_Order",
                {"self", "broker", "prodid", "bs", "price", "qty", "timetype", "ordertype", "daytrade"},
                [o](const Call& c) { return order(o, c); }, py::make_tuple("0"))
        .method("Test_Delete", with_id, text_method(o, "Delete"))
        .method("Test_MayDay", with_id, text_method(o, "MayDay"))
        .method("Test_CancelALL", with_id, text_method(o, "CancelALL"))
        .method("Test_GetAccount", with_id,
                [o](const Call& c) { return pick_lines(send(o, c[0], request("OnAccount", c[2])), c[2], Pick::Any); })
        .method("Test_FutureRights", {"self", "broker"},
                [o](const Call& c) { return send(o, c[0], from_utf8("FutureRights")); })
        .method("Test_GetInStock", {"self", "broker"},
                [o](const Call& c) { return reply_lines(send(o, c[0], from_utf8("GetInStock all"))); })
        .method("Test_GetUnfinished", with_id, lines_method(o, "GetUnfinished"))
        .method("Test_MatchAccount", with_id, lines_method(o, "MatchAccount"))
        .method("Test_AddQuote", with_id, lines_method(o, "AddQuote"));
    py::object type = cls.finish();
    // The lookup in __dict__ gives the function as stored, without binding. The key must be the
    // same constant that `send` passes to own->method, or the two would not refer to the same
    // entry.
    own->capture(kSendMsg, type.attr("__dict__")[kSendMsg]);
    own->capture(kIsMatchType, type.attr("__dict__")[kIsMatchType]);
}

}  // namespace

}  // namespace qv::bridge::py

// Stands outside the namespaces; `define` is still reachable by its qualified name because an
// unnamed namespace's members are visible in the namespace around it.
QV_MODULE(RavelinCommand, m) { qv::bridge::py::define(m); }
