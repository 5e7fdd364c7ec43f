// Calendar days and the readings of dates the strategy-test modules make, and
// futures contract codes by date: the contract of the date's month until its
// close day (the third Wednesday), the next month's from that day on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::strategy {

struct Day {
    int year;
    int month;
    int day;
};

bool is_calendar_day(const Day& d) noexcept;

// Monday 0 to Sunday 6.
int weekday(const Day& d) noexcept;

// The day of the month's third Wednesday.
int close_day(int year, int month) noexcept;

// The month letter and the year digit of the contract that `d` (a calendar
// day) belongs to; nullopt when the month after December 9999 would be needed.
std::optional<std::string> contract_suffix(const Day& d);

// Reads exactly eight ASCII digits (YYYYMMDD) naming a calendar day; nullopt
// for anything else, which the caller reads the interpreter's way.
std::optional<Day> read_compact_day(std::string_view text) noexcept;

// A day and a time of day, compared as one moment.
struct Moment {
    Day day;
    int hour, minute, second;
    long long seconds() const noexcept;
};

// Reads "YYYY-M[M]-D[D] H[H]:M[M]:S[S]" in ASCII digits as strptime reads it
// with "%Y-%m-%d %H:%M:%S": the outer nullopt for a text of another shape
// (the caller reads it the interpreter's way), the inner for one that does
// not name a moment.
std::optional<std::optional<Moment>> read_moment(std::string_view text) noexcept;

// Days from 0001-01-01 (its ordinal is 1), and back.
long ordinal(const Day& d) noexcept;
Day from_ordinal(long n) noexcept;

// YYYYMMDD as the interpreter's strftime("%Y%m%d") writes it.
std::string compact(const Day& d);

}  // namespace qv::strategy
