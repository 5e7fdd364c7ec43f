#include "settings.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

#include "errors.hpp"
#include "interrupt.hpp"

namespace qv::settings {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// digits[.digits][(e|E)[+-]digits], either digit run may be empty, not both:
// no sign, hex, "inf" or "nan", whatever the C library would also take.
bool decimal(std::string_view s)
{
    // One count covers both digit runs, so "5." and ".5" pass while "." fails.
    std::size_t i = 0, n = s.size(), digits = 0;
    for (; i < n && digit(s[i]); ++i) ++digits;
    if (i < n && s[i] == '.')
        for (++i; i < n && digit(s[i]); ++i) ++digits;
    if (digits == 0) return false;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        // An exponent mark needs at least one digit after it: "1e" and "1e+" are refused.
        if (i == n || !digit(s[i])) return false;
        while (i < n && digit(s[i])) ++i;
    }
    return i == n;
}

// A number's text without the blanks around it and a leading "+".
std::string_view number_text(std::string_view s)
{
    s = trimmed(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    return s;
}

}  // namespace

double seconds(const char* name, double fallback)
{
    const char* raw = std::getenv(name);
    if (raw == nullptr || *raw == '\0') return fallback;
    std::string_view s = number_text(raw);
    double value = 0;
    bool ok = decimal(s);
    if (ok) {
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
        // Past what a double holds: a very long wait; below it: no wait.
        if (ec == std::errc::result_out_of_range)
            value = std::strtod(std::string(s).c_str(), nullptr) > 1 ? kMaxWaitSeconds : 0;
        else ok = ec == std::errc() && end == s.data() + s.size();
    }
    if (!ok || !(value > 0.0))
        throw Error(ErrorKind::Value, std::string(name) + " must be a positive number of seconds, not '" + raw + "'");
    return value < kMaxWaitSeconds ? value : kMaxWaitSeconds;
}

std::uint64_t mebibytes(const char* name, std::uint64_t fallback)
{
    const char* raw = std::getenv(name);
    if (raw == nullptr || *raw == '\0') return fallback;
    std::string_view s = number_text(raw);
    std::uint64_t value = 0;
    bool ok = !s.empty();
    for (char c : s) {
        if (!digit(c)) {
            ok = false;
            break;
        }
        value = std::min(value * 10 + static_cast<std::uint64_t>(c - '0'), kMaxMebibytes);
    }
    if (!ok || value == 0)
        throw Error(ErrorKind::Value, std::string(name) + " must be a positive whole number of MiB, not '" + raw + "'");
    return value;
}

std::string text(const char* name, const std::string& fallback)
{
    const char* raw = std::getenv(name);
    if (raw == nullptr) return fallback;
    std::string_view value = trimmed(raw);
    return value.empty() ? fallback : std::string(value);
}

}  // namespace qv::settings
