#include "bars.hpp"

#include <charconv>
#include <cstring>

namespace qv::candle {

namespace {

inline bool digit(char c) { return c >= '0' && c <= '9'; }

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m)
{
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

int two(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

// Clock times of the grids, in minutes from midnight.
constexpr Minutes k0500 = 5 * 60, k0600 = 6 * 60, k0700 = 7 * 60, k0845 = 8 * 60 + 45, k0900 = 9 * 60,
                  k1330 = 13 * 60 + 30, k1345 = 13 * 60 + 45, k1400 = 14 * 60, k1500 = 15 * 60;

inline Minutes day_of(Minutes t) { return t / kMinutesPerDay * kMinutesPerDay; }

// A bar list being filled: the bar step and the cuts.
class Grid {
public:
    Grid(std::span<const MinuteBar> minutes, std::int64_t n, Minutes start)
        : minutes_(minutes), cycle_(n), start_(start)
    {
        bars_.reserve(minutes.size() / static_cast<std::size_t>(n < 64 ? n : 64) + 16);
    }

    // One minute bar, ending at `t` (its own end, or where its closing minute counts).
    bool step(std::size_t i, Minutes t)
    {
        const MinuteBar& m = minutes_[i];
        if (t > start_) {
            // The first grid point at or after t.
            start_ += (t - start_ + cycle_ - 1) / cycle_ * cycle_;
            if (start_ > last_minute()) return false;  // OverflowError
            bars_.push_back({start_, i, m.open, m.high, m.low, m.close, m.volume, m.amount});
            return true;
        }
        if (bars_.empty()) return false;  // IndexError: no bar to join
        Bar& b = bars_.back();
        if (m.high > b.high) b.high = m.high;
        if (m.low < b.low) b.low = m.low;
        b.close = m.close;
        b.volume = b.volume + m.volume;
        b.amount = m.amount;
        return true;
    }

    Minutes end() const { return bars_.back().end; }

    // A cut never moves a bar's end to or before the end of the bar before it.
    void cut(Minutes end)
    {
        if (bars_.size() < 2 || end > bars_[bars_.size() - 2].end) bars_.back().end = end;
    }

    void restart(Minutes start) { start_ = start; }

    std::vector<Bar> take() { return std::move(bars_); }

private:
    std::span<const MinuteBar> minutes_;
    Minutes cycle_;
    Minutes start_;
    std::vector<Bar> bars_;
};

std::optional<std::vector<Bar>> stock_grid(std::span<const MinuteBar> m, std::int64_t n, bool warrant)
{
    Grid g(m, n, day_of(m[0].end) + k0900);
    for (std::size_t i = 0; i < m.size(); ++i) {
        Minutes t = m[i].end;
        // A warrant's closing minute (13:30, ending 13:31) counts at 13:30.
        if (warrant && t - day_of(t) == k1330 + 1) t -= 1;
        if (!g.step(i, t)) return std::nullopt;
        if (i + 1 == m.size()) break;
        Minutes day = day_of(m[i].end), next = day_of(m[i + 1].end);
        if (day != next && g.end() >= day + k1330) {
            g.restart(next + k0900);
            g.cut(day + k1330);
        }
    }
    Minutes last = day_of(m.back().end);
    if (g.end() >= last + k1330) g.cut(last + k1330);
    return g.take();
}

std::optional<std::vector<Bar>> futures_grid(std::span<const MinuteBar> m, std::int64_t n, bool option,
                                             Session selector)
{
    Minutes date = day_of(m[0].end);
    Minutes start;
    switch (selector) {
    case Session::Both:
    case Session::Day: start = date + k0845; break;
    case Session::Night: start = date + k1500; break;
    default: return std::nullopt;  // UnboundLocalError
    }
    Grid g(m, n, start);
    for (std::size_t i = 0; i < m.size(); ++i) {
        Minutes t = m[i].end;
        if (option) {
            // An option's closing minutes (13:45 and 05:00) count at the close.
            Minutes clock = t - day_of(t);
            if (clock == k1345 + 1 || clock == k0500 + 1) t -= 1;
        }
        if (!g.step(i, t)) return std::nullopt;
        if (i + 1 == m.size()) break;
        Minutes next_t = m[i + 1].end;
        Minutes next_d = day_of(next_t);
        bool same = m[i].product == m[i + 1].product;
        date = day_of(t);
        switch (selector) {
        case Session::Both:
            if (t < date + k0600 && next_t >= date + k0600) {
                g.restart(date + k0845);
                if (g.end() > date + k0500) g.cut(date + k0500);
            } else if (t < date + k1400 && next_t >= date + k1400) {
                g.restart(date + k1500);
                if (same && g.end() > date + k1345) g.cut(date + k1345);
                else if (!same && g.end() > date + k1330) g.cut(date + k1330);
            }
            break;
        case Session::Day:
            if (date != next_d && same && g.end() >= date + k1345) {
                g.restart(next_d + k0845);
                g.cut(date + k1345);
            } else if (date != next_d && !same && g.end() >= date + k1330) {
                g.restart(next_d + k0845);
                g.cut(date + k1330);
            }
            break;
        case Session::Night:
            if (g.end() >= date + k0500 && g.end() < date + k0600) {
                g.restart(next_d + k1500);
                g.cut(date + k0500);
            }
            break;
        case Session::Other: break;
        }
    }
    // The final cut, on the date of the minute bar before the last.
    Minutes end = g.end();
    if (date + k1330 < end && end < date + k1345) g.cut(date + k1330);
    else if (date + k1345 < end && end < date + k1500) g.cut(date + k1345);
    else if (date + k0500 < end && end < date + k0700) g.cut(date + k0500);
    return g.take();
}

}  // namespace

std::int64_t days_from_civil(int y, int m, int d) noexcept
{
    // Howard Hinnant's days_from_civil, moved to 0001-01-01.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468 + 719162;
}

CivilDate civil_from_days(std::int64_t days) noexcept
{
    std::int64_t z = days - 719162 + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const int y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400) + (m <= 2);
    return {y, m, d};
}

Minutes last_minute() noexcept
{
    static const Minutes last = days_from_civil(9999, 12, 31) * kMinutesPerDay + kMinutesPerDay - 1;
    return last;
}

bool parse_float(std::string_view s, double& out) noexcept
{
    const char* p = s.data();
    const char* end = p + s.size();
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    const char* number = p;
    std::uint64_t mantissa = 0;
    int significant = 0, exponent = 0;
    bool any = false, exact = true;
    for (; p < end && digit(*p); ++p) {
        any = true;
        if (mantissa == 0 && *p == '0') continue;
        if (significant < 19) {
            mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
            ++significant;
        } else {
            exact = false;
        }
    }
    if (p < end && *p == '.') {
        for (++p; p < end && digit(*p); ++p) {
            any = true;
            if (mantissa == 0 && *p == '0') {
                --exponent;
                continue;
            }
            if (significant < 19) {
                mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
                ++significant;
                --exponent;
            } else {
                exact = false;
            }
        }
    }
    if (!any) return false;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool minus = false;
        if (p < end && (*p == '+' || *p == '-')) minus = *p++ == '-';
        if (p == end || !digit(*p)) return false;
        int e = 0;
        for (; p < end && digit(*p); ++p)
            if (e < 100000) e = e * 10 + (*p - '0');
        exponent += minus ? -e : e;
    }
    if (p != end) return false;
    double value;
    if (mantissa == 0) {
        value = 0.0;
    } else if (exact && mantissa < (std::uint64_t{1} << 53) && exponent >= -22 && exponent <= 22) {
        // Both operands exact: one correctly rounded operation.
        double m = static_cast<double>(mantissa);
        value = exponent < 0 ? m / kPow10[-exponent] : m * kPow10[exponent];
    } else {
        auto [ptr, ec] = std::from_chars(number, end, value);
        if (ec != std::errc() || ptr != end) return false;  // out of range: the interpreter's inf or 0
        if (value != 0 && (value < 2.2250738585072014e-308 && value > -2.2250738585072014e-308)) return false;
    }
    out = negative ? -value : value;
    return true;
}

