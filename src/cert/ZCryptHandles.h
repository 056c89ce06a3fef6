#pragma once

#include <windows.h>
#include <wincrypt.h>
#include <ncrypt.h>

#include <vector>

#include "foundation/ZLastErrorOr.h"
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
