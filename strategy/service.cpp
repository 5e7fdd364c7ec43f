/*
 * Maps failures and replies of the strategy-test service to result codes with a line to print, and
 * splits tick replies into items. request_error covers exchanges that failed, login_outcome and
 * upload_outcome those that brought a reply. upload_not_stored reads codes from both sources.
 */
#include "service.hpp"

#include <cerrno>

namespace qv::strategy {

Outcome request_error(const http::Failure& failure, std::string text)
{
    using http::Phase;
    switch (failure.phase) {
    case Phase::Resolve: return {-1, "host名錯誤"};
    case Phase::Connect:
    case Phase::Send:
        // Our own bound, or the system giving up on the connection itself.
        if (failure.timed_out || failure.os_error == ETIMEDOUT) return {kConnectTimeout, "連線逾時"};
        return {-6, std::move(text)};
    case Phase::Address:
    case Phase::Status: return {-6, std::move(text)};
    // A timeout while waiting for the reply lands here too and gives -4, not the -5 of a
    // connection timeout.
    case Phase::Wait:
    case Phase::Read:
    case Phase::Redirects: break;
    }
    return {kOtherFailure, std::move(text)};
}

Outcome login_outcome(bool non_negative, bool minus_three)
{
    if (non_negative) return {1, "登入成功"};
    if (minus_three) return {-3, "密碼錯誤"};
    return {-2, "帳號錯誤"};
}

Outcome upload_outcome(std::string_view stripped)
{
    if (stripped == "1") return {1, "上傳成功"};
    if (stripped == "100") return {100, "上傳失敗"};
    if (stripped == "101") return {101, "資料庫連線錯誤"};
    if (stripped == "102") return {102, "資料庫執行錯誤"};
    return {103, "伺服器執行錯誤"};
}

bool upload_not_stored(long code) noexcept
{
    // The negative codes come from request_error, 100 to 102 from upload_outcome. -4 is left out:
    // it can arise after the request was sent, when the trades may already be stored.
    switch (code) {
    case -1:
    case -5:
    case -6:
    case 100:
    case 101:
    case 102: return true;
    default: return false;
    }
}

std::vector<std::string> tick_items(std::string_view day, std::string_view reply, bool i020)
{
    std::vector<std::string> items;
    std::size_t start = 0;
    while (true) {
        std::size_t end = reply.find('\n', start);
        std::string_view row = reply.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // For day "2017-11-15" the row "A,1" gives "2017-11-15,A,1", or "2017-11-15,1" with i020.
        // An empty row, as after a final newline, still gives the day and its comma.
        if (row != "-2") {
            std::string item(day);
            item += ',';
            if (i020) {
                std::size_t comma = row.find(',');
                if (comma != std::string_view::npos) item.append(row.substr(comma + 1));
            } else {
                item.append(row);
            }
            items.push_back(std::move(item));
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return items;
}

}  // namespace qv::strategy
