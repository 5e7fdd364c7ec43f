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
using qv::webdata::py::Session;
namespace wd = qv::webdata;
namespace wp = qv::webdata::py;

// The endpoint of a query by ktype: "D" daily, "M" minutes, else none.
const char* endpoint(py::handle ktype, const char* daily, const char* minutes)
{
    // An unknown ktype is not rejected here; it matches neither test and the caller goes on to
    // send its request with the path returned at the end.
    if (qv::py::equals(ktype, "D")) return daily;
    if (qv::py::equals(ktype, "M")) return minutes;
    return "";
}

py::object get_candle(const Session& s, const Call& c)
{
    auto [numbers, product, type, day_night, ktype] = c.args<5>();
    if (!wp::has_session(s, c)) {
        qv::py::print_line(wd::kNoSession);
        return py::str("0");
    }
    const char* path = endpoint(ktype, wd::kCandleDayPath, wd::kCandleMinutePath);
    std::string body = qv::py::form_body(
        {{"numbers", numbers}, {"product", product}, {"type", type}, {"day_night", day_night}});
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

// Runs at the generator's first item.
py::object get_indicator(const Session& s, const Call& c)
{
    auto [numbers, product, type, day_night, ktype, spar, par1, par2, par3] = c.args<9>();
    if (!wp::has_session(s, c)) {
        qv::py::print_line(wd::kNoSession);
        py::list only;
        only.append(py::str("0"));
        return only;
    }
    const char* path = endpoint(ktype, wd::kIndicatorDayPath, wd::kIndicatorMinutePath);
    py::object comma = py::str(",");
    py::object joined = py::reinterpret_borrow<py::object>(spar);
    for (py::handle par : {par1, par2, par3}) joined = qv::py::add(qv::py::add(joined, comma), par);
    py::object spar_field = joined.attr("strip")(",");
    std::string body = qv::py::form_body({{"numbers", numbers},
                                          {"product", product},
                                          {"type", type},
                                          {"day_night", day_night},
                                          {"spar", spar_field}});
    // One text at a time: each step's input goes once its output is made.
    py::object cleaned = wp::web_form_request(path, body);
    cleaned = cleaned.attr("strip")();
    cleaned = cleaned.attr("strip")(",");
    // The family follows the spar parameter itself, exactly.
    auto family = wd::IndicatorFamily::None;
    if (PyUnicode_Check(spar.ptr())) family = wd::indicator_family(qv::py::utf8(spar));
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

    wp::SessionPtr s = wp::define_session(m, wd::kCandleLoginPath, false);
    s->own.capture("datetime", datetime);
    s->own.capture("np", np);
    s->own.capture("np.array", np.attr("array"));
    s->own.capture("np.empty", np.attr("empty"));
    const std::vector<std::string> bar_params = {"sdate", "edate", "product", "kind", "dn", "cycle"};

    def_function(m, "GetCandle", {"numbers", "product", "type", "day_night", "ktype"},
                 [s](const Call& c) { return get_candle(*s, c); }, py::make_tuple("D"));
    qv::py::def_generator(m, "GetIndicator",
                          {"numbers", "product", "type", "day_night", "ktype", "spar", "par1", "par2", "par3"},
                          [s](const Call& c) -> py::object {
                              // The items are all known at the first one: hand them out in order.
                              py::object items = py::iter(get_indicator(*s, c));
                              return items.attr("__next__");
                          },
                          py::make_tuple("D", "", "", "", ""));
    def_function(m, "_GetTACandle", bar_params, [s](const Call& c) { return wp::server_bars(*s, c); });
    def_function(m, "GetTACandle", bar_params, [s](const Call& c) { return wp::local_bars(*s, c, false); });
    s->own.capture("_CreateData", def_function(m, "_CreateData", {"path", "fname"}, wp::create_data));
    s->own.capture("_DownloadTick", def_function(m, "_DownloadTick", {"kind"}, [s](const Call& c) {
                       auto [kind] = c.args<1>();
                       return wp::download_tick(*s, c, kind);
                   }));
    def_function(m, "GetDFCandle", bar_params, [s](const Call& c) { return wp::local_bars(*s, c, true); });
    s->own.capture("_ResetTick", def_function(m, "_ResetTick", {"path"}, [](const Call& c) {
                       auto [path] = c.args<1>();
                       return wp::reset_tick(path);
                   }));
}
