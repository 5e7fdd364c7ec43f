// TerminalChannel: UDP request/reply with a program on 127.0.0.1.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

class TerminalChannel {
public:
    // Largest reply datagram; a longer one is an error, never cut.
    static constexpr std::size_t kMaxDatagram = 4096;

    // An IPv4 UDP socket connected to 127.0.0.1:port, so that only that peer's
    // datagrams are received and a refused port fails at once.
    explicit TerminalChannel(std::uint16_t port);
    ~TerminalChannel();
    TerminalChannel(const TerminalChannel&) = delete;
    TerminalChannel& operator=(const TerminalChannel&) = delete;

    void send(std::string_view payload);

    // One datagram. Throws Error(Timeout, "timed out") when none arrives within
    // timeout_seconds, OsError(EMSGSIZE) for one longer than kMaxDatagram.
    std::string receive(double timeout_seconds);
    // The same, waiting until `deadline`.
    std::string receive_until(std::chrono::steady_clock::time_point deadline);

private:
    int fd_ = -1;
};

// One CommandRequest: sends `msg`, reads one datagram (single mode) or
// datagrams up to one that is exactly "over" (list mode), each checked as
// UTF-8 and followed by a line feed in list mode; line feeds at both ends of
// the result are removed. Every receive waits at most timeout_seconds. A
// list reply that is not over within kListReplyFactor times that, or that
// grows past kMaxListReply bytes, fails with an error naming the limit: a
// peer that never says "over" cannot keep the caller reading for ever.
inline constexpr std::size_t kMaxListReply = 16 * 1024 * 1024;
inline constexpr int kListReplyFactor = 10;
std::string command_request(std::uint16_t port, std::string_view msg, bool list_mode, double timeout_seconds);

}  // namespace qv
