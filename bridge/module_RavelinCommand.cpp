// quorvaninfo.Ravelin.RavelinCommand: orders, cancels and account queries
// sent to the practice program. Every request starts with its command word;
// the broker argument is taken and never used.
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

// Python rewrites a private name used inside a class to _Class__name. Lookups from C++ get no such
// rewriting, so the full form is spelled out here and must follow the class name.
constexpr const char* kSendMsg = "_RavelinCommand__SendMsg";
constexpr const char* kIsMatchType = "_RavelinCommand__IsMatchType";

// The class's own private functions, known once the class exists.
struct Own {
    // Both stay null until the module body fills them after the class is built.
    py::object send;
    py::object match;
};
using OwnPtr = std::shared_ptr<const Own>;

py::object send(const OwnPtr& own, py::handle self, py::handle msg)
{
    // Looked up on the instance at each call, so a subclass or instance that replaces __SendMsg is
    // honoured. The `false` in the native call and the flag 0 given to a replacement both ask for
    // one datagram.
    bool native = false;
    py::object bound = br::bound_method(self, kSendMsg, own->send, native);
    if (native) return qv::py::command_request(qv::programs::kPracticePort, msg, false);
    return bound(msg, 0);
}

bool pair_accepted(const OwnPtr& own, py::handle self, py::handle ordertype, py::handle timetype)
{
    bool native = false;
    py::object bound = br::bound_method(self, kIsMatchType, own->match, native);
    if (native) return br::is_match_type(ordertype, timetype);
    // A replacement may return any object; its truth value decides, as an `if` in Python would.
    return br::truthy(bound(ordertype, timetype));
}

py::object order(const OwnPtr& own, const Call& c)
{
    // self, broker, prodid, bs, price, qty, timetype, ordertype, daytrade
    py::handle prodid = c[2], bs = c[3], price = c[4], qty = c[5], timetype = c[6], ordertype = c[7],
               daytrade = c[8];
    // Checked before any text is built, so a refused pair sends nothing: ordertype "LMT" with
    // timetype "IOC" returns the refusal text. The helper takes ordertype first, while the Python
    // signature has timetype first.
    if (!pair_accepted(own, c[0], ordertype, timetype)) return br::text(br::kPairRefused);

    // One argument that is not an exact str, such as an int price, moves the whole order to the
    // path below, where the join raises Python's TypeError.
    auto p = br::exact_text(prodid), b = br::exact_text(bs), pr = br::exact_text(price), q = br::exact_text(qty),
         tt = br::exact_text(timetype), ot = br::exact_text(ordertype), dt = br::exact_text(daytrade);
    if (p && b && pr && q && tt && ot && dt)
        return send(own, c[0], br::text(br::practice_order_request(*p, *b, *pr, *q, *ot, *tt, *dt)));

    // Same rules as practice_order_request: anything but "B" becomes "Sell", and the day-trade
    // flag is swapped.
    py::str side(br::equals(bs, "B") ? "Buy" : "Sell");
    // Starts as the caller's own object, so a value other than "0" or "1" reaches the join
    // unchanged. Both tests read `daytrade`, not `flag`, so a swapped value is not swapped back.
    py::object flag = py::reinterpret_borrow<py::object>(daytrade);
    if (br::equals(daytrade, "0"))
        flag = py::str("1");
    else if (br::equals(daytrade, "1"))
        flag = py::str("0");
    return send(own, c[0], br::join_items(" ", {py::str("Order"), prodid, side, price, qty, ordertype, timetype, flag}));
}

// The command word, a blank and the order id.
py::str request(const char* word, py::handle orderid)
{
    // For word "Delete" and id "A1" the text is "Delete A1".
    if (auto id = br::exact_text(orderid)) return br::text(br::join(" ", {word, *id}));
    return br::join_items(" ", {py::str(word), orderid});
}

// A method that sends `word orderid` and returns the reply text.
qv::py::Impl text_method(const OwnPtr& own, const char* word)
{
    // The lambda holds `own` by shared pointer, which keeps the captured functions alive with the
    // method. `word` is kept as a bare pointer, so callers must pass a string literal or other
    // static text. c[2] is the order id; c[1], the broker, is skipped.
    return [own, word](const Call& c) { return send(own, c[0], request(word, c[2])); };
}

// A method that sends `word orderid` and returns every reply line.
qv::py::Impl lines_method(const OwnPtr& own, const char* word)
{
    // Lines are split but not filtered by the order id, unlike Test_GetAccount.
    return [own, word](const Call& c) { return br::reply_lines(send(own, c[0], request(word, c[2]))); };
}

}  // namespace

QV_MODULE(RavelinCommand, m)
{
    qv::py::import_module(m, "socket");
    qv::py::import_module(m, "subprocess");

    // Two pointers to one object: the methods capture the const `o` now, and the functions stored
    // through `own` at the end become visible to them.
    auto own = std::make_shared<Own>();
    OwnPtr o = own;
    const std::vector<std::string> with_id = {"self", "broker", "orderid"};
    qv::py::ClassBuilder cls(m, "RavelinCommand");
    cls.method("__init__", {"self"},
               [](const Call&) {
                   // Only the check's own failure counts: the object works without the program.
                   qv::py::is_running(qv::programs::kPracticeCheck, qv::programs::kPracticeWord);
                   return py::none();
               })
        .method("__SendMsg", {"self", "msg", "flag"},
                [](const Call& c) { return br::send_msg(qv::programs::kPracticePort, c[1], c[2]); })
        .method("__IsMatchType", {"self", "ot", "tt"},
                [](const Call& c) { return py::bool_(br::is_match_type(c[1], c[2])); })
        .method("Test_Order",
                {"self", "broker", "prodid", "bs", "price", "qty", "timetype", "ordertype", "daytrade"},
                [o](const Call& c) { return order(o, c); }, py::make_tuple("0"))
        .method("Test_Delete", with_id, text_method(o, "Delete"))
        .method("Test_MayDay", with_id, text_method(o, "MayDay"))
        .method("Test_CancelALL", with_id, text_method(o, "CancelALL"))
        .method("Test_GetAccount", with_id,
                [o](const Call& c) {
                    // The order id is used twice, once in the request and once to filter the
                    // reply. Pick::Any has no stop word, so with "All" every line is returned, an
                    // "over" line included.
                    return br::pick_lines(send(o, c[0], request("OnAccount", c[2])), c[2], br::Pick::Any);
                })
        .method("Test_FutureRights", {"self", "broker"},
                [o](const Call& c) { return send(o, c[0], br::text("FutureRights")); })
        .method("Test_GetInStock", {"self", "broker"},
                [o](const Call& c) { return br::reply_lines(send(o, c[0], br::text("GetInStock all"))); })
        .method("Test_GetUnfinished", with_id, lines_method(o, "GetUnfinished"))
        .method("Test_MatchAccount", with_id, lines_method(o, "MatchAccount"))
        .method("Test_AddQuote", with_id, lines_method(o, "AddQuote"));
    py::object type = cls.finish();
    // Read from __dict__ to get the plain function object, which is what bound_method compares by
    // identity. This can run only after finish() has made the type. With `send` still null the
    // comparison would fail and each call would take the Python route.
    own->send = type.attr("__dict__")[kSendMsg];
    own->match = type.attr("__dict__")[kIsMatchType];
}
