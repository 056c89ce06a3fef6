/*
 * Runs a TLS connection over loopback for tests: a client ZSslSocket goes through the local
 * CONNECT proxy to a listener, and the accepted raw socket is wrapped in a server ZSslSocket.
 * Start must succeed first, then Connect, or ConnectTo and AcceptServer, and only then the
 * exchange and close steps. Socket callbacks note their results in one TlsEndpoint per side, where
 * the test waits for them with WaitUntil. Endpoints also account for the bytes sent and received,
 * so the two sides can be compared. Finish takes everything down in a fixed order.
 */
#include "TlsLoopback.h"

#include <gtest/gtest.h>

#include "zhost/ZHostDispatcher.h"
#include "zutils/ZAddressIPv4.h"
#include "zutils/ZBasicBuffer.h"
#include "zutils/ZHttpProxySocket.h"

namespace {

// OnConnect ignores its cookie, so this value decides nothing.
constexpr std::uint64_t connectCookie = 0xC0;
constexpr std::size_t readRoom = 16 * 1024;

}

// Must come before ConnectByName or Negotiate, because their results arrive only through these
// sinks.
void TlsEndpoint::Attach(ZSslSocket* own)
{
    socket = own;
    socket->SetSink(static_cast<ISocketSink*>(this));
    socket->SetSslSink(static_cast<ISslSocketSink*>(this), 0, nullptr);
}

// Starts a chain of writes with one outstanding at a time. For 1048576 bytes in chunks of 60000
// that is 17 full writes and a last one of 28576. chunk must be above zero, or the remaining total
// would never shrink.
void TlsEndpoint::Stream(std::uint64_t total, std::size_t chunk, std::uint32_t seed)
{
    {
        std::lock_guard lock(mutex);
        toSend = total;
        chunkSize = chunk;
        pattern = ZPatternStream(seed);
    }
    WriteNext();
}

void TlsEndpoint::Send(const std::string& bytes)
{
    ZRef<IBuffer> buffer = ZAdoptRef<IBuffer>(new ZBasicBuffer(bytes.data(), bytes.size(), false));
    {
        std::lock_guard lock(mutex);
        // Counted before the write, since the peer may receive the bytes before Write returns.
        sent.Add(buffer->GetData(), buffer->GetDataLength());
    }
    // Cookie 0 keeps OnWrite from continuing a stream after this write; WriteNext uses 1.
    socket->Write(0, buffer.get());
}

void TlsEndpoint::WriteNext()
{
    ZRef<IBuffer> buffer;
    {
        std::lock_guard lock(mutex);
        if (toSend == 0)
            return;
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(chunkSize, toSend));
        buffer = ZAdoptRef<IBuffer>(new ZBasicBuffer(count, false));
        buffer->SetDataLength(count);
        std::uint8_t* bytes = buffer->GetData();
        pattern.Fill(bytes, count);
        sent.Add(bytes, count);
        toSend -= count;
    }
    // Written outside the lock, because the completion comes back through OnWrite, which updates
    // this endpoint and calls WriteNext again.
    socket->Write(1, buffer.get());
}

void TlsEndpoint::Issue()
{
    // The local reference ends with this statement, so a pending read relies on the one the socket
    // holds.
    socket->Read(0, ZAdoptRef<IBuffer>(new ZBasicBuffer(readRoom, false)).get());
}

void TlsEndpoint::OnConnect(std::uint64_t, std::uint32_t error)
{
    // Noted before the socket is closed on failure, so a waiting test finds connected set together
    // with the error.
    Note([&] {
        connected = true;
        connectError = error;
    });
    if (error == 0)
        Issue();
    else
        socket->Close();
}

void TlsEndpoint::OnRead(std::uint64_t, std::uint32_t error, IBuffer* buffer)
{
    // No error and no bytes is the clean end of the stream: ended is set with endError 0, and no
    // further read is issued.
    const bool more = error == 0 && buffer->GetDataLength() > 0;
    Note([&] {
        if (more) {
            received.Add(buffer->GetData(), buffer->GetDataLength());
            // The limit is tested before appending, so head can pass 65536 by up to one read.
            // received still counts everything.
            if (head.size() < 65536)
                head.append(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetDataLength());
        } else {
            ended = true;
            endError = error;
        }
    });
    if (more)
        Issue();
}

