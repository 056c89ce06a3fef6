/*
 * Ties a certificate to its private key; the kind lets ZSslUserContext's constructor downcast a
 * base pointer to this type.
 */
#include "zutils/ZOpenSslCertificateContext.h"

namespace OpenSSL {

ZCertificateContext::ZCertificateContext(X509* certificate, EVP_PKEY* privateKey) noexcept
    : certificate(certificate), privateKey(privateKey)
{
}

ZCertificateContext::~ZCertificateContext() = default;

std::uint32_t ZCertificateContext::GetKind()
{
    return ZCertificateKindOpenSsl;
}

}
