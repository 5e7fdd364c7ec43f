#include "provex_service.hpp"

#include <memory>
#include <optional>
#include <vector>

#include "common/py/exceptions.hpp"
#include "common/py/http.hpp"
#include "common/py/operations.hpp"
#include "common/py/str.hpp"
#include "common/py/terminal.hpp"
#include "common/settings.hpp"
#include "strategy/calendar.hpp"
#include "strategy/service.hpp"
#include "request.hpp"

namespace qv::strategy::py {

namespace {

using qv::py::attempt;
using qv::py::Call;
using qv::py::lookup;
using qv::py::print_line;
namespace msg = qv::strategy::text;

py::object url_of(py::handle host, const char* path)
{
    // Uses Python's +, so a host that is not text raises an error here.
    return qv::py::add(qv::py::add(py::str("http://"), host), py::str(path));
}

std::string failure_text(const http::Failure& failure)
{
    return std::string(qv::py::utf8(py::str(urllib_error(failure))));
}

py::str exchange(py::handle url, std::string body, double timeout) { return post_form(url, std::move(body), timeout); }

std::string login_form(const Call& c)
{
    return qv::py::form_body({{"account", lookup(c, "_account")}, {"pwd", lookup(c, "_pwd")}});
}

// int(text.strip())
py::object whole_number(py::handle text)
{
    py::object stripped = text.attr("strip")();
    // Python's int() reads the text; a reply that is no number raises ValueError, which reported()
    // turns into kOtherFailure.
    PyObject* n = PyNumber_Long(stripped.ptr());
    if (!n) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(n);
}

bool equals_int(py::handle value, long n) { return qv::py::compare(value, py::int_(n), Py_EQ); }

bool is_negative(py::handle value) { return qv::py::compare(value, py::int_(0), Py_LT); }

// Runs f, a request and the reading of its reply. A failure is reported by
// the request error map: its line printed, its code returned.
template <class F>
std::optional<int> reported(F&& f)
{
    std::optional<Outcome> mapped;
    auto error = attempt([&] {
        try {
            f();
        } catch (const http::Failure& e) {
            mapped = request_error(e, failure_text(e));
        }
    });
    if (mapped) {
        print_line(mapped->line);
        return mapped->code;
    }
    if (error) {
        print_line(*error);
        return kOtherFailure;
    }
    return std::nullopt;
}

}  // namespace

py::object login(const Call& c)
{
    auto [account, pwd, host] = c.args<3>();
    qv::py::assign(c, "_host", host);
    qv::py::assign(c, "_account", account);
    qv::py::assign(c, "_pwd", qv::py::password_digest(pwd));
    py::object url = url_of(lookup(c, "_host"), kLoginPath);
    int code = 0;
    auto failed = reported([&] {
        py::str reply = exchange(url, login_form(c), kServiceTimeout);
        py::object n = whole_number(reply);
        Outcome outcome = login_outcome(!is_negative(n), equals_int(n, -3));
        print_line(outcome.line);
        code = outcome.code;
    });
    if (failed) {
        // A login whose connection timed out forgets the host.
        if (*failed == kConnectTimeout) qv::py::assign(c, "_host", py::str(""));
        return py::int_(*failed);
    }
    return py::int_(code);
}

py::object check(const Call& c)
{
    // Without a host no request is made.
    if (qv::py::equals(lookup(c, "_host"), "")) return py::int_(kNoHost);
    py::object number;
    auto failed = reported([&] {
        py::object url = url_of(lookup(c, "_host"), kLoginPath);
        number = whole_number(exchange(url, login_form(c), kServiceTimeout));
    });
    if (failed) return py::int_(*failed);
    // The service's own number is returned unchanged; callers look only at whether it is negative.
    return number;
}

py::object upload(const Call& c)
{
    auto [post_fields, url] = c.args<2>();
    int code = 0;
    auto failed = reported([&] {
        std::vector<std::string> parts;
        for (auto item : py::iter(post_fields.attr("items")())) {
            py::tuple pair = py::reinterpret_borrow<py::object>(item);
            parts.push_back(qv::py::form_value(pair[0]));
            parts.push_back(qv::py::form_value(pair[1]));
        }
        std::vector<http::Field> fields;
        for (std::size_t i = 0; i < parts.size(); i += 2) fields.emplace_back(parts[i], parts[i + 1]);
        py::str reply = exchange(url, http::form_encode(fields), kServiceTimeout);
        py::object stripped = reply.attr("strip")();
        Outcome outcome = upload_outcome(qv::py::utf8(stripped));
        print_line(outcome.line);
        code = outcome.code;
    });
    return py::int_(failed ? *failed : code);
}

py::object commit(const Call& c)
{
    py::object checked = lookup(c, "_check")();
    if (is_negative(checked)) {
        print_line(msg::kLoginFirst);
        return checked;
    }
    py::object group = lookup(c, "sql_group");
    if (py::len(group) == 0) {
        print_line(msg::kEmptyQueue);
        return py::int_(0);
    }
    py::object url = url_of(lookup(c, "_host"), kUploadPath);
    // Every value as its str, joined by commas and nothing stripped, so each
    // trade keeps its place in every field.
    py::dict form;
    py::str comma(",");
    for (const char* key : kTradeKeys) {
        py::list values;
        for (auto trade : group) values.append(py::str(trade[py::str(key)]));
        form[key] = comma.attr("join")(values);
    }
    py::object result;
    for (int i = 0; i < kUploadTries; ++i) {
        result = lookup(c, "_upload")(form, url);
        if (!equals_int(result, kConnectTimeout)) break;
    }
    // Trades the service did not store stay queued for the next commit.
    int overflow = 0;
    long code = PyLong_Check(result.ptr()) ? PyLong_AsLongAndOverflow(result.ptr(), &overflow) : 0;
    bool keep = PyLong_Check(result.ptr()) && !overflow && upload_not_stored(code);
    if (!keep) qv::py::assign(c, "sql_group", py::list());
    return result;
}

namespace {

// The state of one running generator. Start checks the login and reads the dates, Days hands out
// items and fetches more, and Done yields nothing further. It owns references to its arguments and
// to the globals because it outlives the call that created it.
struct TickFeed {
    py::object globals;
    std::shared_ptr<const qv::py::OwnObjects> own;
    py::object host, kind, sdate, edate, table, product;
    enum class Stage { Start, Days, Done } stage = Stage::Start;
    py::object url;
    // Day numbers from ordinal: the next day to request and the last one, inclusive.
    long day = 0, last = 0;
    std::vector<std::string> items;
    std::size_t next = 0;

