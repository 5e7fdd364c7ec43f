// quorvaninfo.Provex.Provex: strategy tests run on the strategy server, their
// trades kept in the local table, and one day of ticks.
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/py/exceptions.hpp"
#include "common/py/function.hpp"
#include "common/py/http.hpp"
#include "common/py/module.hpp"
#include "common/py/operations.hpp"
#include "common/py/own.hpp"
#include "common/py/str.hpp"
#include "common/settings.hpp"
#include "request.hpp"
#include "sqlite.hpp"
#include "strategy/insert_statement.hpp"
#include "strategy/trade_db.hpp"

namespace qv::strategy::py {

namespace {

using qv::py::Call;
using qv::py::lookup;
namespace st = qv::strategy;
namespace stp = qv::strategy::py;

constexpr const char* kTable = "Razizi";
constexpr const char* kTickPath = "/provex/gettick.php";

// `params` serves twice: as the Python parameter names of the method and, in the same order, as
// the keys of the request form.
struct Strategy {
    const char* name;
    const char* server_path;
    const char* local_path;
    std::vector<std::string> params;
};

// define() keeps references to these entries inside the methods it makes, so the table must have
// static storage.
const Strategy kStrategies[] = {
    {"strategy1", "/provex/TradA001St.php", "/provex/TradA001StLocal.php",
     {"user", "product", "time_start", "time_end", "judge_start", "judge_end", "loss"}},
    {"strategy2", "/provex/TradA002St.php", "/provex/TradA002StLocal.php",
     {"user", "product", "time_start", "time_end", "judge_start", "judge_end", "trend", "loss"}},
    {"strategy3_1", "/provex/TradA003St.php", "/provex/TradA003StLocal.php",
     {"user", "product", "time_start", "time_end", "judge_start", "ma", "loss"}},
    {"strategy3_2", "/provex/TradA003PSt.php", "/provex/TradA003PStLocal.php",
     {"user", "product", "time_start", "time_end", "rate_time1", "rate_time2", "rate_time3", "ma", "loss"}},
};

// The module's own insert, captured once it is defined.
using OwnPtr = std::shared_ptr<qv::py::OwnObjects>;

py::str url_to(const char* host_setting, const char* fallback, const char* path)
{
    return qv::py::from_utf8("http://" + qv::settings::text(host_setting, fallback) + path);
}

// type_ == True, as the interpreter compares them.
bool local_mode(py::handle self)
{
    // The comparison is Python's ==, so a type_ of 1 counts as local as well, while a non-empty
    // string does not.
    return qv::py::compare(self.attr("type_"), Py_True, Py_EQ);
}

py::object gettick(const Call& c)
{
    auto [date, table, product] = c.args<3>();
    std::string body = qv::py::form_body({{"date", date}, {"table", table}, {"product", product}});
    py::str url = qv::py::guarded(
        [] { return url_to(qv::settings::kProvexTickHost, qv::settings::kProvexTickHostDefault, kTickPath); });
    return stp::post_form_raising(url, std::move(body));
}

py::object create_db(const Call& c)
{
    auto [path] = c.args<1>();
    stp::Connection db(path);
    db.execute(st::kProvexRaziziTable);
    db.commit();
    return py::none();
}

py::object insert(const Call& c)
{
    auto [cmd] = c.args<1>();
    stp::Connection db(lookup(c, "db_path"));
    db.execute(cmd);
    db.commit();
    return py::none();
}

py::object run_strategy(const Strategy& s, const Call& c)
{
    // self, then one argument for each of the strategy's parameters, which is
    // sent as the form field of that parameter's name.
    std::span<PyObject* const> args = c.all();
    py::handle self = args.front();
    std::span<PyObject* const> values = args.subspan(1);
    bool local = local_mode(self);
    const char* path = local ? s.local_path : s.server_path;
    std::string body;
    for (std::size_t i = 0; i < s.params.size(); ++i) {
        if (i) body.push_back('&');
        qv::http::append_quoted(body, s.params[i]);
        body.push_back('=');
        qv::http::append_quoted(body, qv::py::form_value(values[i]));
    }
    py::str url = qv::py::guarded([&] {
        return url_to(qv::settings::kProvexStrategyHost, qv::settings::kProvexStrategyHostDefault, path);
    });
    if (!local) {
        // Read to its end and checked, but never held: server mode keeps none of it.
        stp::post_form_dropped(url, std::move(body));
        local_mode(self);  // still asked once more; there are no lines to store
        return py::none();
    }
    py::object stripped = stp::post_form_raising(url, std::move(body)).attr("strip")();
    py::object lines = stripped.attr("split")("\n");
    stripped = py::object();  // the lines alone hold the reply now
    if (local_mode(self)) self.attr("_Provex__add_column")(lines);
    return py::none();
}

// One recognised line through the module's own insert, under a gate that
// lets it insert into the table and do nothing else.
void insert_guarded(const Call& c, std::string_view sql)
{
    stp::Connection db(lookup(c, "db_path"));
    // The authorizer takes a plain void*, hence an array that is not const; static storage keeps
    // the pointer valid for as long as the connection may use it. The name must stay equal to
    // kTable, or lines that pass the check would be denied here.
    static char table[] = "Razizi";
    // Set before execute, because SQLite asks the authorizer when it prepares a statement.
    db.database().set_authorizer(&st::allow_only_insert_into, table);
    db.execute(sql);
    db.commit();
}

py::object add_column(const OwnPtr& own, const Call& c)
{
    auto [self, rec] = c.args<2>();
    py::str doubled("''"), null("NULL");
    for (auto line : py::iter(rec)) {
        qv::py::print_line(line);
        py::object statement = line.attr("replace")(doubled, null);
        if (!PyUnicode_Check(statement.ptr())) continue;
        std::string_view sql = qv::py::utf8(statement);
        if (!st::is_single_row_insert(sql, kTable)) continue;
        if (own->still_own(c, {"insert"}))
            insert_guarded(c, sql);
        else
            lookup(c, "insert")(statement);
    }
    return py::none();
}

void define(py::module_& m)
{
    qv::py::from_import(m, "urllib.parse", "urlencode");
    qv::py::from_import(m, "urllib.request", "Request");
    qv::py::from_import(m, "urllib.request", "urlopen");
    qv::py::import_module(m, "sqlite3");

    qv::py::def_function(m, "gettick", {"date", "table", "product"}, &gettick);
    m.attr("db_path") = py::str("");
    auto own = std::make_shared<qv::py::OwnObjects>();
    qv::py::def_function(m, "create_db", {"path"}, &create_db);
    own->capture("insert", qv::py::def_function(m, "insert", {"cmd"}, &insert));
    qv::py::def_function(m, "set_db_path", {"path"}, &stp::set_db_path);

    qv::py::ClassBuilder cls(m, "Provex");
    cls.method("__init__", {"self", "type"},
               [](const Call& c) {
                   auto [self, type] = c.args<2>();
                   py::setattr(self, "type_", type);
                   return py::none();
               },
               py::make_tuple(true));
    for (const Strategy& s : kStrategies) {
        std::vector<std::string> params{"self"};
        params.insert(params.end(), s.params.begin(), s.params.end());
        cls.method(s.name, params, [&s](const Call& c) { return run_strategy(s, c); });
    }
    // The methods of the module functions' names call them as the module holds them now.
    for (const char* name : {"create_db", "set_db_path"}) {
        cls.method(name, {"self", "path"}, [name](const Call& c) {
            auto [self, path] = c.args<2>();
            lookup(c, name)(path);
            return py::none();
        });
    }
    cls.method("__add_column", {"self", "rec"}, [own](const Call& c) { return add_column(own, c); });
    cls.finish();
}

}  // namespace

}  // namespace qv::strategy::py

QV_MODULE(Provex, m) { qv::strategy::py::define(m); }
