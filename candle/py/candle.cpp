// quorvaninfo.Tessaro.candle: minute-data reader and bar builder.
//
// Each function takes the native path (candle/reader.*, candle/bars.*) while
// the call is in the common form and the names it uses are the module's own
// (native.hpp); otherwise it runs the same steps through Python objects, so
// a script sees the interpreter's semantics whatever it has rebound or passed.
#include <memory>

#include "bars.hpp"
#include "common/py/module.hpp"
#include "reader.hpp"
#include "symbols.hpp"

namespace qv::candle::py {

namespace {

void define(py::module_& m)
{
    using qv::py::import_module;
    import_module(m, "os");
    import_module(m, "sys");
    import_module(m, "datetime");
    import_module(m, "numpy", "np");
    import_module(m, "pandas", "pd");
    import_datetime_api();

    auto own = std::make_shared<Own>();
    capture_own(m, *own);
    // Each function, and the functions others call are captured as they are made.
    auto def = [&](const char* name, const std::vector<std::string>& params, auto impl) {
        return qv::py::def_function(m, name, params, [own, impl](const Call& c) { return impl(c, *own); });
    };
    own->capture("getFutureName", def("getFutureName", {"product", "data"}, get_future_name));
    own->capture("getOptionName", def("getOptionName", {"product", "data"}, get_option_name));
    def("getCandle", {"Num", "product", "kind", "DN"}, get_candle);
    own->capture("getCandle2", def("getCandle2", {"d1", "d2", "product", "kind", "DN"}, get_candle2));
    own->capture("changeCandle", def("changeCandle", {"Candle", "N", "kind", "DN"}, change_candle));
    def("getTACandle", {"SDate", "EDate", "product", "kind", "DN", "Cycle"}, get_ta_candle);
    qv::py::def_function(m, "getDFCandle", {"SDate", "EDate", "product", "kind", "DN", "Cycle"}, get_df_candle);
}

}  // namespace

}  // namespace qv::candle::py

QV_MODULE(candle, m) { qv::candle::py::define(m); }