    Call call() const { return Call{globals.ptr(), nullptr, 0}; }
};

// Eight plain digits are read natively while datetime is the captured one; anything else goes to
// strptime, whose error is caught by the caller's attempt.
long read_day(const TickFeed& feed, py::handle text)
{
    Call c = feed.call();
    auto exact = qv::py::exact_utf8(text);
    if (exact && feed.own->still_own(c, {"datetime"}))
        if (auto day = read_compact_day(*exact)) return ordinal(*day);
    py::object when = lookup(c, "datetime").attr("strptime")(text, "%Y%m%d");
    return ordinal({when.attr("year").cast<int>(), when.attr("month").cast<int>(), when.attr("day").cast<int>()});
}

py::object tick_failed(TickFeed& feed, py::handle error_text)
{
    print_line(error_text);
    print_line(msg::kTickFailed);
    feed.stage = TickFeed::Stage::Done;
    return py::int_(-1);
}

// The next item of the generator, or generator_end().
py::object next_tick(TickFeed& feed)
{
    using Stage = TickFeed::Stage;
    Call c = feed.call();
    if (feed.stage == Stage::Start) {
        py::object checked = lookup(c, "_check")();
        if (is_negative(checked)) {
            print_line(msg::kTickLoginFirst);
            feed.stage = Stage::Done;
            return checked;
        }
        feed.url = url_of(feed.host, kTickPath);
        std::optional<long> span;
        auto error = attempt([&] {
            feed.day = read_day(feed, feed.sdate);
            feed.last = read_day(feed, feed.edate);
            span = feed.last - feed.day;
        });
        if (error) return tick_failed(feed, *error);
        if (*span > kMaxTickDays || *span < 0) {
            print_line(msg::kTickRange);
            feed.stage = Stage::Done;
            return py::int_(-2);
        }
        feed.stage = Stage::Days;
    }
    while (feed.stage == Stage::Days) {
        if (feed.next < feed.items.size()) return qv::py::from_utf8(feed.items[feed.next++]);
        if (feed.day > feed.last) {
            feed.stage = Stage::Done;
            break;
        }
        std::vector<std::string>().swap(feed.items);  // every row of the day before is out
        std::optional<std::string> failure;
        auto error = attempt([&] {
            try {
                std::string day = compact(from_ordinal(feed.day));
                py::str date = qv::py::from_utf8(day);
                std::string body = qv::py::form_body(
                    {{"kind", feed.kind}, {"date", date}, {"table", feed.table}, {"product", feed.product}});
                double timeout = qv::settings::seconds(qv::settings::kTickTimeout, qv::settings::kTickTimeoutDefault);
                // The rows are cut from the reply's bytes: no str of the whole reply.
                std::string reply = post_form_bytes(feed.url, std::move(body), timeout);
                bool i020 = qv::py::equals(feed.table, "I020");
                feed.items = tick_items(day, reply, i020);
                feed.next = 0;
                ++feed.day;
            } catch (const http::Failure& e) {
                failure = failure_text(e);
            }
        });
        if (failure) return tick_failed(feed, qv::py::from_utf8(*failure));
        if (error) return tick_failed(feed, *error);
    }
    return py::reinterpret_borrow<py::object>(qv::py::generator_end());
}

}  // namespace

py::object gettick(const Call& c, std::shared_ptr<const qv::py::OwnObjects> own)
{
    auto [host, kind, sdate, edate, table, product] = c.args<6>();
    auto borrow = [](py::handle h) { return py::reinterpret_borrow<py::object>(h); };
    auto feed = std::make_shared<TickFeed>();
    feed->globals = borrow(c.globals);
    feed->own = std::move(own);
    feed->host = borrow(host);
    feed->kind = borrow(kind);
    feed->sdate = borrow(sdate);
    feed->edate = borrow(edate);
    feed->table = borrow(table);
    feed->product = borrow(product);
    return py::cpp_function([feed]() { return next_tick(*feed); });
}

}  // namespace qv::strategy::py
