// quorvaninfo.Tessaro.TSRGetCandle: login and session check, bar and
// indicator queries of the web service, tick archives into the local store
// and bars from it through candle.
#include "common/py/function.hpp"
#include "common/py/http.hpp"
#include "common/py/module.hpp"
#include "common/py/operations.hpp"
#include "common/py/str.hpp"
#include "session.hpp"
#include "tsr.hpp"
#include "webdata/py/create_data.hpp"
#include "webdata/web_service.hpp"

namespace py = pybind11;

namespace {

using qv::py::Call;
using qv::webdata::py::SessionPtr;
namespace wd = qv::webdata;
namespace wp = qv::webdata::py;

// The endpoint of a query by ktype: "D" daily, "M" minutes, else none.
const char* endpoint(py::handle ktype, const char* daily, const char* minutes)
{
    if (qv::py::equals(ktype, "D")) return daily;
    if (qv::py::equals(ktype, "M")) return minutes;
    return "";
}

py::object get_candle(const SessionPtr& s, const Call& c)
{
    // numbers, product, type, day_night, ktype
    if (!wp::has_session(*s, c)) {
        wp::say(wd::kNoSession);
        return py::str("0");
    }
    const char* path = endpoint(c[4], wd::kCandleDayPath, wd::kCandleMinutePath);
    std::string body = qv::py::form_body({{"numbers", c[0]}, {"product", c[1]}, {"type", c[2]}, {"day_night", c[3]}});
    py::object text = wp::web_form_request(path, body).attr("strip")("\n");
    return text.attr("split")("\n");
}

// The rows of an indicator reply, each cleaned and split as its family is.
py::list indicator_items(wd::IndicatorFamily family, py::str reply)
{
    py::list items;
    auto clean = [](py::handle row) { return row.attr("strip")().attr("lstrip")("[").attr("rstrip")("]"); };
    switch (family) {
    case wd::IndicatorFamily::Rows:
        qv::py::for_each_part(reply, py::str("],"),
                              [&](const py::str& row) { items.append(clean(row).attr("split")(",")); });
        break;
    case wd::IndicatorFamily::Lines:
        qv::py::for_each_part(reply, py::str("\n"),
                              [&](const py::str& row) { items.append(clean(row).attr("split")("\n")); });
        break;
    case wd::IndicatorFamily::Whole: items.append(reply); break;
    case wd::IndicatorFamily::None: break;
    }
    return items;
}

py::object get_indicator(const SessionPtr& s, const Call& c)
{
    // numbers, product, type, day_night, ktype, spar, par1, par2, par3; runs at the first item
    if (!wp::has_session(*s, c)) {
        wp::say(wd::kNoSession);
        py::list only;
        only.append(py::str("0"));
        return only;
    }
    const char* path = endpoint(c[4], wd::kIndicatorDayPath, wd::kIndicatorMinutePath);
    py::object comma = py::str(",");
    py::object joined = py::reinterpret_borrow<py::object>(c[5]);
    for (int i = 6; i <= 8; ++i) joined = qv::py::add(qv::py::add(joined, comma), c[i]);
    py::object spar_field = joined.attr("strip")(",");
    std::string body = qv::py::form_body(
        {{"numbers", c[0]}, {"product", c[1]}, {"type", c[2]}, {"day_night", c[3]}, {"spar", spar_field}});
    // One text at a time: each step's input goes once its output is made.
    py::object cleaned = wp::web_form_request(path, body);
    cleaned = cleaned.attr("strip")();
    cleaned = cleaned.attr("strip")(",");
    // The family follows the spar parameter itself, exactly.
    auto family = wd::IndicatorFamily::None;
    if (PyUnicode_Check(c[5].ptr())) family = wd::indicator_family(qv::py::utf8(c[5]));
    return indicator_items(family, cleaned);
}

}  // namespace

QV_MODULE(TSRGetCandle, m)
{
    using qv::py::def_function;
    using qv::py::from_import;
    using qv::py::import_module;

    import_module(m, "ssl");
    from_import(m, "urllib.parse", "urlencode");
    from_import(m, "urllib.request", "Request");
    from_import(m, "urllib.request", "urlopen");
    import_module(m, "hashlib");
    import_module(m, "socket");
    py::object datetime = from_import(m, "datetime", "datetime");
    py::object np = import_module(m, "numpy", "np");
    import_module(m, "tarfile");
    import_module(m, "os");
    from_import(m, "quorvaninfo.Tessaro", "candle");
    import_module(m, "subprocess");
    import_module(m, "shutil");
    import_module(m, "requests");

    m.attr("_email") = py::str("");
    m.attr("_passwd") = py::str("");

    auto s = std::make_shared<wp::Session>();
    s->login_path = wd::kCandleLoginPath;
    s->prints = false;
    auto t = std::make_shared<wp::Tsr>();
    t->session = s;
    s->own.capture("datetime", datetime);
    s->own.capture("np", np);
    s->own.capture("np.array", np.attr("array"));
    s->own.capture("np.empty", np.attr("empty"));
    const std::vector<std::string> bar_params = {"sdate", "edate", "product", "kind", "dn", "cycle"};

    wp::define_session(m, s);
    def_function(m, "GetCandle", {"numbers", "product", "type", "day_night", "ktype"},
                 [s](const Call& c) { return get_candle(s, c); }, py::make_tuple("D"));
    qv::py::def_generator(m, "GetIndicator",
                          {"numbers", "product", "type", "day_night", "ktype", "spar", "par1", "par2", "par3"},
                          [s](const Call& c) -> py::object {
                              // The items are all known at the first one: hand them out in order.
                              py::object items = py::iter(get_indicator(s, c));
                              return items.attr("__next__");
                          },
                          py::make_tuple("D", "", "", "", ""));
    def_function(m, "_GetTACandle", bar_params, [t](const Call& c) { return wp::server_bars(*t, c); });
    def_function(m, "GetTACandle", bar_params, [t](const Call& c) { return wp::local_bars(*t, c, false); });
    s->own.capture("_CreateData",
                   def_function(m, "_CreateData", {"path", "fname"}, qv::webdata::py::create_data));
    s->own.capture("_DownloadTick",
                   def_function(m, "_DownloadTick", {"kind"}, [t](const Call& c) { return wp::download_tick(*t, c); }));
    def_function(m, "GetDFCandle", bar_params, [t](const Call& c) { return wp::local_bars(*t, c, true); });
    s->own.capture("_ResetTick", def_function(m, "_ResetTick", {"path"}, [](const Call& c) { return wp::reset_tick(c); }));
}
