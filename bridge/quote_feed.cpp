/*
 * Takes quote messages from a ZeroMQ SUB socket and hands back the records whose product is
 * wanted. A subscriber is opened in order, context, then socket, then connect and subscribe, and
 * closed in reverse. next_record() drives the rest: it tries a receive without blocking, polls for
 * a short while when nothing is there, and filters by frame count, encoding, product and field
 * count. The payload stays a view into the subscriber's message buffer all the way to the caller.
 */
#include "quote_feed.hpp"

#include <algorithm>
#include <cerrno>
#include <thread>

#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "common/text.hpp"

namespace qv::bridge {

namespace {

// errno values from ZMQ_HAUSNUMERO up are libzmq's own; the system's
// strerror does not know them.
[[noreturn]] void throw_zmq(const zmq::error_t& e)
{
    if (e.num() >= ZMQ_HAUSNUMERO) throw Error(ErrorKind::Runtime, e.what());
    throw OsError(e.num());
}

// Linear search beats hashing for the few codes a feed usually wants.
constexpr std::size_t kIndexFrom = 8;

}  // namespace

QuoteSubscriber::QuoteSubscriber() = default;

QuoteSubscriber::~QuoteSubscriber() { close(); }

void QuoteSubscriber::open_context()
{
    try {
        context_.emplace();
    } catch (const zmq::error_t& e) {
        throw_zmq(e);
    }
    status_->context_open = true;
}

void QuoteSubscriber::open_socket()
{
    try {
        socket_.emplace(*context_, zmq::socket_type::sub);
        // Set before the option call, so the flag is right even if that throws and the socket
        // stays until close().
        status_->socket_open = true;
        // Nothing of a SUB socket's is worth keeping once the feed ends.
        socket_->set(zmq::sockopt::linger, 0);
    } catch (const zmq::error_t& e) {
        throw_zmq(e);
    }
}

void QuoteSubscriber::connect(std::string_view endpoint)
{
    try {
        // The view need not end in a NUL, so it is copied into a string.
        socket_->connect(std::string(endpoint));
    } catch (const zmq::error_t& e) {
        throw_zmq(e);
    }
}

void QuoteSubscriber::subscribe(std::string_view topic)
{
    try {
        socket_->set(zmq::sockopt::subscribe, topic);
    } catch (const zmq::error_t& e) {
        throw_zmq(e);
    }
}

void QuoteSubscriber::close() noexcept
{
    // The socket goes first: terminating a context blocks while one of its sockets is still open.
    if (socket_) {
        socket_->close();
        socket_.reset();
        status_->socket_open = false;
    }
    if (context_) {
        context_->close();
        context_.reset();
        status_->context_open = false;
    }
}

QuoteSubscriber::Got QuoteSubscriber::try_receive(std::size_t& frames, std::string_view& payload)
{
    try {
        if (!socket_->recv(topic_, zmq::recv_flags::dontwait)) return Got::Nothing;
        frames = 1;
        // A one-frame message returns with this empty payload; next_record() tells it by the frame
        // count.
        payload = {};
        if (!topic_.more()) return Got::Message;
        // The frames of one message arrive together, so the rest is there.
        if (!socket_->recv(payload_, zmq::recv_flags::dontwait)) return Got::Failed;
        frames = 2;
        bool more = payload_.more();
        // Drains the surplus frames, or the next call would take one of them for a topic.
        while (more) {
            if (!socket_->recv(rest_, zmq::recv_flags::dontwait)) return Got::Failed;
            ++frames;
            more = rest_.more();
        }
        payload = {static_cast<const char*>(payload_.data()), payload_.size()};
        return Got::Message;
    } catch (const zmq::error_t& e) {
        if (e.num() == EINTR) return Got::Nothing;
        error_ = e.num();
        return Got::Failed;
    }
}

bool QuoteSubscriber::wait(int ms)
{
    zmq_pollitem_t item{static_cast<void*>(*socket_), 0, ZMQ_POLLIN, 0};
    // A timeout (0) also counts as success, since next_record() tries the receive again either
    // way.
    if (zmq_poll(&item, 1, ms) >= 0) return true;
    if (zmq_errno() == EINTR) return true;
    error_ = zmq_errno();
    return false;
}

void ProductSet::assign(std::vector<std::string_view> codes)
{
    // Only the views are kept, so the text behind them must outlive this set.
    codes_ = std::move(codes);
    index_.clear();
    if (codes_.size() >= kIndexFrom) index_.insert(codes_.begin(), codes_.end());
}

bool ProductSet::contains(std::string_view product) const
{
    // An empty index means a short list: 7 codes are scanned, 8 are hashed. An empty list matches
    // nothing.
    if (!index_.empty()) return index_.count(product) != 0;
    return std::find(codes_.begin(), codes_.end(), product) != codes_.end();
}

std::optional<std::string_view> product_field(std::string_view payload) noexcept
{
    auto first = payload.find(',');
    if (first == std::string_view::npos) return std::nullopt;
    auto rest = payload.substr(first + 1);
    // "a,b,c" gives "b" and "a,b" also "b", as a missing second comma takes the rest; "a," gives
    // an empty field, not nullopt.
    return rest.substr(0, rest.find(','));
}

std::size_t field_count(std::string_view payload) noexcept
{
    return static_cast<std::size_t>(std::count(payload.begin(), payload.end(), ',')) + 1;
}

FeedEnd next_record(QuoteSubscriber& sub, const FeedRules& rules, const ProductSet* products, FeedControl& control,
                    const FeedWait& wait, std::string_view& payload, bool& ascii)
{
    using clock = std::chrono::steady_clock;
    const auto slice = std::chrono::milliseconds(kWaitSliceMs);
    // The caller has just tested the flag.
    auto last_check = clock::now();
    const FeedStatus& status = *sub.status();
    for (;;) {
        if (status.stop_requested.load(std::memory_order_relaxed)) return FeedEnd::Stopped;
        auto now = clock::now();
        if (wait.deadline && now >= *wait.deadline) return FeedEnd::TimedOut;
        if (now - last_check >= slice) {
            check_interrupt();
            if (!control.keep_going()) return FeedEnd::Stopped;
            // Read anew, so time spent in the two checks does not count towards the next slice.
            last_check = clock::now();
        }

        std::size_t frames = 0;
        std::string_view data;
        switch (sub.try_receive(frames, data)) {
        case QuoteSubscriber::Got::Failed:
            return FeedEnd::Failed;
        case QuoteSubscriber::Got::Nothing: {
            auto left = slice - (now - last_check);
            if (wait.deadline) left = std::min<clock::duration>(left, *wait.deadline - now);
            // Rounded up: 0.4 ms left becomes 1, where truncation would give 0 and a busy loop.
            // The floor of 1 also keeps out negative values, which zmq_poll() takes as an endless
            // wait.
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            if (!sub.wait(static_cast<int>(std::max<long long>(ms, 1)))) return FeedEnd::Failed;
            continue;
        }
        case QuoteSubscriber::Got::Message:
            break;
        }

        bool plain = is_ascii(data);
        std::optional<std::string_view> product;
        if (frames == 2 && (plain || is_utf8(data))) product = product_field(data);
        if (!product) {
            if (rules.end_on_malformed) return FeedEnd::Failed;
            continue;
        }
        bool want = products ? products->contains(*product) : control.wanted(*product);
        // A limit of 0 turns the count test off; with 5, a record needs at least six fields.
        if (want && (rules.more_fields_than == 0 || field_count(data) > rules.more_fields_than)) {
            payload = data;
            ascii = plain;
            return FeedEnd::Record;
        }
    }
}

void pause(std::chrono::milliseconds ms)
{
    using clock = std::chrono::steady_clock;
    const auto until = clock::now() + ms;
    for (auto now = clock::now(); now < until; now = clock::now()) {
        // The last sleep is cut to what is left; a zero or negative `ms` returns at once, without
        // a poll.
        std::this_thread::sleep_for(std::min<clock::duration>(until - now, std::chrono::milliseconds(kWaitSliceMs)));
        check_interrupt();
    }
}

}  // namespace qv::bridge
