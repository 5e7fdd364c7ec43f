// quorvaninfo.Ravelin.RavelinQuote: the practice program's quote feed.
#include <chrono>
#include <memory>

#include "quote.hpp"
#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "common/programs.hpp"
#include "common/py/exceptions.hpp"
#include "common/py/function.hpp"
#include "common/py/module.hpp"
#include "common/py/operations.hpp"
#include "common/py/terminal.hpp"
#include "common/settings.hpp"

namespace qv::bridge::py {

namespace {

using qv::py::Call;

constexpr int kQuotePort = 7788;

// The practice program's feed skips what it cannot read, hands out every
// wanted record and reports a failed set-up; its flag is set once the socket
// is up.
const LiveRules kLiveRules{{false, 0}, true, false, true};

// Its own names of the terminal's quote tables; other names go unchanged.
py::object topic_of(py::handle table)
{
    static constexpr std::pair<const char*, const char*> kTopics[] = {
        {"match", "I020"}, {"commission", "I030"}, {"updn5", "I080"}};
    for (auto& [name, topic] : kTopics)
        if (table.equal(py::str(name))) return py::str(topic);
    return py::reinterpret_borrow<py::object>(table);
}

py::object init(const Call&)
{
    // Fails with the command's error when no process line names the program.
    qv::py::is_running(qv::programs::kPracticeFindstr, qv::programs::kPracticeWord);
    return py::none();
}

py::object describe(const Call& c)
{
    auto [self, broker, table, prod] = c.args<4>();
    py::object topic = topic_of(table);
    py::setattr(self, "port", py::int_(kQuotePort));
    py::setattr(self, "table", topic);
    py::setattr(self, "prod_list", prod.attr("split")(","));
    return self.attr("ReceiveMQ")();
}

// The first wanted record of a fresh feed, which is then ended and closed.
py::object describe_last(const Call& c)
{
    auto [self, broker, table, prod] = c.args<4>();
    py::object feed = self.attr("Describe")(broker, topic_of(table), prod);
    py::object record;
    if (py::isinstance<LiveFeed>(feed)) {
        auto& live = feed.cast<LiveFeed&>();
        double bound = qv::py::guarded([] {
            return qv::settings::seconds(qv::settings::kLastQuoteTimeout, qv::settings::kLastQuoteTimeoutDefault);
        });
        auto deadline = qv::deadline_after(bound);
        bool timed_out = false;
        record = live.pull(deadline, &timed_out);
        if (timed_out) {
            live.close();
            qv::py::raise_error(PyExc_TimeoutError, "timed out");
        }
    } else {
        py::iterator it = py::iter(feed);
        PyObject* first = PyIter_Next(it.ptr());
        if (!first && PyErr_Occurred()) throw py::error_already_set();
        record = py::reinterpret_steal<py::object>(first);
    }
    if (!record) return py::none();
    self.attr("EndDescribe")();
    if (py::isinstance<LiveFeed>(feed)) feed.cast<LiveFeed&>().close();
    return record;
}

void define(py::module_& m)
{
    LiveFeed::bind(m, "QuoteFeed");

    const std::vector<std::string> feed_args{"self", "broker", "table", "prod"};
    qv::py::ClassBuilder(m, "RavelinQuote")
        .method("__init__", {"self"}, init)
        .method("ReceiveMQ", {"self"}, [](const Call& c) { return receive_mq(c, kLiveRules); })
        .method("Describe", feed_args, describe)
        .method("EndDescribe", {"self"}, end_feed)
        .method("DescribeLast", feed_args, describe_last)
        .method("Subscribe", feed_args, describe)
        .method("EndSubscribe", {"self"}, end_feed)
        .method("SubscribeLast", feed_args, describe_last)
        .finish();
}

}  // namespace

}  // namespace qv::bridge::py

QV_MODULE(RavelinQuote, m) { qv::bridge::py::define(m); }
