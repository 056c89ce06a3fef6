#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zutils/ZRef.h"

struct IInternetAddress;

// Parsers for command-line values. Each answers false and says what is
// wrong in problem, for a usage error that names the argument.
namespace tool {

struct Endpoint {
    std::string host;
    std::uint16_t port = 0;
    // "host:port", "[::1]:port" for IPv6 literals.
    std::string Text() const;
};

// "host:port" or "[ipv6]:port"; the port is decimal, 1 to 65535 (0 too
// with allowAnyPort).
bool ParseEndpoint(const std::string& text, Endpoint& out, std::string& problem, bool allowAnyPort = false);
bool ParsePort(const std::string& text, std::uint16_t& out, std::string& problem, bool allowAny);
// Decimal or 0x-prefixed hexadecimal, 0 to 0xFFFFFFFF; with allowNegative a
// decimal from -2147483648 on is taken as its 32-bit pattern.
bool ParseNumber32(const std::string& text, std::uint32_t& out, std::string& problem, bool allowNegative);
// Pairs of hexadecimal digits, optionally separated by spaces,, ':' or '-'.
bool ParseHexBytes(const std::string& text, std::vector<std::uint8_t>& out, std::string& problem);
// "0A:FF:10".
std::string HexBytes(const std::uint8_t* data, std::size_t size);
// A numeric IPv4 or IPv6 address with port, or null for any other text.
ZRef<IInternetAddress> NumericAddress(const std::string& host, std::uint16_t port);

}  // namespace tool