bool parse_minute(std::string_view date, std::string_view time, Minutes& out) noexcept
{
    if (date.size() + time.size() != 13) return false;
    char t[13];
    std::memcpy(t, date.data(), date.size());
    std::memcpy(t + date.size(), time.data(), time.size());
    for (int i = 0; i < 13; ++i)
        if (i == 10 ? t[i] != ':' : !digit(t[i])) return false;
    int year = two(t) * 100 + two(t + 2), month = two(t + 4), day = two(t + 6), hour = two(t + 8),
        minute = two(t + 11);
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
        minute > 59)
        return false;
    out = days_from_civil(year, month, day) * kMinutesPerDay + hour * 60 + minute;
    return true;
}

// ---- minute lines

void MinuteLines::add(std::span<const std::string_view> lines, bool)
{
    for (std::string_view line : lines) add_line(line);
}

namespace {

// line.replace("13:30", "13:29") into `scratch`, or the line itself.
std::string_view retimed(std::string_view line, std::string& scratch)
{
    std::size_t at = line.find("13:30");
    if (at == std::string_view::npos) return line;
    scratch.assign(line);
    for (; at != std::string::npos; at = scratch.find("13:30", at + 5)) scratch.replace(at, 5, "13:29");
    return scratch;
}

}  // namespace

