#pragma once

#include <windows.h>
#include <wincrypt.h>
#include <ncrypt.h>

#include <vector>

#include "zutils/ZOwned.h"

// CryptoAPI provider handles (CryptReleaseContext).
struct ZCryptProvTraits {
    using Handle = HCRYPTPROV;
    static Handle Invalid() noexcept { return 0; }
    static void Close(Handle handle) noexcept { CryptReleaseContext(handle, 0); }
};

// CNG storage providers and keys (NCryptFreeObject).
struct ZNCryptTraits {
    using Handle = NCRYPT_HANDLE;
    static Handle Invalid() noexcept { return 0; }
    static void Close(Handle handle) noexcept { NCryptFreeObject(handle); }
};

using ZCryptProv = ZOwned<ZCryptProvTraits>;
using ZNCryptHandle = ZOwned<ZNCryptTraits>;

// A property of certificate read whole (size query, then the read); empty
// with GetLastError() set when the certificate has none.
bool ZReadCertificateProperty(PCCERT_CONTEXT certificate, DWORD property, std::vector<BYTE>& out);

// The thread's last error, or fallback when the platform failed without
// setting one (several of Wine's functions do), so that a failure is never
// recorded as code 0.
inline unsigned ZLastErrorOr(unsigned fallback)
{
    const DWORD error = GetLastError();
    return error != 0 ? error : fallback;
}
