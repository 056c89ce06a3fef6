/*
 * Connects the provider interface to OpenSSL; CreateOpenSslContext returns 0, needs a non-null
 * out, and leaves the new object to the caller.
 */
#include "ssl/ZSslProviders.h"
#include "zutils/ZOpenSslFunctions.h"
#include "zutils/ZOpenSslUserContext.h"

bool ZSslProviders::IsOpenSslAvailable()
{
    return ZIsOpenSslAvailable();
}

std::uint32_t ZSslProviders::CreateOpenSslContext(bool isServer, ZCertificateContextBase* certificate,
                                                  std::uint32_t flags, ZSslUserContextBase** out)
{
    *out = new OpenSSL::ZSslUserContext(isServer, certificate, flags);
    return 0;
}
