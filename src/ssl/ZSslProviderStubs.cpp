#include "ssl/ZSslProviders.h"

// Stand-ins until a provider is built into the library: no context can be
// made, and OpenSSL is never available.
namespace {

constexpr std::uint32_t notSupported = 50; // ERROR_NOT_SUPPORTED

}

std::uint32_t ZSslProviders::CreateSchannelContext(bool, ZCertificateContextBase*, std::uint32_t,
                                                   ZSslUserContextBase** out)
{
    *out = nullptr;
    return notSupported;
}

bool ZSslProviders::IsOpenSslAvailable()
{
    return false;
}

std::uint32_t ZSslProviders::CreateOpenSslContext(bool, ZCertificateContextBase*, std::uint32_t,
                                                  ZSslUserContextBase** out)
{
    *out = nullptr;
    return notSupported;
}
