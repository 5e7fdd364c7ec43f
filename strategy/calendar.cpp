/*
 * Turns calendar days into day numbers and back, reads days and moments from text, and derives
 * contract codes from dates. The day number from ordinal is the base: weekday reduces it modulo 7,
 * close_day builds on weekday, and contract_suffix on close_day. The two text readers test their
 * result with is_calendar_day before handing it out, while the arithmetic functions take a valid
 * day for granted. Nothing here keeps state between calls.
 */
#include "calendar.hpp"

#include <cstdio>

namespace qv::strategy {

namespace {

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int month_days(int y, int m)
{
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month indexes the table unchecked, so `m` must be 1 to 12.
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

}  // namespace

bool is_calendar_day(const Day& d) noexcept
{
    // The month range is tested before month_days runs; with && stopping early, a month of 0 or 13
    // never reaches its table.
    return d.year >= 1 && d.year <= 9999 && d.month >= 1 && d.month <= 12 && d.day >= 1 &&
           d.day <= month_days(d.year, d.month);
}

long ordinal(const Day& d) noexcept
{
    long y = d.year - 1;
    long n = y * 365 + y / 4 - y / 100 + y / 400;
    for (int m = 1; m < d.month; ++m) n += month_days(d.year, m);
    return n + d.day;
}

Day from_ordinal(long n) noexcept
{
    Day d{1, 1, 1};
    // Whole 400-year cycles first, then years and months one by one.
    long cycles = (n - 1) / 146097;
    d.year += static_cast<int>(cycles * 400);
    n -= cycles * 146097;
    while (n > (leap(d.year) ? 366 : 365)) n -= leap(d.year) ? 366 : 365, ++d.year;
    while (n > month_days(d.year, d.month)) n -= month_days(d.year, d.month), ++d.month;
    d.day = static_cast<int>(n);
    return d;
}

// Day 1 is a Monday: (1 + 6) % 7 is 0.
int weekday(const Day& d) noexcept { return static_cast<int>((ordinal(d) + 6) % 7); }

int close_day(int year, int month) noexcept
{
    int week = (weekday({year, month, 1}) + 1) % 7;  // Sunday 0 to Saturday 6
    // A month starting on Wednesday has week 3 and gives 15, the earliest result; one starting on
    // Thursday has week 4 and gives 21, the latest.
    return week > 3 ? 3 - week + 21 + 1 : 3 - week + 14 + 1;
}

std::optional<std::string> contract_suffix(const Day& d)
{
    int year = d.year;
    int month = d.month;
    if (d.day >= close_day(d.year, d.month)) {
        if (month == 12 && year == 9999) return std::nullopt;
        // December wraps to 1 and takes the year along: 2024-12-18 is a close day, so it gives
        // "A5".
        month = month % 12 + 1;
        if (month == 1) ++year;
    }
    return std::string{static_cast<char>('A' + month - 1), static_cast<char>('0' + year % 10)};
}

std::optional<Day> read_compact_day(std::string_view text) noexcept
{
    if (text.size() != 8) return std::nullopt;
    int v[8];
    for (int i = 0; i < 8; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        v[i] = text[i] - '0';
    }
    Day d{v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3], v[4] * 10 + v[5], v[6] * 10 + v[7]};
    if (!is_calendar_day(d)) return std::nullopt;
    return d;
}

long long Moment::seconds() const noexcept
{
    // 24LL widens the product before it grows; the seconds of late years do not fit in 32 bits.
    return ((ordinal(day) * 24LL + hour) * 60 + minute) * 60 + second;
}

std::optional<std::optional<Moment>> read_moment(std::string_view text) noexcept
{
    // Fields of digits with their widths, between fixed separators.
    static constexpr char kSeparators[] = {'-', '-', ' ', ':', ':', '\0'};
    int values[6];
    std::size_t i = 0;
    for (int field = 0; field < 6; ++field) {
        std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 4) ++i;
        std::size_t width = i - start;
        if (field == 0 ? width != 4 : (width < 1 || width > 2)) return std::nullopt;
        int v = 0;
        for (std::size_t k = start; k < i; ++k) v = v * 10 + (text[k] - '0');
        values[field] = v;
        if (field < 5) {
            if (i >= text.size() || text[i] != kSeparators[field]) return std::nullopt;
            ++i;
        }
    }
    if (i != text.size()) return std::nullopt;
    Moment m{{values[0], values[1], values[2]}, values[3], values[4], values[5]};
    // The shape is right but the values name no moment, so the outer optional is filled and the
    // inner one empty. Lower bounds need no test, since digits carry no sign.
    if (!is_calendar_day(m.day) || m.hour > 23 || m.minute > 59 || m.second > 59)
        return std::optional<Moment>();
    return std::optional<Moment>(m);
}

std::string compact(const Day& d)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d%02d%02d", d.year, d.month, d.day);
    return buf;
}

}  // namespace qv::strategy
