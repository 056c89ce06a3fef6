#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ZTestStream.h"
#include "zhost/IHostListener.h"
#include "zhost/ZHostServices.h"
#include "zhost/ZLocalHttpProxy.h"
#include "zutils/ISslSocket.h"
#include "zutils/ZRef.h"
#include "zutils/ZSslSocket.h"
#include "zutils/ZSslUserContextBase.h"

namespace Interface {
struct TlsEndpointI : ISocketSink, ISslSocketSink {};
}

// One end of a TLS connection as a program runs it: a read always
// outstanding once connected (the connection closed when it failed),
// writes of a stream one after the other, everything it hears noted and
// waited for.
class TlsEndpoint : public ZUnknown<Interface::TlsEndpointI> {
public:
    static constexpr auto patience = std::chrono::seconds(60);

    // Becomes socket's sink and TLS sink.
    void Attach(ZSslSocket* socket);
    // Writes total bytes of a pseudo-random stream in writes of chunk bytes.
    void Stream(std::uint64_t total, std::size_t chunk, std::uint32_t seed);
    // Writes bytes as one write.
    void Send(const std::string& bytes);

    template <class Condition>
    bool WaitUntil(Condition condition)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, patience, [&] { return condition(*this); });
    }

    // Under the lock (in WaitUntil conditions) or after the connection is
    // over.
    bool connected = false;
    std::uint32_t connectError = 0;
    ZStreamChecksum received;
    // The first 64 KiB received.
    std::string head;
    bool ended = false;
    std::uint32_t endError = 0;
    ZStreamChecksum sent;
    std::uint64_t written = 0;
    std::uint32_t writeError = 0;
    bool peerClosed = false;
    bool shutDown = false;
    std::uint32_t shutdownError = 0;

    void OnConnect(std::uint64_t cookie, std::uint32_t error) override;
    void OnRead(std::uint64_t cookie, std::uint32_t error, IBuffer* buffer) override;
    void OnWrite(std::uint64_t cookie, std::uint32_t error, IBuffer* buffer, std::uint64_t bytes) override;
    void OnReadOob(std::uint64_t, std::uint32_t, IBuffer*) override {}
    void OnWriteOob(std::uint64_t, std::uint32_t, IBuffer*, std::uint64_t) override {}
    void OnSslShutdown(std::uint64_t cookie, std::uint32_t error) override;
    void OnPeerClose(std::uint64_t cookie, IUnknown* object) override;
    void OnTrace(std::uint64_t, IUnknown*, IReportMessageParams*, std::uint32_t) override {}
    void OnTraceData(std::uint64_t, IUnknown*, IReportMessageParams*, std::int32_t, const std::uint8_t*,
                     std::uint64_t) override
    {
    }

private:
    template <class Change>
    void Note(Change change)
    {
        {
            std::lock_guard lock(mutex);
            change();
        }
        changed.notify_all();
    }
    void Issue();
    void WriteNext();

    ZSslSocket* socket = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t toSend = 0;
    std::size_t chunkSize = 0;
    ZPatternStream pattern;
};

// Takes the one connection a listener accepts.
class TlsAcceptor : public ZUnknown<IHostAcceptSink> {
public:
    void OnAccept(std::uint64_t cookie, std::uint32_t error, ISocket* socket) override;
    // The accepted connection; null when none came in time.
    ZRef<ISocket> Wait();

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::uint32_t status = 0;
    ZRef<ISocket> accepted;
};

// A TLS connection over loopback through the stack a program builds: the
// host's raw socket, ZHttpProxySocket, ZSslSocket, the local CONNECT proxy,
// and a TLS server accepted on the host's listener. The contexts are the
// caller's, so that any provider can be run.
class TlsLoopback {
public:
    TlsLoopback();
    ~TlsLoopback();
    TlsLoopback(const TlsLoopback&) = delete;
    TlsLoopback& operator=(const TlsLoopback&) = delete;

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

    // Data both ways, each side's stream checked against what the other
    // sent; why says what went wrong.
    bool ExchangeBothWays(std::uint64_t bytes, std::string& why);
    // The client's close_notify, the server's answer, and the end of the
    // stream at the client.
    bool CloseNotifyBothWays(std::string& why);

    ZSslSocket* ClientSocket() { return client.get(); }
    ZSslSocket* ServerSocket() { return server.get(); }
    ISocket* ServerRaw() { return serverRaw.get(); }
    TlsEndpoint& ClientEnd() { return *clientEnd; }
    TlsEndpoint& ServerEnd() { return *serverEnd; }
    ZHostServices& Host() { return *host; }
    // The credentials face of a TLS socket.
    static ZRef<ISocketCredentials> CredentialsOf(ZSslSocket* socket);

    // Closes both ends and stops the host; everything the stack held is
    // released afterwards.
    void Finish();

private:
    void StartClient(ZRef<ZSslUserContextBase> clientContext, const wchar_t* targetName, const char* host,
                     std::uint16_t port);

    std::unique_ptr<ZHostServices> host;
    ZLocalHttpProxy proxy;
    ZRef<IHostListener> listener;
    ZRef<TlsAcceptor> acceptor;
    ZRef<IInternetAddress> proxyAddress;
    ZRef<ISocket> clientRaw;
    ZRef<ISocket> tunnel;
    ZRef<ZSslSocket> client;
    ZRef<ISocket> serverRaw;
    ZRef<ZSslSocket> server;
    ZRef<TlsEndpoint> clientEnd = ZAdoptRef(new TlsEndpoint);
    ZRef<TlsEndpoint> serverEnd = ZAdoptRef(new TlsEndpoint);
    bool finished = false;
};
