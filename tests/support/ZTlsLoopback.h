#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ZTlsTestEndpoint.h"
#include "zhost/IHostListener.h"
#include "zhost/ZHostServices.h"
#include "zhost/ZLocalHttpProxy.h"
#include "zutils/ISslSocket.h"
#include "zutils/ZRef.h"
#include "zutils/ZSslSocket.h"
#include "zutils/ZSslUserContextBase.h"

// A TLS connection over loopback through the stack a program builds: the
// host's raw socket, ZHttpProxySocket, ZSslSocket, the local CONNECT proxy,
// and a TLS server accepted on the host's listener. The contexts (or the
// TLS sockets) are the caller's, so that any provider can be run.
class ZTlsLoopback {
public:
    // The ends read up to readRoom bytes at a time.
    explicit ZTlsLoopback(std::size_t readRoom = 16 * 1024);
    ~ZTlsLoopback();
    ZTlsLoopback(const ZTlsLoopback&) = delete;
    ZTlsLoopback& operator=(const ZTlsLoopback&) = delete;

    // Starts the host, the proxy and the listener, which accepts one
    // connection; false (with a test failure) when one cannot start.
    bool Start();
    // Connects a client stack with the client context to destination
    // "localhost" through the proxy, and accepts the server end with the
    // server context. True when both OnConnect reports came (whatever
    // their status).
    bool Connect(ZRef<ZSslUserContextBase> clientContext, ZRef<ZSslUserContextBase> serverContext,
                 const wchar_t* targetName);
    // Connects only the client, to a destination of the caller's (an
    // openssl peer, say), and waits for its OnConnect.
    bool ConnectTo(ZRef<ZSslUserContextBase> clientContext, const wchar_t* targetName, const char* host,
                   std::uint16_t port);
    // Only the server: waits for a client of the caller's on the listener
    // (Port()) and starts its handshake; true when one came.
    bool AcceptServer(ZRef<ZSslUserContextBase> serverContext);
    std::uint16_t Port() { return listener->GetPort(); }

    // For stacks the caller builds. The socket a client TLS layer goes on:
    // a host raw socket, through the local proxy when viaProxy.
    ZRef<ISocket> ClientBelow(bool viaProxy);
    // Connects the caller's client TLS socket to host and port; true when
    // its OnConnect came (whatever its status).
    bool ConnectClient(ZRef<ZSslSocket> socket, const char* host, std::uint16_t port);
    // Starts the client's connection without waiting for it.
    void StartClient(ZRef<ZSslSocket> socket, const char* host, std::uint16_t port);
    // The connection the listener accepted; null (with a test failure) when
    // none came in time.
    ZRef<ISocket> WaitAccepted();
    // Starts the handshake of the caller's server TLS socket.
    void StartServer(ZRef<ZSslSocket> socket);
    // Closes both ends, and readies new ones and the listener for one more
    // connection.
    void NextConnection();
    ZLocalHttpProxy& Proxy() { return proxy; }

    // Data both ways, each side's stream checked against what the other
    // sent; why says what went wrong.
    bool ExchangeBothWays(std::uint64_t bytes, std::string& why);
    // The client's close_notify, the server's answer, and the end of the
    // stream at the client.
    bool CloseNotifyBothWays(std::string& why);

    ZSslSocket* ClientSocket() { return client.get(); }
    ZSslSocket* ServerSocket() { return server.get(); }
    ISocket* ServerRaw() { return serverRaw.get(); }
    ZTlsEndpoint& ClientEnd() { return *clientEnd; }
    ZTlsEndpoint& ServerEnd() { return *serverEnd; }
    ZHostServices& Host() { return *host; }
    // The credentials face of a TLS socket.
    static ZRef<ISocketCredentials> CredentialsOf(ZSslSocket* socket);
    // What the peer's certificate of a TLS socket says; false (with a test
    // failure) when there is none.
    static bool PeerCertificateInfo(ZSslSocket* socket, ZCertificateInfo& info);

    // Closes both ends and stops the host; everything the stack held is
    // released afterwards.
    void Finish();

private:
    void StartClient(ZRef<ZSslUserContextBase> clientContext, const wchar_t* targetName, const char* host,
                     std::uint16_t port);

    const std::size_t readRoom;
    // The listener has an accept outstanding that no connection took yet.
    bool acceptPending = false;

    std::unique_ptr<ZHostServices> host;
    ZLocalHttpProxy proxy;
    ZRef<IHostListener> listener;
    ZRef<ZHostAcceptor> acceptor;
    ZRef<IInternetAddress> proxyAddress;
    ZRef<ISocket> clientRaw;
    ZRef<ISocket> tunnel;
    ZRef<ZSslSocket> client;
    ZRef<ISocket> serverRaw;
    ZRef<ZSslSocket> server;
    ZRef<ZTlsEndpoint> clientEnd = ZAdoptRef(new ZTlsEndpoint(readRoom));
    ZRef<ZTlsEndpoint> serverEnd = ZAdoptRef(new ZTlsEndpoint(readRoom));
    bool finished = false;
};
