#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include "zutils/ZOwned.h"

// A list getaddrinfo made, freed with freeaddrinfo.
struct ZAddrinfoTraits {
    using Handle = addrinfo*;
    static Handle Invalid() noexcept { return nullptr; }
    static void Close(Handle list) noexcept { freeaddrinfo(list); }
};

using ZAddrinfoList = ZOwned<ZAddrinfoTraits>;
