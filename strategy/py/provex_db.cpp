// quorvaninfo.Provex.provex_db: the local trade table, trade recording and
// validation, login, upload, ticks by day and contract codes by date.
#include <memory>

#include "common/py/exceptions.hpp"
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

using qv::py::attempt;
using qv::py::Call;
using qv::py::lookup;
using qv::py::print_line;
namespace st = qv::strategy;
namespace stp = qv::strategy::py;
namespace msg = qv::strategy::text;

// Thirteen values are bound: the first nine marks take item to cprice, the last four tax, fee, pid
// and the account. The two NULLs are fixed, and the order must match the table's columns.
constexpr const char* kTradeRow = "INSERT INTO Razizi VALUES (NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, ?, ?, ?)";

// What the native paths stand in for (datetime, relativedelta), captured at import.
using OwnPtr = std::shared_ptr<qv::py::OwnObjects>;

py::object create_db(const Call& c)
{
    auto [path] = c.args<1>();
    auto failed = attempt([&] {
        stp::Connection db(path);
        db.execute(st::kRaziziTable);
        db.commit();
    });
    return py::int_(failed ? -1 : 1);
}

py::object insert(const Call& c)
{
    auto [cmd] = c.args<1>();
    auto failed = attempt([&] {
        stp::Connection db(lookup(c, "db_path"));
        db.execute(cmd);
        db.commit();
    });
    return py::int_(failed ? -1 : 1);
}

py::object insert_to_client_db(const Call& c)
{
    auto [item, odate, otime, oprice, bors, number, cdate, ctime, cprice, tax, fee, pid, path] = c.args<13>();
    if (qv::py::equals(lookup(c, "_account"), "")) {
        print_line(msg::kLoginFirst);
        return py::int_(-3);
    }
    if (!py::bool_(lookup(c, "isfile")(path))) {
        py::object created = lookup(c, "create_db")(path);
        if (qv::py::compare(created, py::int_(1), Py_NE)) return py::int_(-2);
    }
    if (qv::py::equals(lookup(c, "db_path"), "")) lookup(c, "set_db_path")(path);
    auto failed = attempt([&] {
        stp::Connection db(lookup(c, "db_path"));
        py::object account = lookup(c, "_account");
        std::vector<std::string_view> values;
        for (py::handle v : {item, odate, otime, oprice, bors, number, cdate, ctime, cprice, tax, fee, pid,
                             py::handle(account)}) {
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
int check_moments(const OwnPtr& own, const Call& c, py::handle odate, py::handle otime, py::handle cdate,
                  py::handle ctime)
{
    auto od = qv::py::exact_utf8(odate), ot = qv::py::exact_utf8(otime);
    auto cd = qv::py::exact_utf8(cdate), ct = qv::py::exact_utf8(ctime);
    if (od && ot && cd && ct && own->still_own(c, {"datetime"})) {
        auto open = st::read_moment(std::string(*od) + " " + std::string(*ot));
        auto close = st::read_moment(std::string(*cd) + " " + std::string(*ct));
        if (open && close) {
            if (!*open || !*close) return -1;
            return (*close)->seconds() < (*open)->seconds() ? -2 : 0;
        }
    }
    int result = 0;
    auto failed = attempt([&] {
        py::str blank(" ");
        py::object open = strptime(c, qv::py::add(qv::py::add(odate, blank), otime), "%Y-%m-%d %H:%M:%S");
        py::object close = strptime(c, qv::py::add(qv::py::add(cdate, blank), ctime), "%Y-%m-%d %H:%M:%S");
        result = qv::py::compare(close, open, Py_LT) ? -2 : 0;
    });
    return failed ? -1 : result;
}

// float(value) / int(value) pass.
bool reads(py::handle value, bool whole)
{
    return !attempt([&] {
        qv::py::steal(whole ? PyNumber_Long(value.ptr()) : PyNumber_Float(value.ptr()));
    });
}

py::object refuse(int code, const char* line)
{
    print_line(line);
    print_line(msg::kUsage);
    return py::int_(code);
}

py::object insert_to_server_db(const OwnPtr& own, const Call& c)
{
    auto [item, odate, otime, oprice, bors, number, cdate, ctime, cprice, tax, fee, pid] = c.args<12>();
    int moments = check_moments(own, c, odate, otime, cdate, ctime);
    if (moments == -1) return refuse(-1, msg::kBadDateTime);
    if (moments == -2) {
        print_line(msg::kCloseBeforeOpen);
        return py::int_(-2);
    }
    if (!reads(oprice, false) || !reads(cprice, false)) return refuse(-3, msg::kBadPrice);
    if (!reads(number, true)) return refuse(-4, msg::kBadNumber);
    if (!reads(tax, true) || !reads(fee, true)) return refuse(-5, msg::kBadTaxOrFee);
    if (!qv::py::equals(bors, "B") && !qv::py::equals(bors, "S")) return refuse(-6, msg::kBadSide);
    // The values unchanged under the keys of the upload form, the account last.
    const py::handle values[] = {item, odate, otime, oprice, bors, number, cdate, ctime, cprice, tax, fee, pid};
    py::dict trade;
    for (std::size_t i = 0; i < std::size(values); ++i) trade[st::kTradeKeys[i]] = values[i];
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
    auto [symbol, date] = c.args<2>();
    std::optional<std::string> suffix;
    auto date_text = qv::py::exact_utf8(date);
    std::optional<st::Day> day = date_text ? st::read_compact_day(*date_text) : std::nullopt;
    if (day && own->still_own(c, {"datetime", "relativedelta"})) {
        suffix = st::contract_suffix(*day);
    } else {
        // The interpreter's readings, for every other spelling of the date.
        attempt([&] {
            const char* format = "%Y%m%d";
            py::object when = strptime(c, date, format);
            py::object month = qv::py::slice(date, py::none(), py::int_(6));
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
        print_line(msg::kBadContractDate);
        return py::str("");
    }
    // Outside the catch-all: a symbol that is no text fails here.
    py::str letter(suffix->substr(0, 1)), digit(suffix->substr(1, 1));
    if (auto text = qv::py::exact_utf8(symbol)) return py::str(std::string(*text) + *suffix);
    return qv::py::add(qv::py::add(symbol, letter), digit);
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
    qv::py::def_function(m, "set_db_path", {"path"}, &stp::set_db_path);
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