void TlsEndpoint::OnWrite(std::uint64_t cookie, std::uint32_t error, IBuffer*, std::uint64_t bytes)
{
    Note([&] {
        // Keeps the first error; later ones are often just its consequence. A failed write also
        // ends the chain below.
        if (error != 0 && writeError == 0)
            writeError = error;
        written += bytes;
    });
    if (cookie == 1 && error == 0)
        WriteNext();
}

void TlsEndpoint::OnSslShutdown(std::uint64_t, std::uint32_t error)
{
    Note([&] {
        shutDown = true;
        shutdownError = error;
    });
}

void TlsEndpoint::OnPeerClose(std::uint64_t, IUnknown*)
{
    Note([&] { peerClosed = true; });
}

void TlsAcceptor::OnAccept(std::uint64_t, std::uint32_t error, ISocket* socket)
{
    {
        std::lock_guard lock(mutex);
        status = error;
        accepted = ZShareRef(socket);
        done = true;
    }
    changed.notify_all();
}

// Waits at most TlsEndpoint::patience. The done flag covers a connection accepted before the wait
// began, and a timeout returns null.
ZRef<ISocket> TlsAcceptor::Wait()
{
    std::unique_lock lock(mutex);
    changed.wait_for(lock, TlsEndpoint::patience, [&] { return done; });
    return accepted;
}

TlsLoopback::TlsLoopback() = default;

TlsLoopback::~TlsLoopback()
{
    Finish();
}

bool TlsLoopback::Start()
{
    host = std::make_unique<ZHostServices>();
    if (host->GetStartError() != 0) {
        ADD_FAILURE() << "host services: " << host->GetStartError();
        return false;
    }
    if (!proxy.Start("127.0.0.1")) {
        ADD_FAILURE() << "the local proxy does not listen";
        return false;
    }
    // proxyAddress owns the object; the plain pointer is kept only to call Parse. The proxy has to
    // be running already, as its port is read here.
    auto* address = new ZAddressIPv4;
    proxyAddress = ZAdoptRef<IInternetAddress>(address);
    address->Parse(proxy.Address().c_str(), proxy.Port());
    listener = ZAdoptRef(host->CreateListener());
    acceptor = ZAdoptRef(new TlsAcceptor);
    listener->SetSink(acceptor.get());
    // Port 0 lets the system choose a free port, which Connect later reads with GetPort.
    if (listener->Listen("127.0.0.1", 0, 4) != 0) {
        ADD_FAILURE() << "the listener does not listen";
        return false;
    }
    // The one connection the server end accepts.
    listener->Accept(1);
    return true;
}

// Stacks the client as TLS over the proxy tunnel over a raw socket, then connects without waiting.
// where and port say where the tunnel leads; targetName goes to the TLS layer alone.
void TlsLoopback::StartClient(ZRef<ZSslUserContextBase> clientContext, const wchar_t* targetName, const char* where,
                              std::uint16_t port)
{
    clientRaw = ZAdoptRef(host->CreateSocket());
    tunnel = ZAdoptRef<ISocket>(new ZHttpProxySocket(proxyAddress.get(), clientRaw.get()));
    client = ZAdoptRef(new ZSslSocket(tunnel.get(), clientContext.get(), targetName, host->GetDispatcher()));
    clientEnd->Attach(client.get());
    client->ConnectByName(connectCookie, where, port, 0);
}

// True means that the handshake has ended, not that it succeeded: the caller reads connectError. A
// null context or a timeout gives false.
bool TlsLoopback::ConnectTo(ZRef<ZSslUserContextBase> clientContext, const wchar_t* targetName, const char* where,
                            std::uint16_t port)
{
    if (!clientContext)
        return false;
    StartClient(std::move(clientContext), targetName, where, port);
    return clientEnd->WaitUntil([](TlsEndpoint& end) { return end.connected; });
}

bool TlsLoopback::AcceptServer(ZRef<ZSslUserContextBase> serverContext)
{
    if (!serverContext)
        return false;
    serverRaw = acceptor->Wait();
    if (!serverRaw) {
        ADD_FAILURE() << "no connection reached the listener";
        return false;
    }
    server = ZAdoptRef(new ZSslSocket(serverRaw.get(), serverContext.get(), nullptr, host->GetDispatcher()));
    serverEnd->Attach(server.get());
    // The connection already exists, so only the handshake is started. Its result reaches
    // OnConnect, and this method does not wait for it.
    server->Negotiate(2);
    return true;
}

