/*
 * Assembles a client's socket in layers: a raw socket, an optional HTTP proxy tunnel, then
 * optional TLS. Each layer wraps the current top and takes its place, so TLS runs inside the
 * tunnel and closing top is all the destructor does. ServerTlsLayer wraps an accepted socket for
 * the server's side.
 */
#include "support/Stack.h"

#include "zhost/ZHostServices.h"
#include "zutils/IInternetAddress.h"
#include "zutils/ISocket.h"
#include "zutils/ZHttpProxySocket.h"
#include "zutils/ZSslSocket.h"
#include "zutils/ZString.h"

namespace tool {

SocketStack::SocketStack(ZHostServices& host, const Endpoint* proxy, const TlsClientSettings* settings)
    : raw(host.CreateSocket(), ZAdopt)
{
    top = raw;
    // Without a raw socket nothing is layered and top stays null, which the destructor allows for.
    if (!raw)
        return;
    if (proxy != nullptr) {
        ZRef<IInternetAddress> address = NumericAddress(proxy->host, proxy->port);
        ZRef<ZHttpProxySocket> tunnel(new ZHttpProxySocket(address.get(), raw.get()), ZAdopt);
        // A proxy given by name has no numeric address, so the tunnel gets the name instead.
        if (!address)
            tunnel->SetProxyHost(ZString(proxy->host.c_str()), proxy->port);
        top = tunnel;
    }
    if (settings != nullptr) {
        tls = ZRef<ZSslSocket>(new ZSslSocket(top.get(), settings->kind, false,
                                              settings->serverName.empty() ? nullptr : settings->serverName.c_str(),
                                              settings->certificate, settings->policy, nullptr),
                               ZAdopt);
        top = ZRef<ISocket>(tls.get(), ZAddRef);
    }
}

SocketStack::~SocketStack()
{
    if (top)
        top->Close();
}

ZRef<ZSslSocket> ServerTlsLayer(ISocket* accepted, std::uint32_t kind, ZCertificateContextBase* certificate,
                                std::uint32_t policy)
{
    return ZRef<ZSslSocket>(new ZSslSocket(accepted, kind, true, nullptr, certificate, policy, nullptr), ZAdopt);
}

}  // namespace tool
