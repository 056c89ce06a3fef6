#pragma once

#include <cstddef>
#include <cstdint>

#include <unknwn.h>

#include "zutils/ZExport.h"

class ZString;
class ZUnicodeString;
struct sockaddr;
struct addrinfo;

// <winspool.h> defines SetPort as a macro, and <windows.h> includes it: the
// slot keeps its own name, and the forwarders at the end of the interface
// take the calls that the macro renames.
#pragma push_macro("SetPort")
#undef SetPort

// An endpoint: an IPv4 or IPv6 address with a port, and the socket type and
// protocol to use with it. Filled once by its creator, then only read, so a
// published address may be shared between threads.
//
// Ports are given and returned in host byte order. Every setter clears the
// valid flag first and sets it again only on success. Comparisons answer
// false for an address of the other family; in them port 0 on either side
// matches any port.
struct IInternetAddress : IUnknown {
    virtual bool IsValid() const = 0;
    // Ports as in Equals, then the leading prefixBits bits of the addresses
    // (capped at the address size) equal; 0 bits matches the whole family.
    // False when either side is not valid.
    virtual bool IsInSubnet(IInternetAddress* other, std::uint32_t prefixBits) const = 0;
    // Ports equal (or either 0) and the address bytes equal; an IPv6 scope
    // and flow information are not compared. False when either side is not
    // valid.
    virtual bool Equals(IInternetAddress* other) const = 0;
    virtual bool IsAny() const = 0;
    // IPv4 127.0.0.0/8; IPv6 exactly ::1.
    virtual bool IsLoopback() const = 0;
    // Fails for another family or a length below the family's structure.
    virtual bool SetFromSockaddr(const sockaddr* address, std::size_t length) = 0;
    // Also takes the entry's socket type and protocol.
    virtual bool SetFromAddrinfo(const addrinfo* info) = 0;
    // Numeric text only. IPv4 refuses 255.255.255.255; IPv6 accepts a
    // scope suffix such as "%3" and keeps it.
    virtual bool Parse(const wchar_t* text, std::uint16_t port) = 0;
    virtual bool Parse(const char* text, std::uint16_t port) = 0;
    // "host", "host:port", "ipv6", "[ipv6]" or "[ipv6]:port"; the port is
    // decimal, 0 to 65535, optionally followed by white space.
    virtual bool ParseHostPort(const wchar_t* text) = 0;
    virtual bool ParseHostPort(const char* text) = 0;
    virtual void SetPort(std::uint16_t port) = 0;
    virtual void SetSocketType(std::uint32_t socketType) = 0;
    virtual void SetProtocol(std::uint32_t protocol) = 0;
    // Exactly 4 (IPv4) or 16 (IPv6) bytes in network order; the port stays.
    virtual bool SetAddressBytes(const void* bytes, int length) = 0;
    // Empty when not valid. With the port: "10.0.0.1:22", "[::1]:22".
    virtual ZString& ToString(ZString& out, bool withPort) const = 0;
    virtual ZUnicodeString& ToString(ZUnicodeString& out, bool withPort) const = 0;
    // Pointers into the object, valid while the caller holds a reference;
    // both fail when the address is not valid.
    virtual bool GetAddressBytes(const void** bytes, std::uint32_t* length) const = 0;
    virtual std::uint16_t GetPort() const = 0;
    virtual bool GetSockaddr(const sockaddr** address, std::uint32_t* length) const = 0;
    // AF_INET (2) or AF_INET6 (23).
    virtual std::uint32_t GetFamily() const = 0;
    virtual std::uint32_t GetSocketType() const = 0;
    virtual std::uint32_t GetProtocol() const = 0;
    // Adds one to the address read as a big-endian number; false at the
    // top of the range.
    virtual bool Increment() = 0;
    // Orders addresses of one family by their bytes; ports and validity are
    // not looked at.
    virtual bool LessThan(IInternetAddress* other) const = 0;

    // SetPort spelt in code that sees the macro, whichever width it picks.
    void SetPortW(std::uint16_t port) { SetPort(port); }
    void SetPortA(std::uint16_t port) { SetPort(port); }
};

#pragma pop_macro("SetPort")

// A new ZAddressIPv4 or ZAddressIPv6 (one reference, the caller's) chosen by
// the family and filled from the entry; null for another family or when
// the entry cannot be taken.
ZUTILS_API IInternetAddress* CreateAddressFromAddrinfo(const addrinfo* info);
ZUTILS_API IInternetAddress* CreateAddressFromSockaddr(const sockaddr* address, std::size_t length);
