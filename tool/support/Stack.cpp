#include "support/Stack.h"

#include "zhost/ZHostServices.h"
#include "zutils/IInternetAddress.h"
#include "zutils/ISocket.h"
#include "zutils/ZAddressIPv4.h"
#include "zutils/ZAddressIPv6.h"
#include "zutils/ZHttpProxySocket.h"
#include "zutils/ZString.h"

namespace tool {

namespace {

ZRef<IInternetAddress> NumericAddress(const Endpoint& endpoint)
{
    ZRef<IInternetAddress> v4(new ZAddressIPv4, ZAdopt);
    if (v4->Parse(endpoint.host.c_str(), endpoint.port))
        return v4;
    ZRef<IInternetAddress> v6(new ZAddressIPv6, ZAdopt);
    if (v6->Parse(endpoint.host.c_str(), endpoint.port))
        return v6;
    return nullptr;
}

}  // namespace

SocketStack::SocketStack(ZHostServices& host, const Endpoint* proxy) : raw(host.CreateSocket(), ZAdopt)
{
    if (!raw || proxy == nullptr) {
        top = raw;
        return;
    }
    ZRef<IInternetAddress> address = NumericAddress(*proxy);
    ZRef<ZHttpProxySocket> tunnel(new ZHttpProxySocket(address.get(), raw.get()), ZAdopt);
    if (!address)
        tunnel->SetProxyHost(ZString(proxy->host.c_str()), proxy->port);
    top = tunnel;
}

SocketStack::~SocketStack()
{
    if (top)
        top->Close();
}

}  // namespace tool
