#pragma once

#include <cstdint>

// Makes OpenSSL available to the library: loads libcrypto-3-x64.dll and
// libssl-3-x64.dll from the program's own folder (by full path, never
// through the search path), hands their entry points to the library
// (ZSetOpenSslFunctions), points OpenSSL's provider search at the same
// folder and loads the "legacy" provider (legacy.dll: older key files with
// RC2) and the "default" one. The libraries stay loaded for the life of the
// process.
//
// Once per process: later calls return the first call's result. 0, or the
// platform's error of loading a library, ZUTILS_E_OPENSSL_ENTRY_POINT_MISSING
// for an entry point a library lacks, ZUTILS_E_OPENSSL_PROVIDER_NOT_LOADED
// when the default provider cannot be loaded. A missing legacy provider is
// not a failure (see ZOpenSslHasLegacyProvider).
std::uint32_t ZLoadOpenSsl();

// The legacy provider was loaded by ZLoadOpenSsl.
bool ZOpenSslHasLegacyProvider();
