#include "zutils/ZCapiHandles.h"

#include <windows.h>
#include <wincrypt.h>

#include "cert/ZCryptHandles.h"

void ZCertContextTraits::Close(Handle handle) noexcept
{
    CertFreeCertificateContext(handle);
}

void ZCertStoreTraits::Close(Handle handle) noexcept
{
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
