/*
 * Exchanges UDP datagrams with a local program under time limits. A channel owns one connected
 * socket for its lifetime; sending and receiving both retry after signals and call
 * check_interrupt. command_request opens a channel for one request, sends it, then reads one
 * datagram or a series, each wait being turned into an absolute deadline.
 */
#include "terminal_channel.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include "errors.hpp"
#include "interrupt.hpp"
#include "text.hpp"

namespace qv {

TerminalChannel::TerminalChannel(std::uint16_t port)
{
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw OsError(errno);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting a UDP socket sends nothing: it fixes the peer, and lets a refusal from a closed
    // port come back as an error on a later send or receive.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        // errno is saved because close may overwrite it, and the socket is closed by hand because
        // the destructor does not run when the constructor throws.
        int err = errno;
        ::close(fd_);
        throw OsError(err);
    }
}

TerminalChannel::~TerminalChannel()
{
    if (fd_ >= 0) ::close(fd_);
}

void TerminalChannel::send(std::string_view payload)
{
    for (;;) {
        ssize_t n = ::send(fd_, payload.data(), payload.size(), 0);
        // A datagram is sent whole or not at all, so there is no remainder to send.
        if (n >= 0) return;
        if (errno != EINTR) throw OsError(errno);
        check_interrupt();
    }
}

std::string TerminalChannel::receive(double timeout_seconds) { return receive_until(deadline_after(timeout_seconds)); }

std::string TerminalChannel::receive_until(std::chrono::steady_clock::time_point deadline)
{
    using clock = std::chrono::steady_clock;
    for (;;) {
        // Recomputed from the fixed deadline on each pass, so signals and short polls do not
        // lengthen the wait. Less than a whole millisecond left counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) throw Error(ErrorKind::Timeout, "timed out");
        pollfd p{fd_, POLLIN, 0};
        // The wait is cut into slices so that check_interrupt runs regularly even when no signal
        // wakes poll.
        int ready = ::poll(&p, 1, static_cast<int>(left < kWaitSliceMs ? left : kWaitSliceMs));
        if (ready < 0) {
            if (errno != EINTR) throw OsError(errno);
            check_interrupt();
            continue;
        }
        if (ready == 0) {
            check_interrupt();
            continue;
        }
        std::string buf(kMaxDatagram, '\0');
        // MSG_TRUNC makes recv report the datagram's real length.
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_TRUNC | MSG_DONTWAIT);
        if (n < 0) {
            // A socket reported readable can still have nothing to give, for instance after a bad
            // checksum; without MSG_DONTWAIT recv could then block past the deadline.
            if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
            if (errno == EINTR) {
                check_interrupt();
                continue;
            }
            throw OsError(errno);
        }
        // For a datagram of 5000 bytes n is 5000 though the buffer received only 4096, which is
        // how an overlong one is noticed.
        if (static_cast<std::size_t>(n) > kMaxDatagram) throw OsError(EMSGSIZE);
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }
}

namespace {

std::string seconds_text(double s)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", s < kMaxWaitSeconds ? s : kMaxWaitSeconds);
    return buf;
}

}  // namespace

std::string command_request(std::uint16_t port, std::string_view msg, bool list_mode, double timeout_seconds)
{
    TerminalChannel channel(port);
    channel.send(msg);
    std::string result;
    if (!list_mode) {
        result = channel.receive(timeout_seconds);
        require_utf8(result);
    } else {
        // With a time-out of 30 s and a factor of 10, the whole list may take 300 s.
        const double whole = timeout_seconds * kListReplyFactor;
        const auto end = deadline_after(whole);
        std::string last;
        while (last != "over") {
            // The nearer limit applies: a receive begun at 295 s of those 300 gets 5 s, not 30.
            auto deadline = std::min(deadline_after(timeout_seconds), end);
            try {
                last = channel.receive_until(deadline);
            } catch (const Error& e) {
                // When deadline is before end, a single receive ran out and its error passes
                // unchanged. Otherwise the limit on the whole list was hit, and the message names
                // that.
                if (e.kind != ErrorKind::Timeout || deadline < end) throw;
                throw Error(ErrorKind::Timeout, "list reply not over within " + seconds_text(whole) + " s (" +
                                                    std::to_string(kListReplyFactor) +
                                                    " times the command time-out)");
            }
            require_utf8(last);
            // Tested before appending, with one byte counted for the line feed, so result stays
            // within kMaxListReply.
            if (result.size() + last.size() + 1 > kMaxListReply)
                throw OsError::with_message(EMSGSIZE, "list reply longer than " + std::to_string(kMaxListReply) +
                                                          " bytes without \"over\"");
            // The closing "over" is appended as well: "a", "b", "over" come back as "a\nb\nover"
            // once the outer line feeds are stripped.
            result += last;
            result += '\n';
        }
    }
    return std::string(strip(result, "\n"));
}

}  // namespace qv
