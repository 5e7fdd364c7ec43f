/*
 * Drives a quote feed for Python: each pull checks the owner object's flag, waits for a wanted
 * record with the interpreter lock released and returns that record as a list of str. The first
 * pull opens the context and socket, so creating a feed touches no network. Ending the feed, by
 * the flag, a failure, an exception or a close, passes through one clean-up that marks it done,
 * and later pulls then return a null object at once. Product codes are matched natively when the
 * wanted list allows it, else through Python's `in`.
 */
#include "quote.hpp"

#include <cstring>
#include <string>

#include "common/py/exceptions.hpp"
#include "common/py/operations.hpp"
#include "common/py/str.hpp"

namespace qv::bridge::py {

namespace {

// The feed's questions between receives, answered from the quote object.
// Called without the interpreter lock; takes it for each answer.
class OwnerControl final : public FeedControl {
public:
    // Both handles are borrowed: pull() keeps the feed's owner and its own reference to the list
    // alive for as long as this object is used.
    OwnerControl(py::handle owner, py::handle prod_list) : owner_(owner), prod_list_(prod_list) {}

    bool keep_going() override
    {
        py::gil_scoped_acquire gil;
        return qv::py::truth(owner_.attr("is_quote"));
    }

    bool wanted(std::string_view product) override
    {
        py::gil_scoped_acquire gil;
        return qv::py::contains(prod_list_, qv::py::from_utf8(product));
    }

private:
    py::handle owner_;
    py::handle prod_list_;
};

// A failure of the quiet set-up that still has to reach the script.
bool passes_quiet_setup(py::error_already_set& e) { return !e.matches(PyExc_Exception); }

py::str handle_repr(const char* what, bool closed)
{
    return py::str("<{} closed={}>").format(what, closed ? "True" : "False");
}

}  // namespace

void hide_type(py::module_& m, const char* name)
{
    // The reference is taken before the name is deleted and then released without a decrement, so
    // the type outlives its module entry.
    py::object(m.attr(name)).release();
    py::delattr(m, name);
}

void refuse_if_busy(bool busy)
{
    if (busy) throw py::value_error("generator already executing");
}

py::list make_record(std::string_view payload, bool ascii)
{
    // The list is created at its final size, so field_count() must agree with the loop below:
    // "a,,b" has two commas and gives three slots, the middle one an empty str.
    py::list record(static_cast<Py_ssize_t>(field_count(payload)));
    std::size_t start = 0;
    for (Py_ssize_t i = 0;; ++i) {
        std::size_t comma = payload.find(',', start);
        std::string_view field = payload.substr(start, comma == std::string_view::npos ? comma : comma - start);
        PyObject* text = qv::py::new_str(field, ascii);
        if (!text) throw py::error_already_set();
        // PyList_SET_ITEM takes over the new reference, so it is not decremented here.
        PyList_SET_ITEM(record.ptr(), i, text);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return record;
}

py::object receive_mq(const qv::py::Call& c, const LiveRules& rules)
{
    auto [self] = c.args<1>();
    return py::cast(std::make_unique<LiveFeed>(py::reinterpret_borrow<py::object>(self), rules));
}

py::object end_feed(const qv::py::Call& c)
{
    auto [self] = c.args<1>();
    py::setattr(self, "is_quote", py::bool_(false));
    return py::none();
}

std::uint16_t port_number(py::handle port)
{
    PyObject* index = PyNumber_Index(port.ptr());
    if (!index) throw py::error_already_set();
    long value = PyLong_AsLong(index);
    Py_DECREF(index);
    if (value == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        // An integer too big for a long leaves value at -1, so with the error cleared it fails the
        // range test below and gets the same message as 65536.
        PyErr_Clear();
    }
    if (value < 0 || value > 65535) qv::py::raise_error(PyExc_OverflowError, "connect(): port must be 0-65535.");
    return static_cast<std::uint16_t>(value);
}

LiveFeed::LiveFeed(py::object owner, const LiveRules& rules) : owner_(std::move(owner)), rules_(rules) {}

LiveFeed::~LiveFeed()
{
    // A discarded feed lets its socket and context go at once.
    if (sub_) sub_->close();
}

bool LiveFeed::set_up()
{
    sub_ = std::make_unique<QuoteSubscriber>();
    try {
        qv::py::guarded([&] { sub_->open_context(); });
        // The handle shares the status, not the context, so a script may keep it after the feed is
        // gone.
        if (rules_.publish_handles) owner_.attr("context") = py::cast(ContextHandle{sub_->status()});
        qv::py::guarded([&] { sub_->open_socket(); });
        if (rules_.publish_handles) owner_.attr("zsocket") = py::cast(SocketHandle{sub_->status()});
        std::string endpoint = "tcp://127.0.0.1:" + py::str(owner_.attr("port")).cast<std::string>();
        qv::py::guarded([&] { sub_->connect(endpoint); });
        py::object table = owner_.attr("table");
        // The view points into the str, which `table` keeps alive until subscribe() returns.
        std::string_view topic = qv::py::utf8(table);
        qv::py::guarded([&] { sub_->subscribe(topic); });
    } catch (py::error_already_set& e) {
        finish();
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they reach the script
        // even under quiet rules; a ValueError would just end the feed.
        if (rules_.report_setup_errors || passes_quiet_setup(e)) throw;
        return false;
    }
    // This must come before pull() tests the flag, or a flag still False from an earlier run would
    // end the new feed at once.
    if (rules_.flag_after_setup) owner_.attr("is_quote") = py::bool_(true);
    return true;
}

void LiveFeed::finish()
{
    state_ = State::Done;
    if (sub_) {
        // Moved out, with the state already Done, before the lock is released: another thread that
        // gets in during the close finds nothing left to pull or close.
        auto sub = std::move(sub_);
        py::gil_scoped_release nogil;
        sub->close();
    }
    products_of_ = py::object();
    product_items_.clear();
    products_.assign({});
}

const ProductSet* LiveFeed::wanted_products(py::handle prod_list)
{
    PyObject* seq = prod_list.ptr();
    // Subclasses may define their own `in`, so only exact lists and tuples are matched natively.
    if (!PyList_CheckExact(seq) && !PyTuple_CheckExact(seq)) return nullptr;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    PyObject** items = PySequence_Fast_ITEMS(seq);
    // Compares identities, not text. The cached references keep the old objects alive, so a new
    // object cannot reuse an address; appending a third code to a list of two changes the length
    // and rebuilds the set.
    bool same = products_of_.ptr() == seq && static_cast<Py_ssize_t>(product_items_.size()) == n;
    for (Py_ssize_t i = 0; same && i < n; ++i) same = product_items_[i].ptr() == items[i];
    if (same) return &products_;

    std::vector<py::object> held;
    std::vector<std::string_view> codes;
    held.reserve(n);
    codes.reserve(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Only exact str compares as its bytes; anything else asks `in`.
        if (!PyUnicode_CheckExact(items[i])) return nullptr;
        held.push_back(py::reinterpret_borrow<py::object>(items[i]));
        codes.push_back(qv::py::utf8(items[i]));
    }
    products_of_ = py::reinterpret_borrow<py::object>(prod_list);
    product_items_ = std::move(held);
    products_.assign(std::move(codes));
    return &products_;
}

py::object LiveFeed::pull(std::optional<std::chrono::steady_clock::time_point> deadline, bool* timed_out)
{
    // Needed because the wait below releases the interpreter lock, which lets another thread call
    // into this same feed.
    PullInProgress pulling(busy_);
    if (timed_out) *timed_out = false;
    if (state_ == State::Done) return py::object();

    try {
        if (state_ == State::Fresh) {
            // A quiet set-up failure has already run finish(), so the state stays Done.
            if (!set_up()) return py::object();
            state_ = State::Live;
        }
        // The flag is tested before each receive.
        if (!qv::py::truth(owner_.attr("is_quote"))) {
            finish();
            return py::object();
        }
        // This local reference keeps the list alive through the wait even if the script assigns a
        // new one to the object.
        py::object prod_list = owner_.attr("prod_list");
        const ProductSet* products = wanted_products(prod_list);
        OwnerControl control(owner_, prod_list);
        FeedWait wait{deadline};
        std::string_view payload;
        bool ascii = false;
        FeedEnd end;
        {
            py::gil_scoped_release nogil;
            end = next_record(*sub_, rules_.feed, products, control, wait, payload, ascii);
        }
        switch (end) {
        case FeedEnd::Record:
            // The payload is a view into the subscriber's message, so it is copied into Python
            // strings before any further receive.
            return make_record(payload, ascii);
        case FeedEnd::TimedOut:
            // No finish() here: the state stays Live and the next pull goes on with the same
            // socket.
            if (timed_out) *timed_out = true;
            return py::object();
        case FeedEnd::Stopped:
        case FeedEnd::Failed:
            break;
        }
        finish();
        return py::object();
    } catch (...) {
        // Ctrl-C or an error of the object's fields ends the feed, as an
        // exception ends a generator.
        finish();
        throw;
    }
}

void LiveFeed::close()
{
    refuse_if_busy(busy_);
    if (state_ != State::Done) finish();
}

std::vector<PyObject*> LiveFeed::references() const
{
    // Entries may be null, as products_of_ is before the first native match; Py_VISIT skips those.
    std::vector<PyObject*> held{owner_.ptr(), products_of_.ptr()};
    for (auto& item : product_items_) held.push_back(item.ptr());
    return held;
}

void LiveFeed::drop_references()
{
    // Only an unreachable feed is cleared, so no pull runs; the collector
    // keeps the interpreter lock while the socket closes.
    state_ = State::Done;
    if (sub_) sub_->close();
    sub_.reset();
    // A later pull returns on the Done state before it could read the owner, which is null from
    // here on.
    owner_ = products_of_ = py::object();
    product_items_.clear();
    products_.assign({});
}

void LiveFeed::bind(py::module_& m, const char* name) { bind_feed_type<LiveFeed>(m, name); }

void LiveFeed::bind_handles(py::module_& m)
{
    // One test covers both handle types, as they are registered together.
    if (!first_registration<ContextHandle>()) return;
    py::class_<ContextHandle>(m, "Context", py::module_local())
        .def_property_readonly("closed", [](const ContextHandle& h) { return !h.status->context_open.load(); })
        .def("__repr__", [](const ContextHandle& h) { return handle_repr("Context", !h.status->context_open); });
    py::class_<SocketHandle>(m, "Socket", py::module_local())
        .def_property_readonly("closed", [](const SocketHandle& h) { return !h.status->socket_open.load(); })
        .def("__repr__", [](const SocketHandle& h) { return handle_repr("Socket", !h.status->socket_open); });
    hide_type(m, "Context");
    hide_type(m, "Socket");
}

}  // namespace qv::bridge::py
