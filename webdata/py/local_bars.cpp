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

// Runs f() under a guard that catches Exception only (true, the exception
// in `error` when asked); anything else passes on.
template <class F>
bool fails_with_exception(F&& f, py::object* error = nullptr)
{
    try {
        f();
        return false;
    } catch (...) {
        py::object caught = qv::py::catch_exception();
        if (error) *error = std::move(caught);
        return true;
    }
}

}  // namespace

py::object local_bars(const Tsr& t, const Call& c, bool frame)
{
    // sdate, edate, product, kind, dn, cycle
    auto failed = [frame]() -> py::object { return frame ? py::object(py::none()) : py::object(py::list()); };
    if (fails_with_exception([&] {
            py::object strptime = qv::py::lookup(c, "datetime").attr("strptime");
            strptime(c[0], "%Y%m%d");
            strptime(c[1], "%Y%m%d");
        })) {
        say(kBadDate);
        return failed();
    }
    say(kGenerating);
    py::object result;
    if (fails_with_exception([&] {
            py::object lower = py::reinterpret_borrow<py::object>(c[3]).attr("lower")();
            PyObject* arg = lower.ptr();
            result = late_call(c, *t.session, "_DownloadTick", [&] { return download_tick(t, Call{c.globals, &arg, 1}); },
                               lower);
        })) {
        say(kServerTrouble);
        return failed();
    }
    if (qv::py::compare(result, py::int_(0), Py_EQ)) {
        say(kNoSession);
        return failed();
    }
    py::tuple args = py::make_tuple(c[0], c[1], c[2], c[3], c[4], c[5]);
    if (!frame) {
        say(kDone);
        return qv::py::lookup(c, "candle").attr("getTACandle")(*args);
    }
    py::object bars = py::none();
    py::object error;
    if (fails_with_exception([&] { bars = qv::py::lookup(c, "candle").attr("getDFCandle")(*args); }, &error)) {
        qv::py::print_line(error);
        bars = py::none();
    }
    say(kDone);
    return bars;
}

}  // namespace qv::webdata::py
