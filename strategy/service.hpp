// The strategy-test service as provex_db talks to it: how a failed request
// is reported, and the readings of its replies.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/http_client.hpp"

namespace qv::strategy {

inline constexpr const char* kLoginPath = "/provex/login.php";
inline constexpr const char* kUploadPath = "/provex/Insert_db2.php";
inline constexpr const char* kTickPath = "/provex/gettick.php";
inline constexpr double kServiceTimeout = 5.0;

// A result code and the line printed with it.
struct Outcome {
    int code;
    std::string line;
};

// The request error map of login, _check and _upload: the line is `text`
// (the error's own text) where the map prints it.
Outcome request_error(const http::Failure& failure, std::string text);
// Any other failure of those three (the reply not UTF-8, not a number...).
inline constexpr int kOtherFailure = -4;
inline constexpr int kNoHost = -4;
inline constexpr int kConnectTimeout = -5;

// login's reading of the service's number.
Outcome login_outcome(bool non_negative, bool minus_three);

// _upload's reading of the stripped reply.
Outcome upload_outcome(std::string_view stripped);

// Whether the upload reply says the trades did not reach the service's table,
// so that commit keeps them for another try.
bool upload_not_stored(long code) noexcept;

inline constexpr int kUploadTries = 3;

// The thirteen keys of a queued trade, in the upload form's order.
inline constexpr const char* kTradeKeys[] = {"item",  "odate", "otime", "oprice", "bors", "number", "cdate",
                                             "ctime", "cprice", "tax",  "fee",    "pid",  "id"};

// The rows of one day's tick reply as items: the day, a comma and the row
// (for the table I020 without its first field); rows that are exactly "-2"
// are skipped. `reply` is valid UTF-8.
std::vector<std::string> tick_items(std::string_view day, std::string_view reply, bool i020);

inline constexpr int kMaxTickDays = 20;

}  // namespace qv::strategy

namespace qv::strategy::text {

inline constexpr const char* kLoginFirst = "請先登入";
inline constexpr const char* kBadDateTime = "時間格式有誤";
inline constexpr const char* kCloseBeforeOpen = "結束時間小於開始時間";
inline constexpr const char* kBadPrice = "價格錯誤";
inline constexpr const char* kBadNumber = "數量錯誤";
inline constexpr const char* kBadTaxOrFee = "稅金或手續費錯誤";
inline constexpr const char* kBadSide = "買賣錯誤";
inline constexpr const char* kUsage =
    "ex: insert_to_server_db('MXFK7','2017-11-15','09:00:00','10648','B','1','2017-11-15','09:00:45','10653', "
    "'0','100','A002_tovi')";
inline constexpr const char* kEmptyQueue = "未輸入帳務";
inline constexpr const char* kTickLoginFirst = "please login first";
inline constexpr const char* kTickRange = "日期範圍不得超過20天";
inline constexpr const char* kTickFailed = "時間格式錯誤";
inline constexpr const char* kBadContractDate = "輸入格式有誤";

}  // namespace qv::strategy::text
