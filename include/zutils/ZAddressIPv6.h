#pragma once

#include <cstddef>
#include <cstdint>

#include "zutils/IInternetAddress.h"
#include "zutils/ZExport.h"
#include "zutils/ZUnknown.h"

// SetPort keeps its name under <winspool.h> (see IInternetAddress).
#pragma push_macro("SetPort")
#undef SetPort

// An IPv6 endpoint, with its scope (zone) and flow information. A new one
// is the valid "any" address ::, port 0, for a stream socket over TCP.
class ZUTILS_API ZAddressIPv6 : public ZUnknown<IInternetAddress> {
public:
    ZAddressIPv6() noexcept;
    ~ZAddressIPv6() override;

    bool IsValid() const override;
    bool IsInSubnet(IInternetAddress* other, std::uint32_t prefixBits) const override;
    bool Equals(IInternetAddress* other) const override;
    bool IsAny() const override;
    bool IsLoopback() const override;
    bool SetFromSockaddr(const sockaddr* address, std::size_t length) override;
    bool SetFromAddrinfo(const addrinfo* info) override;
    bool Parse(const wchar_t* text, std::uint16_t port) override;
    bool Parse(const char* text, std::uint16_t port) override;
    bool ParseHostPort(const wchar_t* text) override;
    bool ParseHostPort(const char* text) override;
    void SetPort(std::uint16_t port) override;
    void SetSocketType(std::uint32_t socketType) override;
    void SetProtocol(std::uint32_t protocol) override;
    bool SetAddressBytes(const void* bytes, int length) override;
    ZString& ToString(ZString& out, bool withPort) const override;
    ZUnicodeString& ToString(ZUnicodeString& out, bool withPort) const override;
    bool GetAddressBytes(const void** bytes, std::uint32_t* length) const override;
    std::uint16_t GetPort() const override;
    bool GetSockaddr(const sockaddr** address, std::uint32_t* length) const override;
    std::uint32_t GetFamily() const override;
    std::uint32_t GetSocketType() const override;
    std::uint32_t GetProtocol() const override;
    // Does not look at the valid flag. At ff..ff it answers false, leaving
    // the first byte 0xFF and the others 0.
    bool Increment() override;
    // By the 16 address bytes as a byte string.
    bool LessThan(IInternetAddress* other) const override;

private:
    // The platform's sockaddr_in6, byte for byte, so that this header needs
    // none of the Winsock headers.
    struct Sockaddr {
        std::uint16_t family;
        std::uint16_t port;       // network order
        std::uint32_t flowInfo;
        std::uint8_t address[16]; // network order
        std::uint32_t scopeId;
    };

    bool valid = true;
    std::uint32_t socketType = 1; // SOCK_STREAM
    std::uint32_t protocol = 6;   // IPPROTO_TCP
    Sockaddr address{};
};

#pragma pop_macro("SetPort")
