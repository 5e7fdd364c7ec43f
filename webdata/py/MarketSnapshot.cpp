// quorvaninfo.Tessaro.MarketSnapshot: market-information tables of the web
// service, behind a login and session check of this module's own.
#include "common/py/function.hpp"
#include "common/py/http.hpp"
#include "common/py/module.hpp"
#include "common/py/str.hpp"
#include "session.hpp"
#include "webdata/web_service.hpp"

namespace py = pybind11;

namespace {

using qv::py::Call;
namespace wd = qv::webdata;
namespace wp = qv::webdata::py;

py::object market_snapshot(const wp::SessionPtr& s, const Call& c)
{
    auto [table, arg1, arg2, arg3] = c.args<4>();
    if (!wp::has_session(*s, c)) return py::str("0");
    std::string body = qv::py::form_body({{"table", table}, {"arg1", arg1}, {"arg2", arg2}, {"arg3", arg3}});
    py::object text = wp::web_form_request(wd::kSnapshotPath, body).attr("strip")("\n");
    py::list rtn;
    py::str comma(",");
    qv::py::for_each_part(text, py::str("\n"), [&](const py::str& line) { rtn.append(line.attr("split")(comma)); });
    return rtn;
}

}  // namespace

QV_MODULE(MarketSnapshot, m)
{
    using qv::py::from_import;
    using qv::py::import_module;

    import_module(m, "ssl");
    from_import(m, "urllib.parse", "urlencode");
    from_import(m, "urllib.request", "Request");
    from_import(m, "urllib.request", "urlopen");
    import_module(m, "hashlib");
    import_module(m, "socket");
    import_module(m, "subprocess");

    wp::SessionPtr s = wp::define_session(m, wd::kSnapshotLoginPath, true);
    qv::py::def_function(m, "MarketSnapshot", {"table", "arg1", "arg2", "arg3"},
                         [s](const Call& c) { return market_snapshot(s, c); }, py::make_tuple("", ""));
}
