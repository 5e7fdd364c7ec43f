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
#include <cstdlib>
#include <new>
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

// The time field of a minute line, as far as the closing-minute fold asks.
enum class Clock : std::uint8_t { Other, At1330, At1345, At0500 };

// What the native path could not read of a line, one bit each: the number
// fields 3 to 8 (bits 0 to 5) and the date and time (bit 6).
inline constexpr std::uint8_t kPendingTime = 1u << 6;

// A minute bar: the end of its minute and its six numbers.
struct MinuteBar {
    Minutes end;
    double open, high, low, close, volume, amount;
    std::uint32_t product;  // equal codes have equal numbers
    Clock clock = Clock::Other;
    std::uint8_t pending = 0;
};

// A bar: the end of its period, the minute bar that opened it (its position
// among the minute bars grouped, and its product code, the bar's), and its
// six numbers.
// Positions past 32 bits (beyond any list of rows a process can hold) are
// cut to them; only changeCandle over a list of rows reads `first`.
struct Bar {
    Minutes end;
    std::uint32_t first;
    std::uint32_t product;
    double open, high, low, close, volume, amount;
};

// A growing array of plain values that moves its pages instead of copying
// them when it grows (realloc), so that a year of minute bars costs no
// second copy.
template <class T>
class PlainArray {
public:
    PlainArray() = default;
    PlainArray(const PlainArray&) = delete;
    PlainArray& operator=(const PlainArray&) = delete;
    PlainArray(PlainArray&& o) noexcept : data_(o.data_), size_(o.size_), capacity_(o.capacity_)
    {
        o.data_ = nullptr;
        o.size_ = o.capacity_ = 0;
    }
    PlainArray& operator=(PlainArray&& o) noexcept
    {
        if (this != &o) {
            std::free(data_);
            data_ = o.data_;
            size_ = o.size_;
            capacity_ = o.capacity_;
            o.data_ = nullptr;
            o.size_ = o.capacity_ = 0;
        }
        return *this;
    }
    ~PlainArray() { std::free(data_); }

    void push_back(const T& x)
    {
        if (size_ == capacity_) grow();
        data_[size_++] = x;
    }
    T& back() { return data_[size_ - 1]; }
    const T& back() const { return data_[size_ - 1]; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void truncate(std::size_t n) { size_ = n < size_ ? n : size_; }
    // Gives back the room past the last value.
    void shrink_to_fit()
    {
        if (size_ == capacity_ || size_ == 0) return;
        if (void* p = std::realloc(data_, size_ * sizeof(T))) {
            data_ = static_cast<T*>(p);
            capacity_ = size_;
        }
    }
    void clear()
    {
        std::free(data_);
        data_ = nullptr;
        size_ = capacity_ = 0;
    }
    std::span<T> span() { return {data_, size_}; }
    std::span<const T> span() const { return {data_, size_}; }

private:
    void grow()
    {
        std::size_t capacity = capacity_ ? capacity_ * 2 : 1024;
        void* p = std::realloc(data_, capacity * sizeof(T));
        if (!p) throw std::bad_alloc();
        data_ = static_cast<T*>(p);
        capacity_ = capacity;
    }

    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// What a bar request groups: `n` minutes, 1 <= n <= kMaxNativeLength, on the
// grid of `kind` (stock grid for Stock and Warrant, futures grid for Future
// and Option), the closing minutes folded first when `fold`.
inline constexpr std::int64_t kMaxNativeLength = 10'000'000'000;
struct BarPlan {
    std::int64_t n;
    Kind kind;
    Session selector;
    bool fold;
};

// changeCandle (with the getTACandle fold before it when asked for), fed one
// minute bar at a time, so that only the bars are held: each step looks one
// minute bar ahead, and that one is all it keeps of the minutes.
//
// The fold: every closing minute (13:45, 05:00, or 13:30 at the last row or
// before another product code) merged into the nearest row before it that
// is not itself merged, in order. finish() gives nullopt where the
// interpreter raises: no minute bars, a first minute at or before the grid's
// start, a selector outside the three, a grid point past the last datetime.
class BarStream {
public:
    explicit BarStream(const BarPlan& plan);
    void push(const MinuteBar& m);
    std::optional<PlainArray<Bar>> finish();

private:
    void decide(const MinuteBar& row, const MinuteBar* next);
    void feed(const MinuteBar& m);
    void take(const MinuteBar& m, const MinuteBar* next);
    bool step(const MinuteBar& m, Minutes t);
    Minutes end() const { return bars_.back().end; }
    void cut(Minutes end);

    BarPlan plan_;
    bool failed_ = false;
    // the fold's rows: the one whose fate waits for the next, and the last that stays
    MinuteBar waiting_{};
    bool has_waiting_ = false;
    MinuteBar kept_{};
    bool has_kept_ = false;
    std::size_t rows_ = 0;
    // the grid's: the minute bar that waits for its successor
    MinuteBar ahead_{};
    bool has_ahead_ = false;
    std::size_t index_ = 0;  // minute bars on the grid
    Minutes start_ = 0;
    Minutes date_ = 0;
    PlainArray<Bar> bars_;
};

// changeCandle over a list of minute bars.
std::optional<PlainArray<Bar>> group(std::span<const MinuteBar> minutes, std::int64_t n, Kind kind,
                                      Session selector);

// The minute lines of one bar request, parsed into minute bars as they come
// (steps "split" and "stamp", with the stock re-timing first when asked
// for). As the reader's sink it parses each file's kept lines straight from
// the file's buffer; only the text of the lines with pending fields is kept.
// With a stream, minute bars go straight into it until the first line with
// pending fields; from there on they are held in `bars`.
class MinuteLines : public LineSink {
public:
    explicit MinuteLines(bool retime, BarStream* stream = nullptr) : retime_(retime), stream_(stream) {}

    void add_line(std::string_view line);
    void add(std::span<const std::string_view> lines, bool ascii) override;

    // Minute bars parsed, streamed or held.
    std::size_t size() const { return count_; }
    // A line of fewer than nine fields was added: the interpreter raises,
    // and neither it nor any later line is kept.
    bool short_line() const { return short_line_; }
    BarStream* stream() const { return stream_; }

    // The lines with pending fields: their index in `bars` and text.
    const std::vector<std::pair<std::size_t, std::string>>& pending_lines() const { return pending_; }
    // A line's fields as the steps see them: re-timed when asked for,
    // stripped of line feeds, split at every comma. The views point into
    // `scratch` or into `line`.
    std::vector<std::string_view> fields(std::string_view line, std::string& scratch) const;

    PlainArray<MinuteBar> bars;         // the minute bars not streamed
    std::vector<std::string> products;  // by MinuteBar::product

private:
    bool add_common(std::string_view s, MinuteBar& bar);
    void add_general(std::string_view raw, MinuteBar& bar);
    std::uint32_t product_of(std::string_view code);

    bool retime_;
    BarStream* stream_;
    bool short_line_ = false;
    std::size_t count_ = 0;
    std::uint32_t last_product_ = UINT32_MAX;
    std::uint64_t date_word_ = 0;  // the last date field seen, and its first minute
    Minutes date_minutes_ = -1;
    std::vector<std::pair<std::size_t, std::string>> pending_;
    std::string scratch_;
};

}  // namespace qv::candle
