// quorvaninfo.Tessaro.candle: minute-data reader and bar builder.
#include "common/py/errors.hpp"
#include "common/py/function.hpp"
#include "common/py/module.hpp"

namespace py = pybind11;
using qv::py::Call;
using qv::py::lookup;

namespace {

[[noreturn]] py::object not_yet(const Call&)
{
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

// getDFCandle: the bar dict of getTACandle as a frame indexed by time.
py::object get_df_candle(const Call& c)
{
    py::object candle = lookup(c, "getTACandle")(c[0], c[1], c[2], c[3], c[4], c[5]);
    py::object frame = lookup(c, "pd").attr("DataFrame")(candle);
    frame.attr("set_index")("time", py::arg("inplace") = true);
    return frame;
}

}  // namespace

QV_MODULE(candle, m)
{
    using qv::py::def_function;
    using qv::py::import_module;
    import_module(m, "os");
    import_module(m, "sys");
    import_module(m, "datetime");
    import_module(m, "numpy", "np");
    import_module(m, "pandas", "pd");

    def_function(m, "getFutureName", {"product", "data"}, not_yet);
    def_function(m, "getOptionName", {"product", "data"}, not_yet);
    def_function(m, "getCandle", {"Num", "product", "kind", "DN"}, not_yet);
    def_function(m, "getCandle2", {"d1", "d2", "product", "kind", "DN"}, not_yet);
    def_function(m, "changeCandle", {"Candle", "N", "kind", "DN"}, not_yet);
    def_function(m, "getTACandle", {"SDate", "EDate", "product", "kind", "DN", "Cycle"}, not_yet);
    def_function(m, "getDFCandle", {"SDate", "EDate", "product", "kind", "DN", "Cycle"}, get_df_candle);
}
