#include "HostTestPeers.h"

#include <ws2tcpip.h>

#include <gtest/gtest.h>

namespace {

// Binds s to the loopback address of family, port 0.
bool BindLoopback(SOCKET s, int family)
{
    sockaddr_storage address{};
    int length = 0;
    if (family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        length = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *v4;
    }
    return bind(s, reinterpret_cast<const sockaddr*>(&address), length) == 0;
}

std::uint16_t BoundPort(SOCKET s)
{
    sockaddr_storage address{};
    int length = sizeof address;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

bool SendAll(SOCKET s, const char* data, int length)
{
    while (length > 0) {
        const int sent = send(s, data, length, 0);
        if (sent <= 0)
            return false;
        data += sent;
        length -= sent;
    }
    return true;
}

}

const char* LoopbackHost(int family)
{
    return family == AF_INET6 ? "::1" : "127.0.0.1";
}

const char* FamilyName(int family)
{
    return family == AF_INET6 ? "IPv6" : "IPv4";
}

BlockingPeer::BlockingPeer(int family, Handler handler)
    : listener(socket(family, SOCK_STREAM, IPPROTO_TCP)), handler(std::move(handler))
{
    if (!listener || !BindLoopback(listener.get(), family) || listen(listener.get(), SOMAXCONN) != 0) {
        ADD_FAILURE() << "the blocking peer cannot listen: " << WSAGetLastError();
        return;
    }
    port = BoundPort(listener.get());
    acceptor = std::thread([this] { AcceptLoop(); });
}

BlockingPeer::~BlockingPeer()
{
    // Closing the listener ends the accept loop.
    listener.reset();
    if (acceptor.joinable())
        acceptor.join();
    for (std::thread& connection : connections)
        connection.join();
}

void BlockingPeer::AcceptLoop()
{
    for (;;) {
        ZOwnedSocket connection(accept(listener.get(), nullptr, nullptr));
        if (!connection)
            return;
        accepted.fetch_add(1);
        const Monitor::Guard guard(monitor);
        connections.emplace_back([this, owned = std::move(connection)] { handler(owned.get()); });
    }
}

void EchoUntilClosed(SOCKET connection)
{
    std::vector<char> chunk(64 * 1024);
    for (;;) {
        const int received = recv(connection, chunk.data(), static_cast<int>(chunk.size()), 0);
        if (received <= 0 || !SendAll(connection, chunk.data(), received))
            return;
    }
}

BlockingPeer::Handler SendAndClose(std::string text)
{
    return [text](SOCKET connection) {
        SendAll(connection, text.data(), static_cast<int>(text.size()));
        shutdown(connection, SD_SEND);
    };
}

void DrainUntilClosed(SOCKET connection)
{
    char chunk[4096];
    while (recv(connection, chunk, sizeof chunk, 0) > 0) {
    }
}

std::uint16_t UnusedPort(int family)
{
    const ZWinsockSession winsock;
    const ZOwnedSocket s(socket(family, SOCK_STREAM, IPPROTO_TCP));
    return s && BindLoopback(s.get(), family) ? BoundPort(s.get()) : 0;
}

std::vector<std::uint8_t> RandomBytes(std::size_t count, std::uint32_t seed)
{
    // splitmix64: every seed, small ones included, gives a well-mixed stream.
    std::vector<std::uint8_t> bytes(count);
    std::uint64_t state = seed;
    for (std::size_t i = 0; i < count; i += 8) {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        for (std::size_t j = 0; j < 8 && i + j < count; ++j)
            bytes[i + j] = static_cast<std::uint8_t>(z >> (8 * j));
    }
    return bytes;
}

void StreamChecksum::Add(const std::uint8_t* data, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        hash ^= data[i];
        hash *= 1099511628211ull;
    }
    length += count;
}

namespace {

// The layout of SystemExtendedHandleInformation's entries.
struct HandleEntry {
    void* object;
    ULONG_PTR processId;
    ULONG_PTR handle;
    ULONG access;
    USHORT creatorBackTraceIndex;
    USHORT objectTypeIndex;
    ULONG attributes;
    ULONG reserved;
};

struct HandleTable {
    ULONG_PTR count;
    ULONG_PTR reserved;
    HandleEntry entries[1];
};

// This process's entries in the system's handle table, or 0 when the
// table cannot be read.
DWORD CountHandlesInSystemTable()
{
    using Query = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);
    const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (query == nullptr)
        return 0;
    constexpr ULONG systemExtendedHandleInformation = 64;
    constexpr LONG infoLengthMismatch = static_cast<LONG>(0xC0000004);
    std::vector<char> buffer(1 << 16);
    LONG status;
    ULONG needed = 0;
    while ((status = query(systemExtendedHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()),
                           &needed)) == infoLengthMismatch)
        buffer.resize(buffer.size() * 2);
    if (status != 0)
        return 0;
    const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
    const ULONG_PTR self = GetCurrentProcessId();
    DWORD count = 0;
    for (ULONG_PTR i = 0; i < table->count; ++i) {
        if (table->entries[i].processId == self)
            ++count;
    }
    return count;
}

}

DWORD ProcessHandleCount()
{
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count != 0)
        return count;
    // Wine answers 0 here; its system handle table has the real number.
    return CountHandlesInSystemTable();
}
