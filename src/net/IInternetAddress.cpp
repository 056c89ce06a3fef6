#include <winsock2.h>
#include <ws2tcpip.h>

#include "zutils/IInternetAddress.h"

#include <new>

#include "zutils/ZAddressIPv4.h"
#include "zutils/ZAddressIPv6.h"
#include "zutils/ZRef.h"

namespace {

IInternetAddress* NewForFamily(int family)
{
    if (family == AF_INET)
        return new ZAddressIPv4;
    if (family == AF_INET6)
        return new ZAddressIPv6;
    return nullptr;
}

}

IInternetAddress* CreateAddressFromAddrinfo(const addrinfo* info)
{
    if (!info)
        return nullptr;
    ZRef<IInternetAddress> created = ZAdoptRef(NewForFamily(info->ai_family));
    if (created && !created->SetFromAddrinfo(info))
        return nullptr;
    return created.detach();
}

IInternetAddress* CreateAddressFromSockaddr(const sockaddr* address, std::size_t length)
{
    // The family alone needs the first bytes; SetFromSockaddr checks the rest.
    if (!address || length < sizeof(address->sa_family))
        return nullptr;
    ZRef<IInternetAddress> created = ZAdoptRef(NewForFamily(address->sa_family));
    if (created && !created->SetFromSockaddr(address, length))
        return nullptr;
    return created.detach();
}
