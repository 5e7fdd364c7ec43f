/*
 * Builds the request texts and picks reply lines as plain string work, with no I/O and no state
 * kept between calls. A request function takes its fields as views and returns an owned string. On
 * the reply side split_lines cuts the text, and pick_lines or in_stock_lines narrows the result.
 * The lines returned are views into the caller's reply, so that buffer must outlive them.
 */
#include "command.hpp"

#include "common/text.hpp"

namespace qv::bridge {

namespace {

constexpr std::string_view kFilled = "成交";
constexpr std::string_view kUnfinished = "委託";
constexpr std::string_view kOver = "over";

}  // namespace

std::string remove_char(std::string_view text, char c)
{
    // Reserving the full input size is enough, as the result can only be shorter or equal.
    std::string out;
    out.reserve(text.size());
    for (char ch : text)
        if (ch != c) out += ch;
    return out;
}

bool is_stock_broker(std::string_view broker) noexcept
{
    for (auto b : kStockBrokers)
        if (broker == b) return true;
    return false;
}

std::string order_request(Order o)
{
    // `o` is a copy, so the defaults never reach the caller's fields. With broker "Kgi", daytrade
    // "0" and empty anc the text ends in "ROD LMT".
    if (is_stock_broker(o.broker)) {
        if (o.daytrade == "0") o.daytrade = "ROD";
        if (o.anc.empty()) o.anc = "LMT";
    }
    std::string joined = join(" ", {o.broker, o.prodid, o.bs, o.price, o.qty, o.timetype, o.ordertype, o.daytrade, o.anc});
    return std::string(strip(joined));
}

std::string in_stock_request(std::string_view broker, std::string_view prodid)
{
    return std::string(strip(join("", {broker, "-", prodid}), '-'));
}

std::string add_quote_request(std::string_view broker, std::string_view symbols, bool append)
{
    return join(" ", {broker, "AddQuote", remove_char(symbols, ' '), append ? "1" : "0"});
}

std::vector<std::string_view> split_lines(std::string_view reply)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // The text after the last newline is pushed even when empty: "a\n" gives "a" and "", so the
    // result holds at least one line.
    for (;;) {
        std::size_t end = reply.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(reply.substr(start));
            return lines;
        }
        lines.push_back(reply.substr(start, end - start));
        start = end + 1;
    }
}

// Without a comma, find gives npos and substr returns the whole line.
std::string_view first_field(std::string_view line) noexcept { return line.substr(0, line.find(',')); }

bool matches_order(std::string_view line, std::string_view orderid) noexcept
{
    return orderid == "All" || first_field(line) == orderid;
}

std::vector<std::string_view> pick_lines(std::string_view reply, std::string_view orderid, Pick pick)
{
    std::vector<std::string_view> kept;
    for (auto line : split_lines(reply)) {
        switch (pick) {
        case Pick::Account:
            // Ends the whole scan, so later lines are dropped even when their id matches;
            // `continue` below skips just one line.
            if (line == kOver) return kept;
            break;
        case Pick::Filled:
            if (line.find(kFilled) == std::string_view::npos) continue;
            break;
        case Pick::Unfinished:
            if (line.find(kUnfinished) == std::string_view::npos) continue;
            break;
        case Pick::Any:
            break;
        }
        if (matches_order(line, orderid)) kept.push_back(line);
    }
    return kept;
}

std::vector<std::string_view> in_stock_lines(std::string_view reply)
{
    auto lines = split_lines(reply);
    // back() is valid because split_lines never returns an empty vector.
    if (lines.back() == kOver) lines.pop_back();
    return lines;
}

bool is_match_type(std::string_view ot, std::string_view tt) noexcept
{
    return (ot == "LMT" && tt == "ROD") || (ot == "MKT" && (tt == "IOC" || tt == "FOK"));
}

std::string_view side_word(std::string_view bs) noexcept { return bs == "B" ? "Buy" : "Sell"; }

std::string_view swap_day_trade(std::string_view daytrade) noexcept
{
    if (daytrade == "0") return "1";
    if (daytrade == "1") return "0";
    return daytrade;
}

std::string practice_order_request(std::string_view prodid, std::string_view bs, std::string_view price,
                                   std::string_view qty, std::string_view ordertype, std::string_view timetype,
                                   std::string_view daytrade)
{
    return join(" ", {"Order", prodid, side_word(bs), price, qty, ordertype, timetype, swap_day_trade(daytrade)});
}

}  // namespace qv::bridge
