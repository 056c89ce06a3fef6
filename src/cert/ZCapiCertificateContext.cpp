/*
 * Wraps a CryptoAPI certificate context, taking a reference of its own by duplication, so the
 * caller keeps the one passed in.
 */
#include "zutils/ZCapiCertificateContext.h"

#include <windows.h>
#include <wincrypt.h>

namespace CAPI {

ZCertificateContext::ZCertificateContext(const _CERT_CONTEXT* certificate)
    : certificate(certificate != nullptr ? CertDuplicateCertificateContext(certificate) : nullptr)
{
}

std::uint32_t ZCertificateContext::GetKind()
{
    return ZCertificateKindCapi;
}

}
