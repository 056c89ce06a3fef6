/*
 * Turns a provider kind and a certificate into a TLS context. The arguments are checked first,
 * then the matching ZSslProviders factory builds the object, and each failure comes back as a
 * non-zero status with *out null.
 */
#include "zutils/ZCertificateContextBase.h"
#include "zutils/ZSslUserContextBase.h"
#include "zutils/ZStatusCodes.h"

#include "ssl/ZSslProviders.h"

namespace {

constexpr std::uint32_t invalidParameter = 87; // ERROR_INVALID_PARAMETER

bool IsOfKind(ZCertificateContextBase* certificate, std::uint32_t kind)
{
    return certificate == nullptr || certificate->GetKind() == kind;
}

}

std::uint32_t CreateSslUserContext(std::uint32_t kind, bool isServer,
                                   ZCertificateContextBase* certificate, std::uint32_t flags,
                                   IUserContext** out)
{
    if (out != nullptr)
        *out = nullptr;
    const bool schannel = kind == ZSslProviderSchannel;
    if (!schannel && !ZSslProviders::IsOpenSslAvailable())
        return ZUTILS_E_OPENSSL_NOT_AVAILABLE;
    if (!IsOfKind(certificate, schannel ? ZCertificateKindCapi : ZCertificateKindOpenSsl))
        return invalidParameter;
    // A null out makes the call a dry check: 0 then means the kind and certificate are acceptable,
    // and nothing is created.
    if (out == nullptr)
        return 0;
    ZSslUserContextBase* made = nullptr;
    const std::uint32_t status =
        schannel ? ZSslProviders::CreateSchannelContext(isServer, certificate, flags, &made)
                 : ZSslProviders::CreateOpenSslContext(isServer, certificate, flags, &made);
    // A factory that reports 0 without an object still counts as failed.
    if (status != 0 || made == nullptr)
        return status != 0 ? status : ZUTILS_E_TLS_CONTEXT_FAILED;
    *out = made;
    return 0;
}
