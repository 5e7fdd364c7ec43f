// Command requests to the terminal (TSRCommand) and the practice program
// (RavelinCommand): how each request text is built and how the reply lines
// are picked. Plain UTF-8 text in and out; the channel itself is
// common/terminal_channel.
#pragma once

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qv::bridge {

// Brokers whose orders get the stock defaults, in the order they are tested.
inline constexpr std::array<std::string_view, 5> kStockBrokers = {"Simulator_Stock", "Capital", "Masterlink_Stock",
                                                                  "Yuanta", "Kgi"};

// Test_Order's answer to a pair of order type and time in force it refuses.
inline constexpr std::string_view kPairRefused = "LMT for ROD, MKT for IOC/FOK";

// `text` with every `c` removed (str.replace(c, "")).
std::string remove_char(std::string_view text, char c);

// ---- terminal -------------------------------------------------------------

bool is_stock_broker(std::string_view broker) noexcept;

struct Order {
    std::string_view broker, prodid, bs, price, qty, timetype, ordertype, daytrade, anc;
};

// The nine fields joined by blanks, time in force before order type, after
// the stock-broker defaults (daytrade "0" -> "ROD", empty anc -> "LMT"),
// white space removed at both ends.
std::string order_request(Order order);

// broker, "-" and prodid with the hyphens at both ends removed: the broker
// alone when prodid is empty.
std::string in_stock_request(std::string_view broker, std::string_view prodid);

// broker "AddQuote" symbols-without-blanks "1"|"0".
std::string add_quote_request(std::string_view broker, std::string_view symbols, bool append);

// ---- replies --------------------------------------------------------------

// str.split("\n"): an empty reply is one empty line.
std::vector<std::string_view> split_lines(std::string_view reply);

// The order id of an account line: the text before its first comma.
std::string_view first_field(std::string_view line) noexcept;

// True when `orderid` is "All" or the line's order id.
bool matches_order(std::string_view line, std::string_view orderid) noexcept;

enum class Pick {
    Account,     // every matching line before the first "over"
    Filled,      // every matching line holding "成交"
    Unfinished,  // every matching line holding "委託"
    Any,         // every matching line, no stop word (the practice program)
};

std::vector<std::string_view> pick_lines(std::string_view reply, std::string_view orderid, Pick pick);

// The reply lines without a last line "over".
std::vector<std::string_view> in_stock_lines(std::string_view reply);

// The pairs a practice order accepts: LMT with ROD, MKT with IOC or FOK.
bool is_match_type(std::string_view ot, std::string_view tt) noexcept;

// ---- practice program -----------------------------------------------------

// "Buy" for "B", "Sell" for anything else.
std::string_view side_word(std::string_view bs) noexcept;

// The practice program's day-trade flag: "0" and "1" swapped, others kept.
std::string_view swap_day_trade(std::string_view daytrade) noexcept;

// "Order" prodid side price qty ordertype timetype flag, joined by blanks and
// not stripped. The pair is checked by the caller.
std::string practice_order_request(std::string_view prodid, std::string_view bs, std::string_view price,
                                   std::string_view qty, std::string_view ordertype, std::string_view timetype,
                                   std::string_view daytrade);

}  // namespace qv::bridge
