#pragma once

#define SECURITY_WIN32
#include <windows.h>
#include <sspi.h>

#include <cstdint>

// The provider interface every Schannel call goes through: the function
// table the library took from the security library when it was loaded (or
// the one a test installed in its place).
namespace ZSspiProvider {

// Called once from the library's start-up. The security library is one of
// the library's imports, so the loader has mapped it before the start-up
// runs: nothing is loaded here, and InitSecurityInterfaceW only hands out
// its table.
void Load() noexcept;

// The table in use; null when none could be obtained (every operation then
// fails with LoadError()).
const SecurityFunctionTableW* Table() noexcept;

// The security library's module, whose message table explains provider
// statuses.
HMODULE Module() noexcept;

// Why Table() is null.
std::uint32_t LoadError() noexcept;

// Whether the provider checks a server's certificate itself during a
// client handshake. Wine's Schannel never does, so there the library makes
// the check the provider makes on Windows.
bool ChecksServerCertificates() noexcept;

}
