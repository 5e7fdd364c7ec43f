/*
 * Gives UTF-8 bytes the behaviour of Python's str: validation, decoding and encoding of code
 * points, slicing by character, stripping and joining. Input from outside should pass require_utf8
 * first, because the decoding functions trust lead bytes and do not check bounds. Slices and
 * stripped texts are views into the caller's bytes and are valid only as long as those are.
 */
#include "text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "errors.hpp"

namespace qv {

bool is_ascii(std::string_view bytes) noexcept
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char* end = p + bytes.size();
    // Eight bytes at a time: any high bit set means a non-ASCII byte.
    for (; end - p >= 8; p += 8) {
        std::uint64_t word;
        // memcpy reads the word without needing p to be aligned; byte order does not matter, as
        // the mask is the same for each byte.
        std::memcpy(&word, p, 8);
        if (word & 0x8080808080808080ULL) return false;
    }
    for (; p < end; ++p)
        if (*p & 0x80) return false;
    return true;
}

bool is_utf8(std::string_view bytes) noexcept
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char* end = p + bytes.size();
    while (p < end) {
        // Tried again at each character boundary, so ASCII runs after a multi-byte character are
        // skipped quickly too.
        if (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if (!(word & 0x8080808080808080ULL)) {
                p += 8;
                continue;
            }
        }
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        // The bound is tested before the byte is read, so a sequence cut off at the end is refused
        // without reading past it.
        auto cont = [&](std::ptrdiff_t i) { return p + i < end && (p[i] & 0xC0) == 0x80; };
        // Starts at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms of ASCII; they and
        // stray continuation bytes fall through to the final refusal.
        if (c >= 0xC2 && c <= 0xDF) {
            if (!cont(1)) return false;
            p += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            if (!cont(1) || !cont(2)) return false;
            if (c == 0xE0 && p[1] < 0xA0) return false;  // overlong
            if (c == 0xED && p[1] > 0x9F) return false;  // surrogate
            p += 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            if (!cont(1) || !cont(2) || !cont(3)) return false;
            if (c == 0xF0 && p[1] < 0x90) return false;  // overlong
            if (c == 0xF4 && p[1] > 0x8F) return false;  // above U+10FFFF
            p += 4;
        } else {
            return false;
        }
    }
    return true;
}

void require_utf8(std::string_view bytes)
{
    if (!is_utf8(bytes)) throw DecodeError("utf-8", std::string(bytes));
}

namespace {

bool is_space(char32_t c) noexcept
{
    // Besides tab to carriage return and the space, Python counts the separators 0x1C to 0x1F as
    // white space.
    if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
    switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

char32_t code_point_at(std::string_view text, std::size_t i, std::size_t& length) noexcept
{
    // Reads without a bound check: the lead byte alone decides how many bytes follow. The bytes E3
    // 80 80 give 3 << 12, that is U+3000, with length 3.
    auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k])); };
    char32_t c = b(0);
    if (c < 0x80) {
        length = 1;
        return c;
    }
    if (c < 0xE0) {
        length = 2;
        return ((c & 0x1F) << 6) | (b(1) & 0x3F);
    }
    if (c < 0xF0) {
        length = 3;
        return ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    }
    length = 4;
    return ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

std::string utf8_of(char32_t cp)
{
    // The range picks the length, and each later byte carries six bits: U+20AC becomes E2 82 AC. A
    // surrogate is encoded too, though is_utf8 would refuse the result.
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

std::size_t char_count(std::string_view text) noexcept
{
    std::size_t n = 0;
    // Each byte that is not a continuation byte adds one, so the count is of code points.
    for (char c : text) n += starts_char(c);
    return n;
}

std::string_view char_slice(std::string_view text, std::ptrdiff_t a, std::ptrdiff_t b) noexcept
{
    // With no negative position the text need not be counted first. The order is tested because
    // forward_slice subtracts unsigned positions, which would wrap if a exceeded b.
    if (a >= 0 && b >= 0) return a >= b ? std::string_view() : forward_slice(text, a, b);
    auto n = static_cast<std::ptrdiff_t>(char_count(text));
    // In a text of 5 characters, -3 becomes 2, while -9 becomes -4 and is then raised to 0.
    auto clamp = [n](std::ptrdiff_t i) {
        if (i < 0) i += n;
        return std::clamp<std::ptrdiff_t>(i, 0, n);
    };
    a = clamp(a);
    b = clamp(b);
    return a >= b ? std::string_view() : forward_slice(text, a, b);
}

std::string_view char_at(std::string_view text, std::size_t i)
{
    std::size_t lo = char_offset(text, 0, i);
    // char_offset answers the text's size when it runs out, so an index equal to the character
    // count throws, as does 0 on an empty text.
    if (lo >= text.size()) throw Error(ErrorKind::Index, "string index out of range");
    // The next character's start ends this one: in "aé", index 1 starts at byte 1 and runs to byte
    // 3.
    return text.substr(lo, char_offset(text, lo, 1) - lo);
}

std::string_view strip(std::string_view text) noexcept
{
    std::size_t begin = 0, len = 0;
    while (begin < text.size() && is_space(code_point_at(text, begin, len))) begin += len;
    std::size_t end = text.size();
    while (end > begin) {
        // Going backwards, the last character's first byte must be found before it can be decoded;
        // U+3000, for one, takes three bytes. In a text of white space alone begin is already at
        // the end and this loop does not run.
        std::size_t start = end - 1;
        while (start > begin && !starts_char(text[start])) --start;
        if (!is_space(code_point_at(text, start, len))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string join(std::string_view sep, std::initializer_list<std::string_view> parts)
{
    // The empty list is handled apart because size() - 1 would wrap round.
    std::size_t size = parts.size() ? sep.size() * (parts.size() - 1) : 0;
    for (auto p : parts) size += p.size();
    std::string out;
    out.reserve(size);
    bool first = true;
    for (auto p : parts) {
        // A flag, not a test for empty output, so an empty first part still gets its separator: ""
        // and "a" joined by "," give ",a".
        if (!first) out += sep;
        out += p;
        first = false;
    }
    return out;
}

std::string_view strip(std::string_view text, std::string_view chars) noexcept
{
    // Compares single bytes, so chars should be ASCII. Once a byte to keep is found, the search
    // from the back must succeed as well.
    auto first = text.find_first_not_of(chars);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(chars);
    return text.substr(first, last - first + 1);
}

}  // namespace qv
