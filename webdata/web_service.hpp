// The maker's web service as the web data client uses it: paths, the login
// form's fixed fields and what the login's reply code means.
#pragma once

#include <string>
#include <string_view>

namespace qv::webdata {

inline constexpr const char* kCandleLoginPath = "/assets/api/zedra/tsr_candle_login.php";
inline constexpr const char* kSnapshotLoginPath = "/assets/api/zedra/tsr_login.php";
inline constexpr const char* kCandleDayPath = "/assets/download/getCandle.php";
inline constexpr const char* kCandleMinutePath = "/assets/download/getCandlem.php";
inline constexpr const char* kIndicatorDayPath = "/assets/download/getIndicator.php";
inline constexpr const char* kIndicatorMinutePath = "/assets/download/getIndicatorm.php";
inline constexpr const char* kServerBarsPath = "/assets/download/getSomeCandle.php";
inline constexpr const char* kTickArchivePath = "/assets/api/zedra/getdata.php";
inline constexpr const char* kSnapshotPath = "/assets/api/zedra/marketinfo/marketsnapshot.php";

inline constexpr const char* kLoginApp = "Tessaro";
inline constexpr const char* kLoginIp = " ";

inline constexpr const char* kNoSession = "請先登入或開啟Tessaro";

// "https://" + the web service's host (QUORVANINFO_WEB_HOST) + path.
std::string web_url(std::string_view path);

// Login's result for the first comma field of its stripped reply.
const char* login_result(std::string_view code) noexcept;

// How GetIndicator splits a reply, by the exact name of the indicator.
enum class IndicatorFamily { Rows, Lines, Whole, None };
IndicatorFamily indicator_family(std::string_view spar) noexcept;

}  // namespace qv::webdata
