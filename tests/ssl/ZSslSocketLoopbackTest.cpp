#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "ZPassThroughContext.h"
#include "zhost/IHostListener.h"
#include "zhost/ZHostServices.h"
#include "zutils/ZBasicBuffer.h"
#include "zutils/ZSslSocket.h"

namespace {

constexpr auto generous = std::chrono::seconds(60);

namespace Interface {
struct EndpointI : ISocketSink, ISslSocketSink {};
}

// One end of a connection as a program would run it: a read outstanding
// from the handshake on, everything it hears noted.
class Endpoint : public ZUnknown<Interface::EndpointI> {
public:
    void Attach(ZSslSocket* own)
    {
        socket = own;
        socket->SetSink(static_cast<ISocketSink*>(this));
        socket->SetSslSink(static_cast<ISslSocketSink*>(this), 0, nullptr);
    }

    template <class Condition>
    bool WaitUntil(Condition condition)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, generous, [&] { return condition(*this); });
    }

    void Send(const std::string& bytes)
    {
        socket->Write(0, ZAdoptRef<IBuffer>(new ZBasicBuffer(bytes.data(), bytes.size(), false)).get());
    }

    void OnConnect(std::uint64_t, std::uint32_t error) override
    {
        Note([&] {
            connected = true;
            connectError = error;
        });
        if (error == 0)
            Issue();
    }
    void OnRead(std::uint64_t, std::uint32_t error, IBuffer* buffer) override
    {
        const bool more = error == 0 && buffer->GetDataLength() > 0;
        Note([&] {
            if (more)
                received.append(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetDataLength());
            else
                ended = true;
        });
        if (more)
            Issue();
    }
    void OnWrite(std::uint64_t, std::uint32_t error, IBuffer*, std::uint64_t bytes) override
    {
        Note([&] {
            writeFailures += error != 0 ? 1 : 0;
            written += bytes;
        });
    }
    void OnReadOob(std::uint64_t, std::uint32_t, IBuffer*) override {}
    void OnWriteOob(std::uint64_t, std::uint32_t, IBuffer*, std::uint64_t) override {}
    void OnSslShutdown(std::uint64_t, std::uint32_t error) override
    {
        Note([&] {
            shutDown = true;
            shutdownError = error;
        });
    }
    void OnPeerClose(std::uint64_t, IUnknown*) override
    {
        Note([&] { peerClosed = true; });
    }
    void OnTrace(std::uint64_t, IUnknown*, IReportMessageParams*, std::uint32_t) override {}
    void OnTraceData(std::uint64_t, IUnknown*, IReportMessageParams*, std::int32_t, const std::uint8_t*,
                     std::uint64_t) override
    {
    }

    bool connected = false;
    std::uint32_t connectError = 0;
    std::string received;
    bool ended = false;
    std::uint64_t written = 0;
    int writeFailures = 0;
    bool shutDown = false;
    std::uint32_t shutdownError = 0;
    bool peerClosed = false;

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
    void Issue() { socket->Read(0, ZAdoptRef<IBuffer>(new ZBasicBuffer(std::size_t{3000}, false)).get()); }

    ZSslSocket* socket = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
};

class Acceptor : public ZUnknown<IHostAcceptSink> {
public:
    void OnAccept(std::uint64_t, std::uint32_t error, ISocket* socket) override
    {
        {
            std::lock_guard lock(mutex);
            status = error;
            accepted = ZShareRef(socket);
            done = true;
        }
        changed.notify_all();
    }
    ZRef<ISocket> Wait()
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, generous, [&] { return done; });
        return accepted;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::uint32_t status = 0;
    ZRef<ISocket> accepted;
};

std::string Pattern(std::size_t length)
{
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return bytes;
}

}

// Both ends over the host's raw sockets on 127.0.0.1, their completions on
// the host's threads: data both ways and close_notify both ways.
TEST(SslSocketLoopback, BothEndsExchangeDataAndCloseNotify)
{
    ZHostServices host;
    ASSERT_EQ(host.GetStartError(), 0u);
    ZRef<IHostListener> listener(host.CreateListener(), ZAdopt);
    auto acceptor = ZAdoptRef(new Acceptor);
    listener->SetSink(acceptor.get());
    ASSERT_EQ(listener->Listen("127.0.0.1", 0, 4), 0u);
    listener->Accept(1);

    auto clientEnd = ZAdoptRef(new Endpoint);
    auto serverEnd = ZAdoptRef(new Endpoint);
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
    ASSERT_TRUE(clientEnd->WaitUntil([](Endpoint& end) { return end.connected; }));
    EXPECT_EQ(clientEnd->connectError, 0u);

    const std::string request = "ping";
    clientEnd->Send(request);
    ASSERT_TRUE(serverEnd->WaitUntil([&](Endpoint& end) { return end.received.size() >= request.size(); }));
    EXPECT_EQ(serverEnd->received, request);
    EXPECT_TRUE(serverEnd->connected) << "the server's handshake ended with the first bytes";

    const std::string reply = Pattern(300 * 1024);
    for (std::size_t at = 0; at < reply.size(); at += 20000)
        serverEnd->Send(reply.substr(at, 20000));
    ASSERT_TRUE(clientEnd->WaitUntil([&](Endpoint& end) { return end.received.size() >= reply.size(); }));
    EXPECT_TRUE(clientEnd->received == reply) << "the reply arrived reordered or changed";

    // The client ends the session; the server hears it and answers with
    // its own close_notify, which the client's context steps over, and
    // then closes the connection, which ends the client's stream.
    client->SslShutdown(3, 1);
    ASSERT_TRUE(clientEnd->WaitUntil([](Endpoint& end) { return end.shutDown; }));
    ASSERT_TRUE(serverEnd->WaitUntil([](Endpoint& end) { return end.peerClosed; }));
    server->SslShutdown(4, 1);
    ASSERT_TRUE(serverEnd->WaitUntil([](Endpoint& end) { return end.shutDown; }));
    server->Close();
    ASSERT_TRUE(clientEnd->WaitUntil([](Endpoint& end) { return end.ended; }));
    EXPECT_EQ(clientEnd->shutdownError, 0u);
    EXPECT_EQ(serverEnd->shutdownError, 0u);
    EXPECT_EQ(clientEnd->writeFailures + serverEnd->writeFailures, 0);
    EXPECT_EQ(serverEnd->written, reply.size());
    EXPECT_EQ(clientEnd->received.size(), reply.size()) << "nothing but the reply came out";

    client->Close();
    listener->Close();
    host.Stop();
}