std::vector<std::string_view> MinuteLines::fields(std::string_view line, std::string& scratch) const
{
    std::string_view s = strip(retime_ ? retimed(line, scratch) : line, '\n');
    std::vector<std::string_view> out;
    for (;;) {
        std::size_t comma = s.find(',');
        out.push_back(s.substr(0, comma));
        if (comma == std::string_view::npos) return out;
        s.remove_prefix(comma + 1);
    }
}

std::uint32_t MinuteLines::product_of(std::string_view code)
{
    // A request holds a handful of codes, and runs of one code.
    if (!bars.empty() && products[bars.back().product] == code) return bars.back().product;
    for (std::size_t k = 0; k < products.size(); ++k)
        if (products[k] == code) return static_cast<std::uint32_t>(k);
    products.emplace_back(code);
    return static_cast<std::uint32_t>(products.size() - 1);
}

void MinuteLines::add_line(std::string_view raw)
{
    // After a short line the interpreter raises whatever follows, so the
    // rest is not parsed (a short line holds no product code to refer to).
    if (short_line_) return;
    std::string_view s = strip(retime_ ? retimed(raw, scratch_) : raw, '\n');

    // The first nine fields; the fields are short, so a plain loop beats memchr.
    std::string_view f[9];
    std::size_t count = 0;
    const char* p = s.data();
    const char* end = p + s.size();
    const char* from = p;
    for (; p < end && count < 8; ++p) {
        if (*p == ',') {
            f[count++] = std::string_view(from, static_cast<std::size_t>(p - from));
            from = p + 1;
        }
    }
    const char* stop =
        count == 8 ? static_cast<const char*>(std::memchr(from, ',', static_cast<std::size_t>(end - from))) : nullptr;
    f[count++] = std::string_view(from, static_cast<std::size_t>((stop ? stop : end) - from));

    if (count < 9) {
        short_line_ = true;
        return;
    }
    MinuteBar bar{};
    if (!parse_minute(f[0], f[1], bar.end) || bar.end == last_minute()) bar.pending |= kPendingTime;
    else bar.end += 1;
    double* values[] = {&bar.open, &bar.high, &bar.low, &bar.close, &bar.volume, &bar.amount};
    for (int k = 0; k < 6; ++k)
        if (!parse_float(f[3 + k], *values[k])) bar.pending |= static_cast<std::uint8_t>(1u << k);
    bar.product = product_of(f[2]);
    if (f[1] == "13:45") bar.clock = Clock::At1345;
    else if (f[1] == "05:00") bar.clock = Clock::At0500;
    else if (f[1] == "13:30") bar.clock = Clock::At1330;
    if (bar.pending) pending_.emplace_back(bars.size(), std::string(raw));
    bars.push_back(bar);
}

void fold_closing_minutes(PlainArray<MinuteBar>& bars)
{
    const std::size_t n = bars.size();
    std::vector<bool> merged(n, false);
    bool any = false;
    for (std::size_t i = 1; i < n; ++i) {
        Clock c = bars[i].clock;
        bool closing = c == Clock::At1345 || c == Clock::At0500 ||
                       (c == Clock::At1330 && (i == n - 1 || bars[i].product != bars[i + 1].product));
        if (!closing) continue;
        // Into the nearest row before that stays, so that a closing minute
        // right after another one is not lost with it; max() and min() keep
        // the first value unless the second is larger (smaller), as the
        // interpreter's do. Row 0 always stays.
        std::size_t j = i - 1;
        while (merged[j]) --j;
        MinuteBar& to = bars[j];
        const MinuteBar& from = bars[i];
        if (from.high > to.high) to.high = from.high;
        if (from.low < to.low) to.low = from.low;
        to.close = from.close;
        to.volume = to.volume + from.volume;
        to.amount = from.amount;
        merged[i] = true;
        any = true;
    }
    if (!any) return;
    std::size_t w = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (!merged[i]) bars[w++] = bars[i];
    bars.truncate(w);
}

std::optional<std::vector<Bar>> group(std::span<const MinuteBar> minutes, std::int64_t n, Kind kind,
                                      Session selector)
{
    if (minutes.empty() || n < 1 || n > kMaxNativeLength) return std::nullopt;
    switch (kind) {
    case Kind::Stock: return stock_grid(minutes, n, false);
    case Kind::Warrant: return stock_grid(minutes, n, true);
    case Kind::Future: return futures_grid(minutes, n, false, selector);
    case Kind::Option: return futures_grid(minutes, n, true, selector);
    }
    return std::nullopt;
}

}  // namespace qv::candle
