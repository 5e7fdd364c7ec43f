// quorvaninfo.Tessaro.TSRQuote: the terminal's quote feeds and last quotes.
#include <chrono>
#include <memory>
#include <utility>

#include "quote.hpp"
#include "common/programs.hpp"
#include "common/py/function.hpp"
#include "common/py/module.hpp"
#include "common/py/operations.hpp"
#include "common/py/terminal.hpp"
#include "common/settings.hpp"

namespace qv::bridge::py {

namespace {

using qv::py::Call;

constexpr const char* kClass = "TSRQuote";

// Quote port of each broker, in the terminal's order; the last-quote port is
// the quote port plus 1000.
constexpr std::pair<const char*, int> kBrokerPorts[] = {
    {"Simulator", 17788},         {"Capital", 17789},        {"Yuanta", 17792},
    {"Kgi", 17791},               {"Kgi_Future", 17790},     {"Masterlink_Future", 17794},
    {"Capital_Future", 17789},    {"Concord_Future", 17793}, {"Simulator_Stock", 17795},
    {"Sinopac_Future", 17796},    {"Yuanta_Future", 17797},  {"Masterlink_Stock", 17798},
};
constexpr int kLastQuoteOffset = 1000;

// The terminal's feed ends at the first message it cannot read, hands out
// only records of more than two fields and ends quietly when its socket
// cannot be set up.
const LiveRules kLiveRules{{true, 2}, false, true, false};

py::object broker_port(py::handle globals) { return qv::py::lookup(Call{globals.ptr(), nullptr, 0}, "broker_port"); }

// Describe's sequence: the last quote of each wanted product, then the live
// feed of ReceiveMQ, all from the first pull on.
class DescribeFeed {
public:
    DescribeFeed(py::object globals, py::object self, py::object broker, py::object table, py::object prod)
        : globals_(std::move(globals)), self_(std::move(self)), broker_(std::move(broker)),
          table_(std::move(table)), prod_(std::move(prod))
    {
    }

    py::object pull()
    {
        PullInProgress pulling(busy_);
        if (phase_ == Phase::Done) return py::object();
        try {
            if (phase_ == Phase::Fresh) start();
            if (phase_ == Phase::Snapshot) {
                if (py::object record = snapshot_record()) return record;
                if (!qv::py::truth(self_.attr("is_quote"))) {
                    finish();
                    return py::object();
                }
                live_ = py::iter(self_.attr("ReceiveMQ")());
                phase_ = Phase::Live;
            }
            py::object record = live_record();
            if (!record) finish();
            return record;
        } catch (...) {
            finish();
            throw;
        }
    }

    void close()
    {
        refuse_if_busy(busy_);
        finish();
    }

    std::vector<PyObject*> references() const
    {
        return {globals_.ptr(), self_.ptr(), broker_.ptr(), table_.ptr(), prod_.ptr(), products_.ptr(), live_.ptr()};
    }

    void drop_references()
    {
        phase_ = Phase::Done;
        globals_ = self_ = broker_ = table_ = prod_ = products_ = live_ = py::object();
    }

private:
    void start()
    {
        self_.attr("is_quote") = py::bool_(true);
        self_.attr("port") = broker_port(globals_)[broker_];
        self_.attr("table") = table_;
        products_ = prod_.attr("split")(",");
        self_.attr("prod_list") = products_;
        phase_ = Phase::Snapshot;
    }

    // The next last quote worth handing out; the flag is not looked at here.
    py::object snapshot_record()
    {
        // Walked by index, as a for loop walks a list.
        while (next_ < static_cast<Py_ssize_t>(py::len(products_))) {
            py::object code = products_[py::int_(next_++)];
            py::object record = self_.attr("DescribeLast")(broker_, table_, code);
            if (py::len(record) > 2) return record;
        }
        return py::object();
    }

