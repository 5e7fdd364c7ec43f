// Quote feeds: a ZeroMQ SUB socket on a program's quote port, the receive loop
// that picks the wanted records out of it, and the split of a quote payload.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <zmq.hpp>

namespace qv::bridge {

// What other threads may see of a feed's socket and context, and ask of it.
// Never touches ZeroMQ: only the feed's own thread does that.
struct FeedStatus {
    std::atomic<bool> context_open{false};
    std::atomic<bool> socket_open{false};
    std::atomic<bool> stop_requested{false};
};

// The context and SUB socket of one live feed, opened step by step so that a
// caller can tell which step failed. Each step throws OsError(errno).
class QuoteSubscriber {
public:
    QuoteSubscriber();
    ~QuoteSubscriber();
    QuoteSubscriber(const QuoteSubscriber&) = delete;
    QuoteSubscriber& operator=(const QuoteSubscriber&) = delete;

    void open_context();
    void open_socket();
    void connect(std::string_view endpoint);
    void subscribe(std::string_view topic);

    // Closes the socket, then terminates the context; each only once.
    void close() noexcept;

    const std::shared_ptr<FeedStatus>& status() const { return status_; }

    enum class Got { Message, Nothing, Failed };
    // One whole message without waiting: its frames (at most three are told
    // apart; the rest are drained) and the payload, the second frame.
    Got try_receive(std::size_t& frames, std::string_view& payload);
    // Waits up to `ms` for a message; false on a failure of the socket.
    bool wait(int ms);
    int last_error() const { return error_; }

private:
    std::shared_ptr<FeedStatus> status_ = std::make_shared<FeedStatus>();
    std::optional<zmq::context_t> context_;
    std::optional<zmq::socket_t> socket_;
    zmq::message_t topic_, payload_, rest_;
    int error_ = 0;
};

// The wanted product codes, compared with field 1 as exact bytes.
class ProductSet {
public:
    void assign(std::vector<std::string_view> codes);
    bool contains(std::string_view product) const;
    std::size_t size() const { return codes_.size(); }

private:
    std::vector<std::string_view> codes_;
    std::unordered_set<std::string_view> index_;  // only for long lists
};

// Field 1 of a payload: the text between its first and second comma (or the
// end). Nothing when the payload has no comma.
std::optional<std::string_view> product_field(std::string_view payload) noexcept;

// Number of fields (commas plus one).
std::size_t field_count(std::string_view payload) noexcept;

// How a feed treats messages that are not a two-frame UTF-8 quote.
struct FeedRules {
    bool end_on_malformed = true;  // else the message is skipped
    std::size_t more_fields_than = 0;  // a wanted record needs more fields than this
};

// What the loop asks its owner between receives.
class FeedControl {
public:
    virtual ~FeedControl() = default;
    // The feed flag; may throw (a pending Ctrl-C, say).
    virtual bool keep_going() = 0;
    // Field 1 among the wanted products, for a product set the core cannot hold.
    virtual bool wanted(std::string_view product) = 0;
};

enum class FeedEnd {
    Record,    // `payload` holds a wanted record, valid until the next receive
    Stopped,   // the flag was cleared or a stop was requested
    Failed,    // the socket failed or (end_on_malformed) a message was malformed
    TimedOut,  // the deadline passed
};

struct FeedWait {
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Receives until a wanted record, the feed's end or the deadline. Waits in
// slices of kWaitSliceMs, and at least that often, also while messages keep
// coming, polls qv::check_interrupt() and the control's flag; the status's
// stop request is seen before every receive. `products` null: the control
// decides. `ascii` tells that the record's payload is plain ASCII.
FeedEnd next_record(QuoteSubscriber& sub, const FeedRules& rules, const ProductSet* products, FeedControl& control,
                    const FeedWait& wait, std::string_view& payload, bool& ascii);

// Sleeps `ms` in slices, polling qv::check_interrupt() after each.
void pause(std::chrono::milliseconds ms);

}  // namespace qv::bridge
