#include "support/Stack.h"

#include "zhost/ZHostServices.h"
#include "zutils/IInternetAddress.h"
#include "zutils/ISocket.h"
#include "zutils/ZHttpProxySocket.h"
#include "zutils/ZString.h"

namespace tool {

SocketStack::SocketStack(ZHostServices& host, const Endpoint* proxy) : raw(host.CreateSocket(), ZAdopt)
{
    if (!raw || proxy == nullptr) {
        top = raw;
        return;
    }
    ZRef<IInternetAddress> address = NumericAddress(proxy->host, proxy->port);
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