    py::object live_record()
    {
        if (py::isinstance<LiveFeed>(live_)) return live_.cast<LiveFeed&>().pull();
        PyObject* next = PyIter_Next(live_.ptr());
        if (!next && PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(next);
    }

    void finish()
    {
        phase_ = Phase::Done;
        py::object live = std::move(live_);
        if (live && py::isinstance<LiveFeed>(live)) live.cast<LiveFeed&>().close();
        globals_ = self_ = broker_ = table_ = prod_ = products_ = py::object();
    }

    py::object globals_, self_, broker_, table_, prod_;
    enum class Phase { Fresh, Snapshot, Live, Done } phase_ = Phase::Fresh;
    py::object products_;
    Py_ssize_t next_ = 0;
    py::object live_;
    bool busy_ = false;
};

py::object init(const Call& c)
{
    auto [self] = c.args<1>();
    qv::py::exit_unless_terminal_runs();
    py::setattr(self, "context", py::none());
    return py::none();
}

// The watcher's body: waits while the flag is set, then ends the live feed
// that was current when it started (and only that one). The feeds wait in
// short slices themselves, so nothing needs to run this for them.
py::object check_leaving(const Call& c)
{
    auto [self] = c.args<1>();
    std::shared_ptr<FeedStatus> status;
    py::object context = py::getattr(self, "context", py::none());
    if (py::isinstance<ContextHandle>(context)) status = context.cast<ContextHandle&>().status;
    if (!status || !status->context_open) return py::none();
    while (status->context_open && qv::py::truth(self.attr("is_quote"))) {
        py::gil_scoped_release nogil;
        pause(std::chrono::seconds(1));
    }
    status->stop_requested = true;
    return py::none();
}

py::object get_last(const Call& c)
{
    auto [self, port, key] = c.args<3>();
    return qv::py::udp_query(port_number(port), key, qv::settings::kLastQuoteTimeout,
                             qv::settings::kLastQuoteTimeoutDefault);
}

py::object describe(const Call& c)
{
    auto [self, broker, table, prod] = c.args<4>();
    auto borrow = [](py::handle h) { return py::reinterpret_borrow<py::object>(h); };
    return py::cast(std::make_unique<DescribeFeed>(borrow(c.globals), borrow(self), borrow(broker), borrow(table),
                                                   borrow(prod)));
}

py::object subscribe(const Call& c)
{
    auto [self, broker, table, prod] = c.args<4>();
    return self.attr("Describe")(broker, table, prod);
}

py::object describe_last(const Call& c)
{
    auto [self, broker, table, prod] = c.args<4>();
    py::object port = qv::py::add(broker_port(c.globals)[broker], py::int_(kLastQuoteOffset));
    py::object key = qv::py::add(qv::py::add(table, py::str("_")), prod);
    py::object reply = self.attr(qv::py::mangle(kClass, "__GetLast").c_str())(port, key);
    return reply.attr("split")(",");
}

py::object subscribe_last(const Call& c)
{
    auto [self, broker, table, prod] = c.args<4>();
    return self.attr("DescribeLast")(broker, table, prod);
}

void define(py::module_& m)
{
    LiveFeed::bind(m, "QuoteFeed");
    LiveFeed::bind_handles(m);
    bind_feed_type<DescribeFeed>(m, "DescribeFeed");

    py::dict ports;
    for (auto& [broker, port] : kBrokerPorts) ports[py::str(broker)] = py::int_(port);
    m.attr("broker_port") = ports;

    const std::vector<std::string> feed_args{"self", "broker", "table", "prod"};
    qv::py::ClassBuilder(m, kClass)
        .method("__init__", {"self"}, init)
        .method("__CheckLeaving", {"self"}, check_leaving)
        .method("ReceiveMQ", {"self"}, [](const Call& c) { return receive_mq(c, kLiveRules); })
        .method("__GetLast", {"self", "port", "key"}, get_last)
        .method("Describe", feed_args, describe)
        .method("Subscribe", feed_args, subscribe)
        .method("EndDescribe", {"self"}, end_feed)
        .method("EndSubscribe", {"self"}, end_feed)
        .method("DescribeLast", feed_args, describe_last)
        .method("SubscribeLast", feed_args, subscribe_last)
        .finish();
}

}  // namespace

}  // namespace qv::bridge::py

QV_MODULE(TSRQuote, m) { qv::bridge::py::define(m); }
