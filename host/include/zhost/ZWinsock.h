#pragma once

#include <winsock2.h>

#include "zutils/ZOwned.h"

// Winsock sockets: INVALID_SOCKET owns nothing.
struct ZSocketTraits {
    using Handle = SOCKET;
    static Handle Invalid() noexcept { return INVALID_SOCKET; }
    static void Close(Handle socket) noexcept { closesocket(socket); }
};

using ZOwnedSocket = ZOwned<ZSocketTraits>;

// One WSAStartup, matched by WSACleanup when the session ends.
class ZWinsockSession {
public:
    ZWinsockSession() noexcept
    {
        WSADATA data;
        error = static_cast<unsigned>(WSAStartup(MAKEWORD(2, 2), &data));
    }
    ~ZWinsockSession()
    {
        if (error == 0)
            WSACleanup();
    }
    ZWinsockSession(const ZWinsockSession&) = delete;
    ZWinsockSession& operator=(const ZWinsockSession&) = delete;

    // 0 when Winsock is usable.
    unsigned GetError() const noexcept { return error; }

private:
    unsigned error = 0;
};
