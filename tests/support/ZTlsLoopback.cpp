#include "ZTlsLoopback.h"

#include <gtest/gtest.h>

#include "zhost/ZHostDispatcher.h"
#include "zutils/ZAddressIPv4.h"
#include "zutils/ZBasicBuffer.h"
#include "zutils/ZHttpProxySocket.h"

namespace {

constexpr std::uint64_t connectCookie = 0xC0;

}

ZTlsLoopback::ZTlsLoopback(std::size_t readRoom) : readRoom(readRoom) {}

ZTlsLoopback::~ZTlsLoopback()
{
    Finish();
}

bool ZTlsLoopback::Start()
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
    auto* address = new ZAddressIPv4;
    proxyAddress = ZAdoptRef<IInternetAddress>(address);
    address->Parse(proxy.Address().c_str(), proxy.Port());
    listener = ZAdoptRef(host->CreateListener());
    acceptor = ZAdoptRef(new ZHostAcceptor);
    listener->SetSink(acceptor.get());
    if (listener->Listen("127.0.0.1", 0, 4) != 0) {
        ADD_FAILURE() << "the listener does not listen";
        return false;
    }
    // The one connection the server end accepts.
    listener->Accept(1);
    acceptPending = true;
    return true;
}

ZRef<ISocket> ZTlsLoopback::ClientBelow(bool viaProxy)
{
    clientRaw = ZAdoptRef(host->CreateSocket());
    if (!viaProxy)
        return clientRaw;
    tunnel = ZAdoptRef<ISocket>(new ZHttpProxySocket(proxyAddress.get(), clientRaw.get()));
    return tunnel;
}

void ZTlsLoopback::StartClient(ZRef<ZSslSocket> socket, const char* where, std::uint16_t port)
{
    client = std::move(socket);
    clientEnd->Attach(client.get());
    client->ConnectByName(connectCookie, where, port, 0);
}

bool ZTlsLoopback::ConnectClient(ZRef<ZSslSocket> socket, const char* where, std::uint16_t port)
{
    StartClient(std::move(socket), where, port);
    return clientEnd->WaitUntil([](ZTlsEndpoint& end) { return end.connected; });
}

void ZTlsLoopback::StartClient(ZRef<ZSslUserContextBase> clientContext, const wchar_t* targetName, const char* where,
                               std::uint16_t port)
{
    ZRef<ISocket> below = ClientBelow(true);
    StartClient(ZAdoptRef(new ZSslSocket(below.get(), clientContext.get(), targetName, host->GetDispatcher())),
                where, port);
}

bool ZTlsLoopback::ConnectTo(ZRef<ZSslUserContextBase> clientContext, const wchar_t* targetName, const char* where,
                             std::uint16_t port)
{
    if (!clientContext)
        return false;
    StartClient(std::move(clientContext), targetName, where, port);
    return clientEnd->WaitUntil([](ZTlsEndpoint& end) { return end.connected; });
}

ZRef<ISocket> ZTlsLoopback::WaitAccepted()
{
    serverRaw = acceptor->Wait();
    if (!serverRaw)
        ADD_FAILURE() << "no connection reached the listener";
    else
        acceptPending = false;
    return serverRaw;
}

void ZTlsLoopback::StartServer(ZRef<ZSslSocket> socket)
{
    server = std::move(socket);
    serverEnd->Attach(server.get());
    server->Negotiate(2);
}

bool ZTlsLoopback::AcceptServer(ZRef<ZSslUserContextBase> serverContext)
{
    if (!serverContext || !WaitAccepted())
        return false;
    StartServer(ZAdoptRef(new ZSslSocket(serverRaw.get(), serverContext.get(), nullptr, host->GetDispatcher())));
    return true;
}

void ZTlsLoopback::NextConnection()
{
    for (ZRef<ZSslSocket>* socket : {&client, &server}) {
        if (*socket)
            (*socket)->Close();
    }
    clientEnd = ZAdoptRef(new ZTlsEndpoint(readRoom));
    serverEnd = ZAdoptRef(new ZTlsEndpoint(readRoom));
    if (acceptPending)
        return;
    acceptor = ZAdoptRef(new ZHostAcceptor);
    listener->SetSink(acceptor.get());
    listener->Accept(1);
    acceptPending = true;
}

