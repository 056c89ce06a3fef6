#pragma once

#include <cstdint>

#include "zutils/ZExport.h"
#include "zutils/ZSslUserContextBase.h"

// The provider's handle types, named without <sspi.h>: CredHandle and
// CtxtHandle are both struct _SecHandle.
struct _SecHandle;

namespace SSPI {

// A Schannel credentials handle shared by the connections of one side:
// connections that use the same holder share the provider's session cache.
// Immutable once made; FreeCredentialsHandle when the last reference goes.
class ZUTILS_API ZSslSessionCache : public ZSslSessionCacheBase {
public:
    // Takes over handle, which the provider gave for the side.
    ZSslSessionCache(bool isServer, const _SecHandle* handle);
    ~ZSslSessionCache() override;
    ZSslSessionCache(const ZSslSessionCache&) = delete;
    ZSslSessionCache& operator=(const ZSslSessionCache&) = delete;

    // For the provider's calls; owned by the holder.
    _SecHandle* GetHandle() noexcept;

private:
    // The 16 bytes of the provider's handle.
    std::uintptr_t handle[2];
};

}
