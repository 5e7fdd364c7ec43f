// Text as the interpreter's str sees it, for the cores: UTF-8 bytes whose
// positions count characters, strict decoding, Python white space, joining.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qv {

// ---- decoding

// True when `bytes` is well-formed UTF-8 as the interpreter's strict decoder
// accepts it (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_utf8(std::string_view bytes) noexcept;

// Throws DecodeError("utf-8", bytes) unless is_utf8(bytes).
void require_utf8(std::string_view bytes);

// True when every byte is below 0x80.
bool is_ascii(std::string_view bytes) noexcept;

// The code point that starts at text[i] (valid UTF-8, or a surrogate written
// as UTF-8 would write it) and its length in bytes.
char32_t code_point_at(std::string_view text, std::size_t i, std::size_t& length) noexcept;

// The UTF-8 form of a code point, surrogates included (chr()).
std::string utf8_of(char32_t cp);

// ---- positions in characters

// True for the first byte of a character.
inline bool starts_char(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// Byte offset of the character `k` characters after byte offset `from`, or
// the end of the text.
inline std::size_t char_offset(std::string_view text, std::size_t from, std::size_t k) noexcept
{
    for (std::size_t i = from; i < text.size(); ++i) {
        if (starts_char(text[i])) {
            if (k == 0) return i;
            --k;
        }
    }
    return text.size();
}

// text[a:b] with 0 <= a <= b, positions in characters.
inline std::string_view forward_slice(std::string_view text, std::size_t a, std::size_t b) noexcept
{
    std::size_t lo = char_offset(text, 0, a);
    std::size_t hi = char_offset(text, lo, b - a);
    return text.substr(lo, hi - lo);
}

// len(text)
std::size_t char_count(std::string_view text) noexcept;
// text[a:b]: negative positions count from the end, positions past the text
// are cut back to it, so a slice never fails.
std::string_view char_slice(std::string_view text, std::ptrdiff_t a, std::ptrdiff_t b) noexcept;
// text[i] for 0 <= i; IndexError("string index out of range") past the end.
std::string_view char_at(std::string_view text, std::size_t i);

// ---- white space and joining

// text.strip(chars)
std::string_view strip(std::string_view text, std::string_view chars) noexcept;

// text.strip(c) for one ASCII character.
inline std::string_view strip(std::string_view text, char c) noexcept
{
    while (!text.empty() && text.back() == c) text.remove_suffix(1);
    while (!text.empty() && text.front() == c) text.remove_prefix(1);
    return text;
}

// text.strip(): white space as str.strip() sees it (Unicode's, U+3000
// included). `text` is UTF-8.
std::string_view strip(std::string_view text) noexcept;

// sep.join(parts)
std::string join(std::string_view sep, std::initializer_list<std::string_view> parts);

}  // namespace qv
