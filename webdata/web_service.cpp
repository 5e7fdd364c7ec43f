/*
 * Builds service URLs from the configured host and maps login codes and indicator names by exact
 * match, each with a fallback.
 */
#include "web_service.hpp"

#include "common/settings.hpp"

namespace qv::webdata {

std::string web_url(std::string_view path)
{
    // No slash is inserted, so path must bring its own.
    return "https://" + settings::text(settings::kWebHost, settings::kWebHostDefault) + std::string(path);
}

const char* login_result(std::string_view code) noexcept
{
    static constexpr struct {
        std::string_view code;
        const char* result;
    } table[] = {
        {"1", "1"},
        {"0", "資料庫異常"},
        {"2", "密碼錯誤"},
        {"3", "帳號錯誤"},
        {"4", "沒有該商品權限"},
        {"5", "該商品權限已到期"},
        {"6", "登入紀錄失敗，請聯絡客服人員"},
    };
    // Results are string literals, so the returned pointer never dangles.
    for (const auto& row : table)
        if (row.code == code) return row.result;
    // An empty or untrimmed code, such as "1 ", ends here.
    return "-1";
}

IndicatorFamily indicator_family(std::string_view spar) noexcept
{
    if (spar == "KD") return IndicatorFamily::Rows;
    if (spar == "MACD" || spar == "BBANDS") return IndicatorFamily::Lines;
    if (spar == "SMA" || spar == "WMA" || spar == "EMA" || spar == "RSI") return IndicatorFamily::Whole;
    // Case matters: "kd" gives None.
    return IndicatorFamily::None;
}

}  // namespace qv::webdata
