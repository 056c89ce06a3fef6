/*
 * Owns one Schannel credentials handle: the constructor copies the given handle bytewise and the
 * destructor frees it, so the code that acquired it must not free it as well.
 */
#include "zutils/ZSspiSslSessionCache.h"

#include <cstring>

#include "ssl/ZSspiProvider.h"

static_assert(sizeof(CredHandle) == 2 * sizeof(std::uintptr_t));

namespace SSPI {

ZSslSessionCache::ZSslSessionCache(bool isServer, const _SecHandle* given)
    : ZSslSessionCacheBase(ZSslProviderSchannel, isServer)
{
    std::memcpy(handle, given, sizeof handle);
}

ZSslSessionCache::~ZSslSessionCache()
{
    if (const SecurityFunctionTableW* sspi = ZSspiProvider::Table())
        sspi->FreeCredentialsHandle(GetHandle());
}

_SecHandle* ZSslSessionCache::GetHandle() noexcept
{
    return reinterpret_cast<_SecHandle*>(handle);
}

}