bool ZTlsLoopback::Connect(ZRef<ZSslUserContextBase> clientContext, ZRef<ZSslUserContextBase> serverContext,
                          const wchar_t* targetName)
{
    if (!clientContext || !serverContext)
        return false;
    StartClient(std::move(clientContext), targetName, "localhost", listener->GetPort());
    if (!AcceptServer(std::move(serverContext)))
        return false;
    const bool clientDone = clientEnd->WaitUntil([](ZTlsEndpoint& end) { return end.connected; });
    // A server whose client gave up hears of it when the connection goes.
    if (clientDone && clientEnd->connectError != 0)
        return true;
    return clientDone && serverEnd->WaitUntil([](ZTlsEndpoint& end) { return end.connected || end.ended; });
}

bool ZTlsLoopback::ExchangeBothWays(std::uint64_t bytes, std::string& why)
{
    const std::uint64_t clientBefore = serverEnd->received.size();
    const std::uint64_t serverBefore = clientEnd->received.size();
    clientEnd->Stream(bytes, 60000, 1);
    serverEnd->Stream(bytes, 25000, 2);
    const auto arrived = [&](ZTlsEndpoint& end, std::uint64_t want) {
        return end.WaitUntil([&](ZTlsEndpoint& e) { return e.received.size() >= want || e.ended; });
    };
    if (!arrived(*serverEnd, clientBefore + bytes) || !arrived(*clientEnd, serverBefore + bytes)) {
        why = "the data did not arrive in time";
        return false;
    }
    if (serverEnd->ended || clientEnd->ended) {
        why = "a stream ended early with " + std::to_string(serverEnd->ended ? serverEnd->endError : clientEnd->endError);
        return false;
    }
    if (!(serverEnd->received == clientEnd->sent) || !(clientEnd->received == serverEnd->sent)) {
        why = "the data arrived changed";
        return false;
    }
    return true;
}

bool ZTlsLoopback::CloseNotifyBothWays(std::string& why)
{
    client->SslShutdown(3, 1);
    if (!serverEnd->WaitUntil([](ZTlsEndpoint& end) { return end.peerClosed; })) {
        why = "the server did not hear the client's close_notify";
        return false;
    }
    if (!clientEnd->WaitUntil([](ZTlsEndpoint& end) { return end.shutDown; }) || clientEnd->shutdownError != 0) {
        why = "the client's SslShutdown did not complete";
        return false;
    }
    server->SslShutdown(4, 1);
    if (!serverEnd->WaitUntil([](ZTlsEndpoint& end) { return end.shutDown; }) || serverEnd->shutdownError != 0) {
        why = "the server's close_notify was not sent";
        return false;
    }
    // The server goes; the client's stream ends cleanly behind the
    // close_notify it stepped over.
    server->Close();
    if (!clientEnd->WaitUntil([](ZTlsEndpoint& end) { return end.ended; })) {
        why = "the client's stream did not end";
        return false;
    }
    if (clientEnd->endError != 0) {
        why = "the client's stream ended with " + std::to_string(clientEnd->endError);
        return false;
    }
    return true;
}

ZRef<ISocketCredentials> ZTlsLoopback::CredentialsOf(ZSslSocket* socket)
{
    void* face = nullptr;
    if (socket == nullptr || FAILED(socket->QueryInterface(IID_ISocketCredentials, &face)))
        return nullptr;
    return ZRef<ISocketCredentials>(static_cast<ISocketCredentials*>(face), ZAdopt);
}

bool ZTlsLoopback::PeerCertificateInfo(ZSslSocket* socket, ZCertificateInfo& info)
{
    return ZPeerCertificateInfo(CredentialsOf(socket).get(), info);
}

void ZTlsLoopback::Finish()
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
