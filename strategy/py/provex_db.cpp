// quorvaninfo.Provex.provex_db: the local trade table, trade recording and
// validation, login, upload, ticks by day and contract codes by date.
#include <memory>

#include "catch_all.hpp"
#include "common/py/function.hpp"
#include "common/py/module.hpp"
#include "common/py/operations.hpp"
#include "common/py/own.hpp"
#include "common/py/str.hpp"
#include "provex_service.hpp"
#include "sqlite.hpp"
#include "strategy/calendar.hpp"
#include "strategy/service.hpp"
#include "strategy/trade_db.hpp"

namespace qv::strategy::py {

namespace {

using qv::py::Call;
using qv::py::lookup;
using qv::py::print_line;
namespace st = qv::strategy;
namespace stp = qv::strategy::py;
namespace msg = qv::strategy::text;

constexpr const char* kTradeRow = "INSERT INTO Razizi VALUES (NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, ?, ?, ?)";

// What the native paths stand in for (datetime, relativedelta), captured at import.
using OwnPtr = std::shared_ptr<qv::py::OwnObjects>;

void print(const char* line) { print_line(py::str(line)); }

py::object create_db(const Call& c)
{
    auto failed = stp::attempt([&] {
        stp::Connection db(c[0]);
        db.execute(st::kRaziziTable);
        db.commit();
    });
    return py::int_(failed ? -1 : 1);
}

py::object insert(const Call& c)
{
    auto failed = stp::attempt([&] {
        stp::Connection db(lookup(c, "db_path"));
        db.execute(c[0]);
        db.commit();
    });
    return py::int_(failed ? -1 : 1);
}

py::object insert_to_client_db(const Call& c)
{
    if (qv::py::equals(lookup(c, "_account"), "")) {
        print(msg::kLoginFirst);
        return py::int_(-3);
    }
    py::handle path = c[12];
    if (!py::bool_(lookup(c, "isfile")(path))) {
        py::object created = lookup(c, "create_db")(path);
        if (qv::py::compare(created, py::int_(1), Py_NE)) return py::int_(-2);
    }
    if (qv::py::equals(lookup(c, "db_path"), "")) lookup(c, "set_db_path")(path);
    auto failed = stp::attempt([&] {
        stp::Connection db(lookup(c, "db_path"));
        py::object account = lookup(c, "_account");
        std::vector<std::string_view> values;
        for (Py_ssize_t i = 0; i < 13; ++i) {
            py::handle v = i < 12 ? c[i] : account;
            if (!PyUnicode_Check(v.ptr())) throw py::type_error("a trade value is not text");
            values.push_back(qv::py::utf8(v));
        }
        db.execute(kTradeRow, values);
        db.commit();
    });
    return py::int_(failed ? -1 : 1);
}

// datetime.strptime(text, format) of the module's datetime.
py::object strptime(const Call& c, py::handle text, const char* format)
{
    return lookup(c, "datetime").attr("strptime")(text, format);
}

// -1 (unreadable), -2 (close before open) or 0 (the moments pass).
int check_moments(const OwnPtr& own, const Call& c)
{
    auto od = qv::py::exact_utf8(c[1]), ot = qv::py::exact_utf8(c[2]);
    auto cd = qv::py::exact_utf8(c[6]), ct = qv::py::exact_utf8(c[7]);
    if (od && ot && cd && ct && own->still_own(c, {"datetime"})) {
        auto open = st::read_moment(std::string(*od) + " " + std::string(*ot));
        auto close = st::read_moment(std::string(*cd) + " " + std::string(*ct));
        if (open && close) {
            if (!*open || !*close) return -1;
            return (*close)->seconds() < (*open)->seconds() ? -2 : 0;
        }
    }
    int result = 0;
    auto failed = stp::attempt([&] {
        py::str blank(" ");
        py::object open = strptime(c, qv::py::add(qv::py::add(c[1], blank), c[2]), "%Y-%m-%d %H:%M:%S");
        py::object close = strptime(c, qv::py::add(qv::py::add(c[6], blank), c[7]), "%Y-%m-%d %H:%M:%S");
        result = qv::py::compare(close, open, Py_LT) ? -2 : 0;
    });
    return failed ? -1 : result;
}

// float(value) / int(value) pass.
bool reads(py::handle value, bool whole)
{
    return !stp::attempt([&] {
        qv::py::steal(whole ? PyNumber_Long(value.ptr()) : PyNumber_Float(value.ptr()));
    });
}

py::object refuse(int code, const char* line)
{
    print(line);
    print(msg::kUsage);
    return py::int_(code);
}

py::object insert_to_server_db(const OwnPtr& own, const Call& c)
{
    int moments = check_moments(own, c);
    if (moments == -1) return refuse(-1, msg::kBadDateTime);
    if (moments == -2) {
        print(msg::kCloseBeforeOpen);
        return py::int_(-2);
    }
    if (!reads(c[3], false) || !reads(c[8], false)) return refuse(-3, msg::kBadPrice);
    if (!reads(c[5], true)) return refuse(-4, msg::kBadNumber);
    if (!reads(c[9], true) || !reads(c[10], true)) return refuse(-5, msg::kBadTaxOrFee);
    if (!qv::py::equals(c[4], "B") && !qv::py::equals(c[4], "S")) return refuse(-6, msg::kBadSide);
    py::dict trade;
    for (Py_ssize_t i = 0; i < 12; ++i) trade[st::kTradeKeys[i]] = c[i];
    trade["id"] = lookup(c, "_account");
    py::object group = lookup(c, "sql_group");
    if (PyList_CheckExact(group.ptr())) {
        if (PyList_Append(group.ptr(), trade.ptr()) != 0) throw py::error_already_set();
    } else {
        group.attr("append")(trade);
    }
    return py::int_(1);
}

py::object getfullsymbolbydate(const OwnPtr& own, const Call& c)
{
    std::optional<std::string> suffix;
    auto date = qv::py::exact_utf8(c[1]);
    std::optional<st::Day> day = date ? st::read_compact_day(*date) : std::nullopt;
    if (day && own->still_own(c, {"datetime", "relativedelta"})) {
        suffix = st::contract_suffix(*day);
    } else {
        // The interpreter's readings, for every other spelling of the date.
        stp::attempt([&] {
            const char* format = "%Y%m%d";
            py::object when = strptime(c, c[1], format);
            py::object month = qv::py::slice(c[1], py::none(), py::int_(6));
            py::object first = strptime(c, qv::py::add(month, py::str("01")), format);
            int week = (first.attr("weekday")().cast<int>() + 1) % 7;
            int close = week > 3 ? 3 - week + 21 + 1 : 3 - week + 14 + 1;
            py::object wed = strptime(c, qv::py::add(month, py::str(std::to_string(close))), format);
            bool on_or_after = qv::py::compare(when, wed, Py_GE);
            py::dict step;
            step["months"] = 1;
            py::object contract = on_or_after ? qv::py::add(when, lookup(c, "relativedelta")(**step)) : when;
            int m = contract.attr("month").cast<int>();
            int y = contract.attr("year").cast<int>();
            suffix = std::string{static_cast<char>('A' + m - 1), static_cast<char>('0' + y % 10)};
        });
    }
    if (!suffix) {
        print(msg::kBadContractDate);
        return py::str("");
    }
    // Outside the catch-all: a symbol that is no text fails here.
    py::str letter(suffix->substr(0, 1)), digit(suffix->substr(1, 1));
    if (auto symbol = qv::py::exact_utf8(c[0])) return py::str(std::string(*symbol) + *suffix);
    return qv::py::add(qv::py::add(c[0], letter), digit);
}

void define(py::module_& m)
{
    qv::py::import_module(m, "sqlite3");
    qv::py::from_import(m, "urllib.parse", "urlencode");
    qv::py::from_import(m, "urllib.request", "Request");
    qv::py::from_import(m, "urllib.request", "urlopen");
    qv::py::import_module(m, "ssl");
    qv::py::import_module(m, "hashlib");
    auto own = std::make_shared<qv::py::OwnObjects>();
    own->capture("datetime", qv::py::from_import(m, "datetime", "datetime"));
    qv::py::from_import(m, "datetime", "timedelta");
    qv::py::from_import(m, "socket", "gaierror");
    qv::py::from_import(m, "socket", "timeout");
    qv::py::from_import(m, "os.path", "isfile");

    for (const char* name : {"db_path", "_host", "_account", "_pwd"}) m.attr(name) = py::str("");

    qv::py::def_function(m, "create_db", {"path"}, &create_db);
    qv::py::def_function(m, "set_db_path", {"path"}, [](const Call& c) {
        qv::py::assign(c, "db_path", c[0]);
        return py::none();
    });
    qv::py::def_function(m, "insert", {"cmd"}, &insert);
    qv::py::def_function(m, "insert_to_client_db",
                         {"item", "odate", "otime", "oprice", "bors", "number", "cdate", "ctime", "cprice", "tax",
                          "fee", "pid", "path"},
                         &insert_to_client_db);
    m.attr("sql_group") = py::list();
    qv::py::def_function(
        m, "insert_to_server_db",
        {"item", "odate", "otime", "oprice", "bors", "number", "cdate", "ctime", "cprice", "tax", "fee", "pid"},
        [own](const Call& c) { return insert_to_server_db(own, c); });
    qv::py::def_function(m, "_upload", {"post_fields", "url"}, &stp::upload);
    qv::py::def_function(m, "commit", {}, &stp::commit);

    qv::py::from_import(m, "urllib.error", "URLError");
    qv::py::def_function(m, "login", {"account", "pwd", "host"}, &stp::login);
    qv::py::def_function(m, "_check", {}, &stp::check);
    qv::py::def_generator(m, "gettick", {"host", "kind", "sdate", "edate", "table", "product"},
                          [own](const Call& c) { return stp::gettick(c, own); });

    own->capture("relativedelta", qv::py::from_import(m, "dateutil.relativedelta", "relativedelta"));
    qv::py::def_function(m, "getfullsymbolbydate", {"symbol", "date"},
                         [own](const Call& c) { return getfullsymbolbydate(own, c); });
}

}  // namespace

}  // namespace qv::strategy::py

QV_MODULE(provex_db, m) { qv::strategy::py::define(m); }
