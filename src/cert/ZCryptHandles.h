#pragma once

#include <windows.h>
#include <wincrypt.h>
#include <ncrypt.h>

#include <vector>

#include "foundation/ZLastErrorOr.h"
#include "zutils/ZCapiHandles.h"
#include "zutils/ZOwned.h"

// CNG storage providers and keys (NCryptFreeObject).
struct ZNCryptTraits {
    using Handle = NCRYPT_HANDLE;
    static Handle Invalid() noexcept { return 0; }
    static void Close(Handle handle) noexcept { NCryptFreeObject(handle); }
};

class ZCertificateBase;

using ZNCryptHandle = ZOwned<ZNCryptTraits>;

// A property of certificate read whole (size query, then the read); empty
// with GetLastError() set when the certificate has none.
bool ZReadCertificateProperty(PCCERT_CONTEXT certificate, DWORD property, std::vector<BYTE>& out);

// The extended key usage list of certificate, as the platform merges its
// extension and its property, read whole into bytes (which the result
// points into). Null when the certificate lists none or the list cannot be
// read; failure, when given, is then 0 for none listed, else the platform's
// error.
const CERT_ENHKEY_USAGE* ZReadEnhancedKeyUsage(PCCERT_CONTEXT certificate, std::vector<BYTE>& bytes,
                                               unsigned* failure = nullptr);

// The platform certificate of a CryptoAPI certificate object, or null with
// why in status (when given): ERROR_INVALID_PARAMETER for no object,
// ERROR_NOT_SUPPORTED for another provider's, ZUTILS_E_NO_CERTIFICATE for
// one that holds none.
PCCERT_CONTEXT ZCapiCertificateOf(ZCertificateBase* certificate, unsigned* status = nullptr);
