// The terminal (Tessaro) and the practice program (Ravelin) as the package
// reaches them: their process-list command lines and UDP ports.
#pragma once

#include <cstdint>

namespace qv::programs {

inline constexpr const char* kTerminalCheck = "tasklist /FI \"IMAGENAME eq Tessaro.exe\" /SVC";
inline constexpr const char* kTerminalWord = "Tessaro";
inline constexpr const char* kTerminalNotRunning = "Tessaro尚未開啟";
inline constexpr const char* kPracticeCheck = "tasklist /FI \"IMAGENAME eq Ravelin.exe\" /SVC";
inline constexpr const char* kPracticeFindstr = "tasklist | findstr Ravelin";
inline constexpr const char* kPracticeWord = "Ravelin";

inline constexpr std::uint16_t kTerminalPort = 5656;
inline constexpr std::uint16_t kPracticePort = 10005;

}  // namespace qv::programs
