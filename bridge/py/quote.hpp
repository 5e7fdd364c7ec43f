// The live quote feed as both quote modules hand it to a script: a native
// iterator over quote records (lists of str) that reads its quote object's
// fields (`port`, `table`, `prod_list`, `is_quote`) as a generator would.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "bridge/quote_feed.hpp"
#include "common/py/function.hpp"

namespace qv::bridge::py {

namespace py = pybind11;

struct LiveRules {
    FeedRules feed;
    bool report_setup_errors = false;  // else a failed set-up ends the feed quietly
    bool publish_handles = false;      // set the object's `context` and `zsocket`
    bool flag_after_setup = false;     // set the object's `is_quote` once the socket is up
};

// What a script sees of a feed's context and socket: whether they are closed.
struct ContextHandle {
    std::shared_ptr<FeedStatus> status;
};
struct SocketHandle {
    std::shared_ptr<FeedStatus> status;
};

class LiveFeed {
public:
    LiveFeed(py::object owner, const LiveRules& rules);
    ~LiveFeed();
    LiveFeed(const LiveFeed&) = delete;
    LiveFeed& operator=(const LiveFeed&) = delete;

    // The next record, or a null object when the feed has ended. With a
    // deadline, `timed_out` tells that it passed first (the feed stays open).
    py::object pull(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                    bool* timed_out = nullptr);
    // Ends the feed: its socket and context are released here.
    void close();

    // For the collector: the objects it holds, and dropping them (which ends
    // the feed) to break a cycle.
    std::vector<PyObject*> references() const;
    void drop_references();

    // Registers the iterator type in `m` under `name` without binding the name.
    static void bind(py::module_& m, const char* name);
    // The handle types, for the module that publishes them.
    static void bind_handles(py::module_& m);

private:
    bool set_up();
    void finish();
    const ProductSet* wanted_products(py::handle prod_list);

    py::object owner_;
    LiveRules rules_;
    std::unique_ptr<QuoteSubscriber> sub_;
    enum class State { Fresh, Live, Done } state_ = State::Fresh;
    bool busy_ = false;

    // The native path's copy of the wanted codes: the list and its items are
    // held, so the views into their UTF-8 stay valid and a change is seen.
    py::object products_of_;
    std::vector<py::object> product_items_;
    ProductSet products_;
};

// Lets the cycle collector see and break the references of a T, which has
// references() and drop_references().
template <class T>
py::custom_type_setup collectable()
{
    return py::custom_type_setup([](PyHeapTypeObject* heap) {
        PyTypeObject* type = &heap->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
            Py_VISIT(Py_TYPE(self));
            if (!py::detail::is_holder_constructed(self)) return 0;
            for (PyObject* held : py::cast<T&>(py::handle(self)).references()) Py_VISIT(held);
            return 0;
        };
        type->tp_clear = [](PyObject* self) -> int {
            if (py::detail::is_holder_constructed(self)) py::cast<T&>(py::handle(self)).drop_references();
            return 0;
        };
    });
}

// Takes a type that bind() registered out of the module's namespace; the
// reference kept here is what keeps the type (and its registration) alive.
void hide_type(py::module_& m, const char* name);

// True the first time it is asked for T. The types registered here live as
// long as the process, so a second module object made from the same file
// (loaded again under another name) uses them instead of registering again.
template <class T>
bool first_registration()
{
    static bool done = false;
    bool first = !done;
    done = true;
    return first;
}

// Registers Feed (pull() giving a null object at the end, close()) as an
// iterator type of `m`, collectable, kept out of the module's namespace.
template <class Feed>
void bind_feed_type(py::module_& m, const char* name)
{
    if (!first_registration<Feed>()) return;
    py::class_<Feed>(m, name, py::module_local(), collectable<Feed>())
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__",
             [](Feed& feed) {
                 py::object record = feed.pull();
                 if (!record) throw py::stop_iteration();
                 return record;
             })
        .def("close", &Feed::close);
    hide_type(m, name);
}

// Refuses a second pull or a close while a pull runs (as a generator does).
void refuse_if_busy(bool busy);

// A pull in progress, for its scope: refused when another one runs.
class PullInProgress {
public:
    explicit PullInProgress(bool& busy) : busy_(busy)
    {
        refuse_if_busy(busy);
        busy = true;
    }
    ~PullInProgress() { busy_ = false; }
    PullInProgress(const PullInProgress&) = delete;
    PullInProgress& operator=(const PullInProgress&) = delete;

private:
    bool& busy_;
};

// A quote record: the payload split at every comma into a list of str.
py::list make_record(std::string_view payload, bool ascii);

// ReceiveMQ(self): a new live feed of `self` under `rules`.
py::object receive_mq(const qv::py::Call& c, const LiveRules& rules);

// EndDescribe(self) and EndSubscribe(self): self.is_quote = False, which
// ends the live feed at its next look at the flag.
py::object end_feed(const qv::py::Call& c);

// A port as the socket calls take it: an index in 0..65535, else the
// interpreter's OverflowError or TypeError.
std::uint16_t port_number(py::handle port);

}  // namespace qv::bridge::py
