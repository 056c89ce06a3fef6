/*
 * Builds the Schannel context for CreateSslUserContext, or returns the load error when the
 * security function table could not be had.
 */
#include "ssl/ZSslProviders.h"

#include "zutils/ZSspiSslUserContext.h"

#include "ssl/ZSspiProvider.h"

std::uint32_t ZSslProviders::CreateSchannelContext(bool isServer, ZCertificateContextBase* certificate,
                                                   std::uint32_t flags, ZSslUserContextBase** out)
{
    *out = nullptr;
    // Without the provider's table no context could do anything.
    if (ZSspiProvider::Table() == nullptr)
        return ZSspiProvider::LoadError();
    *out = new SSPI::ZSslUserContext(isServer, certificate, flags);
    return 0;
}
