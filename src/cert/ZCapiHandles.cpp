/*
 * Supplies the closing calls behind the owning handle types, each handle going to the CryptoAPI
 * function that matches its kind. It also reads certificate properties and enhanced key usages in
 * two calls, the first for the size and the second for the data.
 */
#include "zutils/ZCapiHandles.h"

#include <windows.h>
#include <wincrypt.h>

#include <type_traits>

#include "cert/ZCryptHandles.h"

static_assert(std::is_same_v<ZCryptProvTraits::Handle, HCRYPTPROV>, "the header names HCRYPTPROV without <wincrypt.h>");

void ZCertContextTraits::Close(Handle handle) noexcept
{
    CertFreeCertificateContext(handle);
}

void ZCertStoreTraits::Close(Handle handle) noexcept
{
    // With flag 0 the store's memory lasts until the last duplicated certificate context is freed,
    // so those contexts outlive the close.
    CertCloseStore(handle, 0);
}

void ZCertChainTraits::Close(Handle handle) noexcept
{
    CertFreeCertificateChain(handle);
}

void ZCertChainEngineTraits::Close(Handle handle) noexcept
{
    CertFreeCertificateChainEngine(static_cast<HCERTCHAINENGINE>(handle));
}

void ZCryptProvTraits::Close(Handle handle) noexcept
{
    CryptReleaseContext(handle, 0);
}

// Leaves out empty on failure. Structures such as CRYPT_KEY_PROV_INFO hold pointers into this same
// buffer, so out must stay alive and unchanged while they are in use.
bool ZReadCertificateProperty(PCCERT_CONTEXT certificate, DWORD property, std::vector<BYTE>& out)
{
    out.clear();
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(certificate, property, nullptr, &size))
        return false;
    out.resize(size);
    if (!CertGetCertificateContextProperty(certificate, property, out.data(), &size)) {
        out.clear();
        return false;
    }
    out.resize(size);
    return true;
}

// The result points into bytes and lives only as long as that buffer. Null has two meanings, told
// apart by failure: 0 when no usage is listed, otherwise the error code.
const CERT_ENHKEY_USAGE* ZReadEnhancedKeyUsage(PCCERT_CONTEXT certificate, std::vector<BYTE>& bytes,
                                               unsigned* failure)
{
    unsigned error = 0;
    DWORD size = 0;
    if (!CertGetEnhancedKeyUsage(certificate, 0, nullptr, &size)) {
        // CRYPT_E_NOT_FOUND: no usage listed anywhere.
        error = ZLastErrorOr(static_cast<unsigned>(CRYPT_E_NOT_FOUND));
        if (error == static_cast<unsigned>(CRYPT_E_NOT_FOUND))
            error = 0;
    } else if (size != 0) {
        bytes.resize(size);
        auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(bytes.data());
        if (CertGetEnhancedKeyUsage(certificate, 0, usage, &size)) {
            if (failure != nullptr)
                *failure = 0;
            return usage;
        }
        error = ZLastErrorOr(static_cast<unsigned>(CRYPT_E_NOT_FOUND));
    }
    if (failure != nullptr)
        *failure = error;
    return nullptr;
}
