#pragma once

#include <winsock2.h>

#include <cstdint>

namespace tool {

// Winsock for the commands that call the name service without the host's
// sockets.
class WinsockSession {
public:
    WinsockSession() { error = static_cast<std::uint32_t>(WSAStartup(MAKEWORD(2, 2), &data)); }
    ~WinsockSession()
    {
        if (error == 0)
            WSACleanup();
    }
    WinsockSession(const WinsockSession&) = delete;
    WinsockSession& operator=(const WinsockSession&) = delete;

    std::uint32_t Error() const { return error; }

private:
    WSADATA data{};
    std::uint32_t error = 0;
};

}  // namespace tool