bool TlsLoopback::Connect(ZRef<ZSslUserContextBase> clientContext, ZRef<ZSslUserContextBase> serverContext,
                          const wchar_t* targetName)
{
    if (!clientContext || !serverContext)
        return false;
    // Waiting for the client here would stall, since its handshake needs the server set up next.
    // The host stays "localhost" whatever targetName is, so a test can vary the checked name
    // alone.
    StartClient(std::move(clientContext), targetName, "localhost", listener->GetPort());
    if (!AcceptServer(std::move(serverContext)))
        return false;
    const bool clientDone = clientEnd->WaitUntil([](TlsEndpoint& end) { return end.connected; });
    // A server whose client gave up hears of it when the connection goes.
    if (clientDone && clientEnd->connectError != 0)
        return true;
    // Accepting ended as well stops the wait early when the server's stream ends without a
    // completed handshake.
    return clientDone && serverEnd->WaitUntil([](TlsEndpoint& end) { return end.connected || end.ended; });
}

bool TlsLoopback::ExchangeBothWays(std::uint64_t bytes, std::string& why)
{
    // Totals run over the whole connection, so the goal is set relative to them and the exchange
    // can be repeated: with 100 bytes already received, 1000 more make the goal 1100.
    const std::uint64_t clientBefore = serverEnd->received.length;
    const std::uint64_t serverBefore = clientEnd->received.length;
    clientEnd->Stream(bytes, 60000, 1);
    serverEnd->Stream(bytes, 25000, 2);
    const auto arrived = [&](TlsEndpoint& end, std::uint64_t want) {
        return end.WaitUntil([&](TlsEndpoint& e) { return e.received.length >= want || e.ended; });
    };
    if (!arrived(*serverEnd, clientBefore + bytes) || !arrived(*clientEnd, serverBefore + bytes)) {
        why = "the data did not arrive in time";
        return false;
    }
    if (serverEnd->ended || clientEnd->ended) {
        why = "a stream ended early with " + std::to_string(serverEnd->ended ? serverEnd->endError : clientEnd->endError);
        return false;
    }
    // Compares everything since the connection began, so bytes from an earlier Send count too.
    if (!(serverEnd->received == clientEnd->sent) || !(clientEnd->received == serverEnd->sent)) {
        why = "the data arrived changed";
        return false;
    }
    return true;
}

bool TlsLoopback::CloseNotifyBothWays(std::string& why)
{
    client->SslShutdown(3, 1);
    if (!serverEnd->WaitUntil([](TlsEndpoint& end) { return end.peerClosed; })) {
        why = "the server did not hear the client's close_notify";
        return false;
    }
    // Checked before the server answers, so the client's shutdown must complete without the
    // server's close_notify.
    if (!clientEnd->WaitUntil([](TlsEndpoint& end) { return end.shutDown; }) || clientEnd->shutdownError != 0) {
        why = "the client's SslShutdown did not complete";
        return false;
    }
    server->SslShutdown(4, 1);
    if (!serverEnd->WaitUntil([](TlsEndpoint& end) { return end.shutDown; }) || serverEnd->shutdownError != 0) {
        why = "the server's close_notify was not sent";
        return false;
    }
    // The server goes; the client's stream ends cleanly behind the
    // close_notify it stepped over.
    server->Close();
    if (!clientEnd->WaitUntil([](TlsEndpoint& end) { return end.ended; })) {
        why = "the client's stream did not end";
        return false;
    }
    if (clientEnd->endError != 0) {
        why = "the client's stream ended with " + std::to_string(clientEnd->endError);
        return false;
    }
    return true;
}

ZRef<ISocketCredentials> TlsLoopback::CredentialsOf(ZSslSocket* socket)
{
    void* face = nullptr;
    if (socket == nullptr || FAILED(socket->QueryInterface(IID_ISocketCredentials, &face)))
        return nullptr;
    // QueryInterface has already added a reference for the caller, so it is adopted rather than
    // counted twice.
    return ZRef<ISocketCredentials>(static_cast<ISocketCredentials*>(face), ZAdopt);
}

// Can run early and again from the destructor; finished makes the second call do nothing. The null
// checks cover a Start that failed halfway. Sockets are closed and the host stopped before
// references are dropped, and the host goes last because it created the sockets and its dispatcher
// serves them.
void TlsLoopback::Finish()
{
    if (finished)
        return;
    finished = true;
    if (client)
        client->Close();
    if (server)
        server->Close();
    if (listener)
        listener->Close();
    if (host)
        host->Stop();
    client.reset();
    server.reset();
    tunnel.reset();
    clientRaw.reset();
    serverRaw.reset();
    listener.reset();
    acceptor.reset();
    proxy.Stop();
    host.reset();
}
