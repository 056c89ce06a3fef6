/*
 * Translates between the library's policy word, Schannel's per-side protocol bits and readable
 * names, all driven by one table of rows. The credentials code takes the enabled and disabled bits
 * from here; the naming functions walk the same rows, so their lists come out in table order.
 * Nothing here changes after start-up, so the functions share no mutable state.
 */
#include "ssl/ZSchannelProtocols.h"

#include <windows.h>
#include <wincrypt.h>

#include <iterator>


namespace {

using Row = ZSchannelProtocols::Row;

// Columns are name, policy bit, client bit and server bit; the client bit is twice the server bit
// in each row. A policy bit of 0 puts the row among the disabled protocols whatever the policy
// says.
constexpr Row rows[] = {
    {L"PCT1", 0, 0x2, 0x1},
    {L"SSL2", 0, 0x8, 0x4},
    {L"SSL3", 0x10, 0x20, 0x10},
    {L"TLS1", 0x20, 0x80, 0x40},
    {L"TLS1.1", 0x40, 0x200, 0x100},
    {L"TLS1.2", 0x80, 0x800, 0x400},
    {L"TLS1.3", 0x100, 0x2000, 0x1000},
    {L"DTLS1.0", 0, 0x20000, 0x10000},
    {L"DTLS1.2", 0, 0x80000, 0x40000},
    {L"UNI", 0, 0x80000000, 0x40000000},
};

struct KnownAlgorithm {
    std::uint32_t id;
    const wchar_t* name;
};

// Identifiers the platform's OID table may not name.
constexpr KnownAlgorithm knownAlgorithms[] = {
    {0x660E, L"aes-128"}, {0x660F, L"aes-192"}, {0x6610, L"aes-256"}, {0x800C, L"sha-256"},
    {0x800D, L"sha-384"}, {0x800E, L"sha-512"}, {0x2203, L"ECDSA"},   {0xAE06, L"ECDH-Ephem"},
};

std::uint32_t SideBit(const Row& row, bool server)
{
    return server ? row.serverBit : row.clientBit;
}

void Join(ZUnicodeString& list, const wchar_t* name)
{
    if (!list.IsEmpty())
        list.Append(L",");
    list.Append(name);
}

// The pattern uses FormatMessage insert syntax: 0x660E becomes "0x660E".
ZUnicodeString Hex(std::uint32_t value)
{
    ZUnicodeString text;
    text.Format(L"0x%1!X!", static_cast<unsigned long>(value));
    return text;
}

}

const Row* ZSchannelProtocols::Rows() noexcept
{
    return rows;
}

std::size_t ZSchannelProtocols::RowCount() noexcept
{
    return std::size(rows);
}

// Policy 0x180 gives a client 0x800 | 0x2000 = 0x2800 and a server 0x400 | 0x1000 = 0x1400.
std::uint32_t ZSchannelProtocols::EnabledBits(std::uint32_t policy, bool server) noexcept
{
    std::uint32_t bits = 0;
    for (const Row& row : rows) {
        if (row.policyBit != 0 && (policy & row.policyBit) != 0)
            bits |= SideBit(row, server);
    }
    return bits;
}

// Complements EnabledBits over the rows of one side: policy 0x80 for a client gives 0x800A22AA,
// each client bit in the table but 0x800.
std::uint32_t ZSchannelProtocols::DisabledBits(std::uint32_t policy, bool server) noexcept
{
    std::uint32_t bits = 0;
    for (const Row& row : rows) {
        if (row.policyBit == 0 || (policy & row.policyBit) == 0)
            bits |= SideBit(row, server);
    }
    return bits;
}

std::uint32_t ZSchannelProtocols::BitsOfPolicy(std::uint32_t policy) noexcept
{
    return EnabledBits(policy, false) | EnabledBits(policy, true);
}

// Either side's bit is enough, so 0x800 and 0x400 both give 0x80. Rows without a policy bit add
// nothing: 0x8 alone gives 0.
std::uint32_t ZSchannelProtocols::PolicyOf(std::uint32_t protocols) noexcept
{
    std::uint32_t policy = 0;
    for (const Row& row : rows) {
        if ((protocols & (row.clientBit | row.serverBit)) != 0)
            policy |= row.policyBit;
    }
    return policy;
}

ZUnicodeString ZSchannelProtocols::NamesOfProtocols(std::uint32_t protocols)
{
    ZUnicodeString names;
    std::uint32_t unknown = protocols;
    for (const Row& row : rows) {
        const std::uint32_t bits = row.clientBit | row.serverBit;
        if ((protocols & bits) != 0)
            Join(names, row.name);
        unknown &= ~bits;
    }
    // Writes the leftover bits from the lowest up: 0x6800 gives "TLS1.2,TLS1.3,0x4000". Each bit
    // is cleared at its turn, so the loop ends before the shift can run past bit 31.
    for (std::uint32_t bit = 1; unknown != 0; bit <<= 1) {
        if ((unknown & bit) == 0)
            continue;
        unknown &= ~bit;
        Join(names, Hex(bit));
    }
    return names;
}

ZUnicodeString ZSchannelProtocols::NamesOfPolicy(std::uint32_t mask)
{
    ZUnicodeString names;
    for (const Row& row : rows) {
        if (row.policyBit != 0 && (mask & row.policyBit) != 0)
            Join(names, row.name);
    }
    return names;
}

ZUnicodeString ZSchannelProtocols::AlgorithmName(std::uint32_t algorithm)
{
    ALG_ID id = algorithm;
    // The lookup takes the key by address and searches all groups with 0. The entry found belongs
    // to the system and is not freed.
    const CRYPT_OID_INFO* info = CryptFindOIDInfo(CRYPT_OID_INFO_ALGID_KEY, &id, 0);
    if (info != nullptr && info->pwszName != nullptr && info->pwszName[0] != L'\0')
        return ZUnicodeString(info->pwszName);
    for (const KnownAlgorithm& known : knownAlgorithms) {
        if (known.id == algorithm)
            return ZUnicodeString(known.name);
    }
    return Hex(algorithm);
}
