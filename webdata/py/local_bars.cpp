#include "common/py/exceptions.hpp"
#include "common/py/operations.hpp"
#include "common/py/str.hpp"
#include "tsr.hpp"
#include "webdata/web_service.hpp"

namespace qv::webdata::py {

namespace {

constexpr const char* kBadDate = "時間格式錯誤";
constexpr const char* kGenerating = "generating data...";
constexpr const char* kServerTrouble = "伺服器異常，請稍後再執行";
constexpr const char* kDone = "done";

}  // namespace

py::object local_bars(const Session& s, const Call& c, bool frame)
{
    auto [sdate, edate, product, kind, dn, cycle] = c.args<6>();
    using qv::py::attempt;
    using qv::py::print_line;
    auto failed = [frame]() -> py::object { return frame ? py::object(py::none()) : py::object(py::list()); };
    if (attempt([&] {
            py::object strptime = qv::py::lookup(c, "datetime").attr("strptime");
            strptime(sdate, "%Y%m%d");
            strptime(edate, "%Y%m%d");
        })) {
        print_line(kBadDate);
        return failed();
    }
    print_line(kGenerating);
    py::object result;
    if (attempt([&] {
            // The kind is lower-cased for the download alone.
            py::object lower = py::reinterpret_borrow<py::object>(kind).attr("lower")();
            result = late_call(c, s, "_DownloadTick", [&] { return download_tick(s, c, lower); }, lower);
        })) {
        print_line(kServerTrouble);
        return failed();
    }
    if (qv::py::compare(result, py::int_(0), Py_EQ)) {
        print_line(kNoSession);
        return failed();
    }
    py::tuple args = py::make_tuple(sdate, edate, product, kind, dn, cycle);
    if (!frame) {
        print_line(kDone);
        return qv::py::lookup(c, "candle").attr("getTACandle")(*args);
    }
    py::object bars = py::none();
    if (auto error = attempt([&] { bars = qv::py::lookup(c, "candle").attr("getDFCandle")(*args); })) {
        print_line(*error);
        bars = py::none();
    }
    print_line(kDone);
    return bars;
}

}  // namespace qv::webdata::py
