#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/Parse.h"
#include "zutils/ZRef.h"

class ZCertificateContextBase;
class ZHostServices;
class ZSslSocket;
struct ISocket;

namespace tool {

// The TLS layer of a client stack.
struct TlsClientSettings {
    // CreateSslUserContext's kind and policy word.
    std::uint32_t kind = 0;
    std::uint32_t policy = 0;
    // The name the server's certificate is checked for; empty checks none.
    std::wstring serverName;
    // What this end presents (may be null).
    ZCertificateContextBase* certificate = nullptr;
};

// A connection's socket stack as a program builds it: the host's raw TCP
// socket at the bottom, with a proxy the HTTP CONNECT tunnel on it, and
// with TLS settings a TLS layer on top.
class SocketStack {
public:
    // proxy and tls may be null. A proxy given numerically is reached at
    // that address; a name is resolved when the tunnel connects.
    SocketStack(ZHostServices& host, const Endpoint* proxy, const TlsClientSettings* tls = nullptr);
    ~SocketStack();
    SocketStack(const SocketStack&) = delete;
    SocketStack& operator=(const SocketStack&) = delete;

    // Null when the host services are not running.
    ISocket* Top() const { return top.get(); }
    // The TLS layer; null without TLS.
    ZSslSocket* Tls() const { return tls.get(); }

private:
    ZRef<ISocket> raw;
    ZRef<ISocket> top;
    ZRef<ZSslSocket> tls;
};

// The TLS layer of an accepted connection (its handshake not started),
// presenting certificate through the provider kind with the policy word.
ZRef<ZSslSocket> ServerTlsLayer(ISocket* accepted, std::uint32_t kind, ZCertificateContextBase* certificate,
                                std::uint32_t policy);

}  // namespace tool
