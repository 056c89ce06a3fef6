#include "ssl/ZSslProviders.h"

// Stand-in until the Schannel provider is built into the library: no
// context can be made.
namespace {

constexpr std::uint32_t notSupported = 50; // ERROR_NOT_SUPPORTED

}

std::uint32_t ZSslProviders::CreateSchannelContext(bool, ZCertificateContextBase*, std::uint32_t,
                                                   ZSslUserContextBase** out)
{
    *out = nullptr;
    return notSupported;
}
