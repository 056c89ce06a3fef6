#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

namespace tool {

class BlockingSocket;

struct RelaySettings {
    // Where outgoing bytes come from (standard input or a file) and where
    // incoming bytes go (a file, or null for standard output).
    HANDLE source = nullptr;
    HANDLE sink = nullptr;
    // Fail when neither direction moves a byte for this long (0: never).
    double idleSeconds = 0;
    // Draw a progress line on standard error (when it is a console).
    bool progress = false;
    // 0: the end of source ends the socket's sending side at once. Above 0
    // (for TLS, which cannot end one direction alone: its close_notify ends
    // the session both ways), the end of source waits until nothing has
    // moved for this long, then ends the session, and the relay ends once
    // the peer has answered or a few seconds have passed.
    double lingerSeconds = 0;
};

struct RelayResult {
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    double seconds = 0;
    // 0, or what ended the relay early.
    std::uint32_t error = 0;
    // Which side the error came from, for the report.
    std::string where;
};

// Copies source to the socket (on a thread of its own, which shares the
// socket) and the socket to
// sink until the peer has ended its side; the end of source ends the
// socket's sending side. Ctrl+C, the idle time-out and failures on either
// side end it early. The socket is closed afterwards.
RelayResult Relay(const std::shared_ptr<BlockingSocket>& socket, const RelaySettings& settings);

// "sent 4.00 MiB, received 4.00 MiB", with the time and throughput
// ("in 0.21 s (38.1 MiB/s)") for bulk transfers.
std::string RelaySummary(const RelayResult& result, bool withThroughput);

}  // namespace tool
