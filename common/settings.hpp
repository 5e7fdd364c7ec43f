// Settings come from QUORVANINFO_* environment variables, read at the moment
// of use, so a script or a test can change them between calls.
#pragma once

#include <cstdint>
#include <string>

namespace qv::settings {

// Seconds to wait for the terminal's answer to "get_status".
inline constexpr const char* kStatusTimeout = "QUORVANINFO_STATUS_TIMEOUT";
inline constexpr double kStatusTimeoutDefault = 5.0;
// Seconds to wait for each datagram of a command's answer.
inline constexpr const char* kCommandTimeout = "QUORVANINFO_COMMAND_TIMEOUT";
inline constexpr double kCommandTimeoutDefault = 30.0;
// Seconds to wait for a last quote: the terminal's reply to a last-quote
// query, or the practice program's first wanted record.
inline constexpr const char* kLastQuoteTimeout = "QUORVANINFO_LAST_QUOTE_TIMEOUT";
inline constexpr double kLastQuoteTimeoutDefault = 5.0;

// The web service, "host[:port]", for every web request of the web data client.
inline constexpr const char* kWebHost = "QUORVANINFO_WEB_HOST";
inline constexpr const char* kWebHostDefault = "localhost";
// A PEM file of certificate authorities trusted besides the system's.
inline constexpr const char* kCaFile = "QUORVANINFO_CA_FILE";
// Seconds to wait for a TCP connection and its TLS handshake.
inline constexpr const char* kConnectTimeout = "QUORVANINFO_CONNECT_TIMEOUT";
inline constexpr double kConnectTimeoutDefault = 15.0;
// Seconds an HTTP exchange may go without a byte moving either way.
inline constexpr const char* kHttpTimeout = "QUORVANINFO_HTTP_TIMEOUT";
inline constexpr double kHttpTimeoutDefault = 120.0;
// Seconds a tick request of provex_db waits for the connection and for each
// piece of its reply.
inline constexpr const char* kTickTimeout = "QUORVANINFO_TICK_TIMEOUT";
inline constexpr double kTickTimeoutDefault = 60.0;
// The strategy server and the tick file server of the Provex module, "host[:port]".
inline constexpr const char* kProvexStrategyHost = "QUORVANINFO_PROVEX_STRATEGY_HOST";
inline constexpr const char* kProvexStrategyHostDefault = "localhost";
inline constexpr const char* kProvexTickHost = "QUORVANINFO_PROVEX_TICK_HOST";
inline constexpr const char* kProvexTickHostDefault = "localhost";

// The maker's second web host, "host[:port]", which publishes the package version.
inline constexpr const char* kVersionHost = "QUORVANINFO_VERSION_HOST";
inline constexpr const char* kVersionHostDefault = "localhost";
// Seconds the package installer may take to list the installed packages.
inline constexpr const char* kPipTimeout = "QUORVANINFO_PIP_TIMEOUT";
inline constexpr double kPipTimeoutDefault = 60.0;

// Mebibytes a reply read whole may hold once decoded (a download streamed
// to disk is not bounded by it).
inline constexpr const char* kMaxReply = "QUORVANINFO_MAX_REPLY_MB";
inline constexpr std::uint64_t kMaxReplyDefault = 256;
// More than any memory: a larger value means the same.
inline constexpr std::uint64_t kMaxMebibytes = std::uint64_t(1) << 40;

// A positive decimal number of seconds ("30", "0.5", "1e3"; blanks around it
// allowed), cut to kMaxWaitSeconds; the fallback when the variable is unset
// or empty. Anything else is a ValueError naming the variable.
double seconds(const char* name, double fallback);

// A positive whole number of MiB ("256"; blanks around it and a leading "+"
// allowed), cut to kMaxMebibytes; the fallback when the variable is unset or
// empty. Anything else is a ValueError naming the variable.
std::uint64_t mebibytes(const char* name, std::uint64_t fallback);

// The variable's text with blanks at both ends removed; the fallback when
// it is unset or that leaves it empty.
std::string text(const char* name, const std::string& fallback);

}  // namespace qv::settings
