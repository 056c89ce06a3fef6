/*
 * Checks command-line values and converts them to ports, endpoints, 32-bit numbers, bytes and
 * addresses. The numeric parsers share ParseUnsigned, which takes bare digits up to a maximum, and
 * add their own prefixes and signs around it. ParseEndpoint only splits host from port and leaves
 * the port to ParsePort. The parsers that report a problem write to out only once the value has
 * passed, so a caller's default survives a failure.
 */
#include "support/Parse.h"

#include <cctype>
#include <cstdio>

#include "support/Output.h"
#include "zutils/IInternetAddress.h"
#include "zutils/ZAddressIPv4.h"
#include "zutils/ZAddressIPv6.h"
#include "zutils/ZHexDump.h"

namespace tool {

namespace {

bool AllDigits(const std::string& text, bool hex)
{
    // Without this an empty string would pass as the number 0, and "host:" would have a port.
    if (text.empty())
        return false;
    for (const char c : text) {
        // The character functions are undefined for negative values, which a plain char can hold
        // for non-ASCII bytes.
        const auto u = static_cast<unsigned char>(c);
        if (hex ? !std::isxdigit(u) : !std::isdigit(u))
            return false;
    }
    return true;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Digits only, no sign, at most max.
bool ParseUnsigned(const std::string& digits, bool hex, unsigned long long max, unsigned long long& out)
{
    if (!AllDigits(digits, hex))
        return false;
    unsigned long long value = 0;
    const unsigned base = hex ? 16 : 10;
    for (const char c : digits) {
        value = value * base + static_cast<unsigned>(HexValue(c));
        // Testing after each digit also prevents overflow: the callers' maximum is at most 32 bits
        // wide, so one more digit still fits in 64.
        if (value > max)
            return false;
    }
    out = value;
    return true;
}

}  // namespace

std::string Endpoint::Text() const
{
    // The brackets keep the colons of an IPv6 address apart from the one before the port, so
    // ParseEndpoint can read the text back.
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return shown + ":" + std::to_string(port);
}

bool ParsePort(const std::string& text, std::uint16_t& out, std::string& problem, bool allowAny)
{
    unsigned long long value = 0;
    if (!ParseUnsigned(text, false, 65535, value) || (value == 0 && !allowAny)) {
        problem = "'" + text + "' is not a port number from " + (allowAny ? "0" : "1") + " to 65535";
        return false;
    }
    out = static_cast<std::uint16_t>(value);
    return true;
}

bool ParseEndpoint(const std::string& text, Endpoint& out, std::string& problem, bool allowAnyPort)
{
    std::string host;
    std::string port;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        // In [::1]:443 the bracket closes at index 4, the host is the 3 characters from index 1
        // and the port starts at index 6. The length is tested before the character after the
        // bracket is read.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            problem = "'" + text + "' is not HOST:PORT; an IPv6 address goes in brackets: [::1]:443";
            return false;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const std::size_t colon = text.find(':');
        // A second colon means an IPv6 address without brackets, where the start of the port would
        // be ambiguous, so ::1:443 is refused.
        if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) {
            problem = "'" + text + "' is not HOST:PORT; an IPv6 address goes in brackets: [::1]:443";
            return false;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host.empty()) {
        problem = "'" + text + "' has no host before the port";
        return false;
    }
    if (!ParsePort(port, out.port, problem, allowAnyPort))
        return false;
    out.host = host;
    return true;
}

bool ParseNumber32(const std::string& text, std::uint32_t& out, std::string& problem, bool allowNegative)
{
    unsigned long long value = 0;
    bool ok = false;
    // A bare 0x is too short for this branch and then fails as decimal because of the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        ok = ParseUnsigned(text.substr(2), true, 0xFFFFFFFFull, value);
    } else if (allowNegative && text.size() > 1 && text[0] == '-') {
        // The magnitude may reach 2147483648, one more than the largest positive signed value.
        ok = ParseUnsigned(text.substr(1), false, 0x80000000ull, value);
        // Unsigned subtraction wraps to the two's complement pattern: -1 gives 0xFFFFFFFF and
        // -2147483648 gives 0x80000000.
        value = static_cast<std::uint32_t>(0u - static_cast<std::uint32_t>(value));
    } else {
        ok = ParseUnsigned(text, false, 0xFFFFFFFFull, value);
    }
    if (!ok) {
        problem = "'" + text + "' is not a 32-bit number, in decimal or in hexadecimal with 0x";
        return false;
    }
    out = static_cast<std::uint32_t>(value);
    return true;
}

bool ParseHexBytes(const std::string& text, std::vector<std::uint8_t>& out, std::string& problem)
{
    std::string digits;
    for (const char c : text) {
        if (c == ' ' || c == ':' || c == '-')
            continue;
        if (HexValue(c) < 0) {
            // Emptying digits marks a bad character. The test after the loop tells this from text
            // that is empty or holds only separators, which is accepted and gives no bytes.
            digits.clear();
            break;
        }
        // Separators are dropped wherever they stand, even inside a pair, so 0:A reads as the byte
        // 0A.
        digits += c;
    }
    if (digits.size() % 2 != 0 || (digits.empty() && text.find_first_not_of(" :-") != std::string::npos)) {
        problem = "'" + text + "' is not hexadecimal bytes such as 0A:FF:10";
        return false;
    }
    out.clear();
    for (std::size_t i = 0; i < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(HexValue(digits[i]) * 16 + HexValue(digits[i + 1])));
    return true;
}

std::string HexBytes(const std::uint8_t* data, std::size_t size)
{
    return Utf8(static_cast<const wchar_t*>(FormatHex(data, size, FormatHexUpperCase)));
}

ZRef<IInternetAddress> NumericAddress(const std::string& host, std::uint16_t port)
{
    ZRef<IInternetAddress> v4(new ZAddressIPv4, ZAdopt);
    // IPv4 is tried first, then IPv6. A host name fails both, and the null result tells the caller
    // that the name is still unresolved.
    if (v4->Parse(host.c_str(), port))
        return v4;
    ZRef<IInternetAddress> v6(new ZAddressIPv6, ZAdopt);
    if (v6->Parse(host.c_str(), port))
        return v6;
    return nullptr;
}

}  // namespace tool
