// Bar builder: minute lines -> minute bars -> bars of N minutes on the stock
// and futures session grids.
//
// Times are whole minutes counted from 0001-01-01 00:00, inside the range of
// the interpreter's datetime, so grid arithmetic is integer arithmetic. Each
// step computes what the interpreter computes with float(), strptime and
// datetime arithmetic; what this form cannot decide (text float() would read
// otherwise, an error the interpreter would raise) is reported to the caller,
// which then lets the interpreter do that part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "candle/reader.hpp"

namespace qv::candle {

using Minutes = std::int64_t;
inline constexpr Minutes kMinutesPerDay = 1440;

struct CivilDate {
    int year;
    int month;
    int day;
};

// Days from 0001-01-01 (proleptic Gregorian), and back.
std::int64_t days_from_civil(int year, int month, int day) noexcept;
CivilDate civil_from_days(std::int64_t days) noexcept;

// The last whole minute a datetime holds: 9999-12-31 23:59.
Minutes last_minute() noexcept;

// float(text) for ASCII text of the plain decimal form
// [+-]digits[.digits][(e|E)[+-]digits] (either digit run may be empty, not
// both) whose value is finite and not below the normal range; false for any
// other text (whitespace, underscores, "inf", other digits...), which the
// caller hands to the interpreter.
bool parse_float(std::string_view text, double& out) noexcept;

// strptime(date + time, "%Y%m%d%H:%M") when the joined text is the plain
// form: eight ASCII digits of a valid date, then HH:MM of a valid time;
// false otherwise (the interpreter may still read it, or raise).
bool parse_minute(std::string_view date, std::string_view time, Minutes& out) noexcept;

// A minute bar: the end of its minute and its six numbers.
struct MinuteBar {
    Minutes end;
    std::uint32_t product;  // equal codes have equal numbers
    double open, high, low, close, volume, amount;
};

// A bar: the end of its period, the minute bar that opened it (its product
// code is the bar's), and its six numbers.
struct Bar {
    Minutes end;
    std::size_t first;
    double open, high, low, close, volume, amount;
};

// The time field of a minute line, as far as the closing-minute fold asks.
enum class Clock : std::uint8_t { Other, At1330, At1345, At0500 };

// What the native form of a line could not read, one bit each: the number
// fields 3 to 8 (bits 0 to 5) and the date and time (bit 6).
inline constexpr std::uint8_t kPendingTime = 1u << 6;

// The minute lines of one bar request, parsed into minute bars as they come
// (step "split" and "stamp", with the stock re-timing first when asked for).
// The text of every line is kept, so that the interpreter can take over.
// As the reader's sink it parses each file's kept lines straight from the
// file's buffer.
class MinuteLines : public LineSink {
public:
    explicit MinuteLines(bool retime) : retime_(retime) {}

    void add_line(std::string_view line);
    void add(std::span<const std::string_view> lines, bool ascii) override;

    std::size_t size() const { return starts_.size(); }
    // The line as it was added.
    std::string_view line(std::size_t i) const;
    // Its fields as the steps see them: re-timed when asked for, stripped of
    // line feeds, split at every comma. The views point into `scratch` or
    // into the kept text.
    std::vector<std::string_view> fields(std::size_t i, std::string& scratch) const;

    // A line of fewer than nine fields was added: the interpreter raises.
    bool short_line() const { return short_line_; }

    std::vector<MinuteBar> bars;
    std::vector<Clock> clocks;
    std::vector<std::uint8_t> pending;
    std::vector<std::string> products;  // by MinuteBar::product

private:
    std::uint32_t product_of(std::string_view code);

    bool retime_;
    bool short_line_ = false;
    std::string text_;
    std::vector<std::size_t> starts_;
    std::string scratch_;
};

// The futures fold: every closing minute (13:45, 05:00, or 13:30 at the last
// row or before another product code) merged into the row before it, in
// place and in order, then the merged rows removed.
void fold_closing_minutes(std::vector<MinuteBar>& bars, const std::vector<Clock>& clocks);

// The session selector of the futures grid.
enum class Selector { Both, Day, Night, Other };

// changeCandle for kind Stock, Warrant (stock grid), Future or Option
// (futures grid) with a bar length of `n` minutes, 1 <= n <= kMaxNativeLength.
// nullopt where the interpreter raises: no minute bars, a first minute at or
// before the grid's start, a selector outside the three, a grid point past
// the last datetime.
inline constexpr std::int64_t kMaxNativeLength = 10'000'000'000;
std::optional<std::vector<Bar>> group(std::span<const MinuteBar> minutes, std::int64_t n, Kind kind,
                                      Selector selector);

}  // namespace qv::candle
