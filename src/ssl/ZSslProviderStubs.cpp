#include "ssl/ZSslProviders.h"

// Stand-ins until the OpenSSL provider is built into the library: it is
// never available, and no context can be made.
namespace {

constexpr std::uint32_t notSupported = 50; // ERROR_NOT_SUPPORTED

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
