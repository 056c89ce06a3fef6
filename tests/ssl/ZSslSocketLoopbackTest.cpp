#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "ZPassThroughContext.h"
#include "ZTlsTestEndpoint.h"
#include "zhost/IHostListener.h"
#include "zhost/ZHostServices.h"
#include "zutils/ZBasicBuffer.h"
#include "zutils/ZSslSocket.h"

// Both ends over the host's raw sockets on 127.0.0.1, their completions on
// the host's threads: data both ways and close_notify both ways.
TEST(SslSocketLoopback, BothEndsExchangeDataAndCloseNotify)
{
    ZHostServices host;
    ASSERT_EQ(host.GetStartError(), 0u);
    ZRef<IHostListener> listener(host.CreateListener(), ZAdopt);
    auto acceptor = ZAdoptRef(new ZHostAcceptor);
    listener->SetSink(acceptor.get());
    ASSERT_EQ(listener->Listen("127.0.0.1", 0, 4), 0u);
    listener->Accept(1);

    // Reads smaller than the writes: each write arrives in several.
    auto clientEnd = ZAdoptRef(new ZTlsEndpoint(3000));
    auto serverEnd = ZAdoptRef(new ZTlsEndpoint(3000));
    ZRef<ISocket> clientRaw(host.CreateSocket(), ZAdopt);
    auto client = ZAdoptRef(new ZSslSocket(clientRaw.get(), ZAdoptRef(new ZPassThroughContext(false)).get(),
                                           L"localhost", nullptr));
    clientEnd->Attach(client.get());
    client->ConnectByName(1, "127.0.0.1", listener->GetPort(), 0);
    ZRef<ISocket> serverRaw = acceptor->Wait();
    ASSERT_TRUE(serverRaw);
    auto server = ZAdoptRef(new ZSslSocket(serverRaw.get(), ZAdoptRef(new ZPassThroughContext(true)).get(),
                                           nullptr, nullptr));
    serverEnd->Attach(server.get());
    server->Negotiate(2);
    ASSERT_TRUE(clientEnd->WaitUntil([](ZTlsEndpoint& end) { return end.connected; }));
    EXPECT_EQ(clientEnd->connectError, 0u);

    const std::string request = "ping";
    clientEnd->Send(request);
    ASSERT_TRUE(serverEnd->WaitUntil([&](ZTlsEndpoint& end) { return end.received.size() >= request.size(); }));
    EXPECT_EQ(serverEnd->received, request);
    EXPECT_TRUE(serverEnd->connected) << "the server's handshake ended with the first bytes";

    const std::string reply = ZTlsTestPattern(300 * 1024);
    for (std::size_t at = 0; at < reply.size(); at += 20000)
        serverEnd->Send(reply.substr(at, 20000));
    ASSERT_TRUE(clientEnd->WaitUntil([&](ZTlsEndpoint& end) { return end.received.size() >= reply.size(); }));
    EXPECT_TRUE(clientEnd->received == reply) << "the reply arrived reordered or changed";

    // The client ends the session; the server hears it and answers with
    // its own close_notify, which the client's context steps over, and
    // then closes the connection, which ends the client's stream.
    client->SslShutdown(3, 1);
    ASSERT_TRUE(clientEnd->WaitUntil([](ZTlsEndpoint& end) { return end.shutDown; }));
    ASSERT_TRUE(serverEnd->WaitUntil([](ZTlsEndpoint& end) { return end.peerClosed; }));
    server->SslShutdown(4, 1);
    ASSERT_TRUE(serverEnd->WaitUntil([](ZTlsEndpoint& end) { return end.shutDown; }));
    server->Close();
    ASSERT_TRUE(clientEnd->WaitUntil([](ZTlsEndpoint& end) { return end.ended; }));
    EXPECT_EQ(clientEnd->shutdownError, 0u);
    EXPECT_EQ(serverEnd->shutdownError, 0u);
    EXPECT_EQ(clientEnd->writeFailures + serverEnd->writeFailures, 0);
    EXPECT_EQ(serverEnd->written, reply.size());
    EXPECT_EQ(clientEnd->received.size(), reply.size()) << "nothing but the reply came out";

    client->Close();
    listener->Close();
    host.Stop();
}
