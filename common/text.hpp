// Small text helpers shared by the cores.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// True when `bytes` is well-formed UTF-8 as the interpreter's strict decoder
// accepts it (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_utf8(std::string_view bytes) noexcept;

// Throws DecodeError("utf-8", bytes) unless is_utf8(bytes).
void require_utf8(std::string_view bytes);

// True when every byte is below 0x80.
bool is_ascii(std::string_view bytes) noexcept;

// `text` without the given characters at either end (str.strip(chars)).
std::string_view strip(std::string_view text, std::string_view chars) noexcept;

}  // namespace qv
