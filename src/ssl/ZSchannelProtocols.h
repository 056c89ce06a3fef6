#pragma once

#include <cstdint>

#include "zutils/ZUnicodeString.h"

// Schannel's protocols as the library names them and as the policy word
// allows them, and the names of its algorithm identifiers.
namespace ZSchannelProtocols {

struct Row {
    const wchar_t* name;
    // The policy word's bit; 0 for protocols that are never enabled.
    std::uint32_t policyBit;
    // The provider's SP_PROT_* bits of each side.
    std::uint32_t clientBit;
    std::uint32_t serverBit;
};

// The ten rows, in the order names are listed.
const Row* Rows() noexcept;
std::size_t RowCount() noexcept;

// The provider bits of the side for every row whose policy bit is in
// policy (Enabled), or whose policy bit is absent or not in it (Disabled).
std::uint32_t EnabledBits(std::uint32_t policy, bool server) noexcept;
std::uint32_t DisabledBits(std::uint32_t policy, bool server) noexcept;
// Both sides' provider bits of every row whose policy bit is in policy.
std::uint32_t BitsOfPolicy(std::uint32_t policy) noexcept;

// The policy bits of the rows whose client or server bit is in protocols.
std::uint32_t PolicyOf(std::uint32_t protocols) noexcept;

// The names of the rows whose client or server bit is in protocols,
// joined by ","; bits no row has are written as "0x%1!X!".
ZUnicodeString NamesOfProtocols(std::uint32_t protocols);
// The names of the rows whose policy bit is in mask, joined by ",".
ZUnicodeString NamesOfPolicy(std::uint32_t mask);

// The platform's name of an algorithm identifier, else the library's
// table's, else "0x%1!X!".
ZUnicodeString AlgorithmName(std::uint32_t algorithm);

}
