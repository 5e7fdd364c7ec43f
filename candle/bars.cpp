#include "bars.hpp"

#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

constexpr std::uint64_t kPow10i[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// The value of the n <= 8 ASCII digits at p (eight bytes readable), all
// eight converted at once.
inline std::uint64_t digits_value(const char* p, int n)
{
    if (n == 0) return 0;
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    // the n digits as the low digits of an eight-digit number
    std::uint64_t d = (x - 0x3030303030303030ull) << (8 * (8 - n));
    d = d * 10 + (d >> 8);
    return (((d & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
            (((d >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
           32;
}

// Where a line of at most 63 bytes, copied into a zeroed 64-byte block,
// holds commas, points, colons and bytes other than digits: one bit each.
struct LineMarks {
    std::uint64_t comma = 0, point = 0, colon = 0, other = 0;
};

inline LineMarks marks_of(const char* block)
{
    LineMarks m;
#if defined(__SSE2__)
    const __m128i comma = _mm_set1_epi8(','), point = _mm_set1_epi8('.'), colon = _mm_set1_epi8(':'),
                  below = _mm_set1_epi8('0' - 1), above = _mm_set1_epi8('9' + 1);
    for (int i = 0; i < 4; ++i) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i));
        auto bits = [&](__m128i t) {
            return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(t))) << (16 * i);
        };
        m.comma |= bits(_mm_cmpeq_epi8(v, comma));
        m.point |= bits(_mm_cmpeq_epi8(v, point));
        m.colon |= bits(_mm_cmpeq_epi8(v, colon));
        // bytes past 0x7F compare as negative: not digits
        m.other |= ~bits(_mm_and_si128(_mm_cmpgt_epi8(v, below), _mm_cmplt_epi8(v, above))) &
                   (std::uint64_t{0xFFFF} << (16 * i));
    }
#else
    for (int i = 0; i < 64; ++i) {
        std::uint64_t bit = std::uint64_t{1} << i;
        char c = block[i];
        if (c == ',') m.comma |= bit;
        if (c == '.') m.point |= bit;
        if (c == ':') m.colon |= bit;
        if (!digit(c)) m.other |= bit;
    }
#endif
    return m;
}

// Clock times of the grids, in minutes from midnight.
constexpr Minutes k0500 = 5 * 60, k0600 = 6 * 60, k0700 = 7 * 60, k0845 = 8 * 60 + 45, k0900 = 9 * 60,
                  k1330 = 13 * 60 + 30, k1345 = 13 * 60 + 45, k1400 = 14 * 60, k1500 = 15 * 60;

inline Minutes day_of(Minutes t) { return t / kMinutesPerDay * kMinutesPerDay; }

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

// ---- grouping, one minute bar at a time

BarStream::BarStream(const BarPlan& plan) : plan_(plan)
{
    failed_ = plan.n < 1 || plan.n > kMaxNativeLength;
}

void BarStream::push(const MinuteBar& m)
{
    if (failed_) return;
    if (!plan_.fold) return feed(m);
    if (has_waiting_) decide(waiting_, &m);
    waiting_ = m;
    has_waiting_ = true;
}

// A row's fate once the row after it is known (`next` null at the end).
void BarStream::decide(const MinuteBar& row, const MinuteBar* next)
{
    Clock c = row.clock;
    bool closing = rows_++ > 0 && (c == Clock::At1345 || c == Clock::At0500 ||
                                   (c == Clock::At1330 && (!next || row.product != next->product)));
    if (!closing) {
        if (has_kept_) feed(kept_);
        kept_ = row;
        has_kept_ = true;
        return;
    }
    // Into the nearest row before that stays, so that a closing minute right
    // after another one is not lost with it; max() and min() keep the first
    // value unless the second is larger (smaller), as the interpreter's do.
    // Row 0 always stays.
    MinuteBar& to = kept_;
    if (row.high > to.high) to.high = row.high;
    if (row.low < to.low) to.low = row.low;
    to.close = row.close;
    to.volume = to.volume + row.volume;
    to.amount = row.amount;
}

// The grid takes a minute bar once the one after it is known: its cuts look
// at both.
void BarStream::feed(const MinuteBar& m)
{
    if (failed_) return;
    if (has_ahead_) {
        take(ahead_, &m);
    } else {
        // The first minute bar sets the grid's start.
        Minutes date = date_ = day_of(m.end);
        if (plan_.kind == Kind::Stock || plan_.kind == Kind::Warrant) {
            start_ = date + k0900;
        } else {
            switch (plan_.selector) {
            case Session::Both:
            case Session::Day: start_ = date + k0845; break;
            case Session::Night: start_ = date + k1500; break;
            default: failed_ = true; break;  // UnboundLocalError
            }
        }
    }
    ahead_ = m;
    has_ahead_ = true;
}

// One minute bar onto the grid; `next` is null for the last one.
void BarStream::take(const MinuteBar& m, const MinuteBar* next)
{
    if (failed_) return;
    ++index_;
    Minutes t = m.end;
    if (plan_.kind == Kind::Stock || plan_.kind == Kind::Warrant) {
        // A warrant's closing minute (13:30, ending 13:31) counts at 13:30.
        if (plan_.kind == Kind::Warrant && t - day_of(t) == k1330 + 1) t -= 1;
        if (!step(m, t) || !next) return;
        Minutes day = day_of(m.end), following = day_of(next->end);
        if (day != following && end() >= day + k1330) {
            start_ = following + k0900;
            cut(day + k1330);
        }
        return;
    }
    if (plan_.kind == Kind::Option) {
        // An option's closing minutes (13:45 and 05:00) count at the close.
        Minutes clock = t - day_of(t);
        if (clock == k1345 + 1 || clock == k0500 + 1) t -= 1;
    }
    if (!step(m, t) || !next) return;
    Minutes next_t = next->end;
    Minutes next_d = day_of(next_t);
    bool same = m.product == next->product;
    Minutes date = date_ = day_of(t);
    switch (plan_.selector) {
    case Session::Both:
        if (t < date + k0600 && next_t >= date + k0600) {
            start_ = date + k0845;
            if (end() > date + k0500) cut(date + k0500);
        } else if (t < date + k1400 && next_t >= date + k1400) {
            start_ = date + k1500;
            if (same && end() > date + k1345) cut(date + k1345);
            else if (!same && end() > date + k1330) cut(date + k1330);
        }
        break;
    case Session::Day:
        if (date != next_d && same && end() >= date + k1345) {
            start_ = next_d + k0845;
            cut(date + k1345);
        } else if (date != next_d && !same && end() >= date + k1330) {
            start_ = next_d + k0845;
            cut(date + k1330);
        }
        break;
    case Session::Night:
        if (end() >= date + k0500 && end() < date + k0600) {
            start_ = next_d + k1500;
            cut(date + k0500);
        }
        break;
    case Session::Other: break;
    }
}

// One minute bar, ending at `t` (its own end, or where its closing minute counts).
bool BarStream::step(const MinuteBar& m, Minutes t)
{
    const Minutes cycle = plan_.n;
    if (t > start_) {
        // The first grid point at or after t.
        start_ += (t - start_ + cycle - 1) / cycle * cycle;
        if (start_ > last_minute()) return failed_ = true, false;  // OverflowError
        bars_.push_back({start_, static_cast<std::uint32_t>(index_ - 1), m.product, m.open, m.high, m.low, m.close,
                         m.volume, m.amount});
        return true;
    }
    if (bars_.empty()) return failed_ = true, false;  // IndexError: no bar to join
    Bar& b = bars_.back();
    if (m.high > b.high) b.high = m.high;
    if (m.low < b.low) b.low = m.low;
    b.close = m.close;
    b.volume = b.volume + m.volume;
    b.amount = m.amount;
    return true;
}

// A cut never moves a bar's end to or before the end of the bar before it.
void BarStream::cut(Minutes end)
{
    if (bars_.size() < 2 || end > bars_[bars_.size() - 2].end) bars_.back().end = end;
}

std::optional<PlainArray<Bar>> BarStream::finish()
{
    if (plan_.fold && !failed_) {
        if (has_waiting_) decide(waiting_, nullptr);
        has_waiting_ = false;
        if (has_kept_) feed(kept_);
        has_kept_ = false;
    }
    if (failed_ || !has_ahead_) return std::nullopt;
    const MinuteBar& last = ahead_;
    take(last, nullptr);
    if (failed_) return std::nullopt;
    Minutes e = end();
    if (plan_.kind == Kind::Stock || plan_.kind == Kind::Warrant) {
        Minutes day = day_of(last.end);
        if (e >= day + k1330) cut(day + k1330);
    } else {
        // The final cut, on the date of the minute bar before the last.
        Minutes date = date_;
        if (date + k1330 < e && e < date + k1345) cut(date + k1330);
        else if (date + k1345 < e && e < date + k1500) cut(date + k1345);
        else if (date + k0500 < e && e < date + k0700) cut(date + k0500);
    }
    bars_.shrink_to_fit();
    return std::move(bars_);
}

std::optional<PlainArray<Bar>> group(std::span<const MinuteBar> minutes, std::int64_t n, Kind kind,
                                      Session selector)
{
    BarStream stream({n, kind, selector, false});
    for (const MinuteBar& m : minutes) stream.push(m);
    return stream.finish();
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
    if (last_product_ != UINT32_MAX && products[last_product_] == code) return last_product_;
    std::uint32_t k = 0;
    while (k < products.size() && products[k] != code) ++k;
    if (k == products.size()) products.emplace_back(code);
    return last_product_ = k;
}

void MinuteLines::add_line(std::string_view raw)
{
    // After a short line the interpreter raises whatever follows, so neither
    // it nor the rest is kept (a short line holds no product code to refer to).
    if (short_line_) return;
    MinuteBar bar{};
    if (!add_common(strip(raw, '\n'), bar)) {
        bar = MinuteBar{};
        add_general(raw, bar);
        if (short_line_) return;
    }
    ++count_;
    if (stream_ && !bar.pending && bars.empty()) return stream_->push(bar);
    if (bar.pending) pending_.emplace_back(bars.size(), std::string(raw));
    bars.push_back(bar);
}

// The common form of a minute line, "YYYYMMDD,HH:MM,code,n,n,n,n,n,n" with
// plain decimal numbers (digits, at most one point): read in one pass, the
// date read once per run of lines of one date. A number of another form goes
// to parse_float(); false for a line of any other shape, which the general
// reading below takes.
bool MinuteLines::add_common(std::string_view s, MinuteBar& bar)
{
    if (s.size() < 16 || s.size() > 63) return false;
    alignas(16) char block[80] = {};
    std::memcpy(block, s.data(), s.size());
    const LineMarks m = marks_of(block);
    const int size = static_cast<int>(s.size());

    // "YYYYMMDD,HH:MM," and six more commas: nine fields
    constexpr std::uint64_t kStamp = 0x7FFF, kStampCommas = 1u << 8 | 1u << 14, kColon = 1u << 11;
    if ((m.comma & kStamp) != kStampCommas || (m.other & kStamp) != (kStampCommas | kColon)) return false;
    // with the re-timing, the time field's "13:30" must be the only one
    if (retime_ && m.colon != kColon) return false;
    std::uint64_t word;
    std::memcpy(&word, block, 8);
    if (word != date_word_ || date_minutes_ < 0) {
        Minutes day;
        if (!parse_minute(std::string_view(block, 8), "00:00", day)) return false;
        date_word_ = word;
        date_minutes_ = day;
    }
    int hour = two(block + 9), minute = two(block + 12);
    if (hour > 23 || minute > 59) return false;
    bool at1330 = hour == 13 && minute == 30;
    if (retime_ && at1330) {
        minute = 29;
        at1330 = false;
    }
    Minutes t = date_minutes_ + hour * 60 + minute;
    if (t == last_minute()) return false;

    // field starts: after each comma past the stamp
    std::uint64_t commas = m.comma & ~kStamp;
    int cut[7];
    for (int k = 0; k < 6; ++k) {
        if (!commas) return false;
        cut[k] = __builtin_ctzll(commas);
        commas &= commas - 1;
    }
    if (commas) return false;  // more than nine fields
    cut[6] = size;
    std::string_view product(block + 15, static_cast<std::size_t>(cut[0] - 15));
    double* values[] = {&bar.open, &bar.high, &bar.low, &bar.close, &bar.volume, &bar.amount};
    for (int k = 0; k < 6; ++k) {
        const int a = cut[k] + 1, b = cut[k + 1];
        // digits, then at most one point and digits (bit 63 is always set)
        const int whole = __builtin_ctzll(m.other >> a);
        int fraction = 0;
        bool plain = whole <= 8 && a + whole == b;
        if (!plain && whole <= 7 && (m.point >> (a + whole) & 1)) {
            fraction = __builtin_ctzll(m.other >> (a + whole + 1));
            plain = fraction <= 7 && a + whole + 1 + fraction == b;
        }
        if (plain && whole + fraction > 0) {
            // exact operands: what parse_float computes for this text
            std::uint64_t mantissa = digits_value(block + a, whole) * kPow10i[fraction] +
                                     digits_value(block + a + whole + 1, fraction);
            double v = static_cast<double>(mantissa);
            *values[k] = mantissa == 0 ? 0.0 : fraction ? v / kPow10[fraction] : v;
        } else if (!parse_float(std::string_view(block + a, static_cast<std::size_t>(b - a)), *values[k])) {
            bar.pending |= static_cast<std::uint8_t>(1u << k);
        }
    }
    bar.end = t + 1;
    bar.product = product_of(product);
    if (hour == 13 && minute == 45) bar.clock = Clock::At1345;
    else if (hour == 5 && minute == 0) bar.clock = Clock::At0500;
    else if (at1330) bar.clock = Clock::At1330;
    return true;
}

void MinuteLines::add_general(std::string_view raw, MinuteBar& bar)
{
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
    if (!parse_minute(f[0], f[1], bar.end) || bar.end == last_minute()) bar.pending |= kPendingTime;
    else bar.end += 1;
    double* values[] = {&bar.open, &bar.high, &bar.low, &bar.close, &bar.volume, &bar.amount};
    for (int k = 0; k < 6; ++k)
        if (!parse_float(f[3 + k], *values[k])) bar.pending |= static_cast<std::uint8_t>(1u << k);
    bar.product = product_of(f[2]);
    if (f[1] == "13:45") bar.clock = Clock::At1345;
    else if (f[1] == "05:00") bar.clock = Clock::At0500;
    else if (f[1] == "13:30") bar.clock = Clock::At1330;
}

}  // namespace qv::candle
