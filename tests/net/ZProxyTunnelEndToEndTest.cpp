#include <winsock2.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zhost/ZLocalHttpProxy.h"
#include "ZTestDispatcher.h"
#include "zhost/ZHostServices.h"
#include "zutils/IBuffer.h"
#include "zutils/ZAddressIPv4.h"
#include "zutils/ZAddressIPv6.h"
#include "zutils/ZBasicBuffer.h"
#include "zutils/ZGenericProxySocket.h"
#include "zutils/ZHttpProxySocket.h"
#include "zutils/ZStatusCodes.h"

namespace {

constexpr std::uint64_t connectCookie = 0x7E57;
constexpr std::uint64_t writeCookie = 1;
constexpr std::uint64_t readCookie = 2;
constexpr auto patience = std::chrono::seconds(60);

class Checksum {
public:
    void Add(const std::uint8_t* data, std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i)
            value = (value ^ data[i]) * 0x100000001B3ull;
        length += count;
    }
    std::uint64_t value = 0xCBF29CE484222325ull;
    std::uint64_t length = 0;
};

// The program at the top of the stack: it connects, then writes a stream of
// pseudo-random bytes one write at a time while keeping one read
// outstanding, and sums up both directions.
class TunnelClient : public ZUnknown<ISocketSink> {
public:
    explicit TunnelClient(ISocket* top) : top(top) {}

    void OnConnect(std::uint64_t cookie, std::uint32_t error) override
    {
        std::lock_guard lock(mutex);
        connects.push_back({cookie, error});
        changed.notify_all();
    }

    void OnWrite(std::uint64_t cookie, std::uint32_t error, IBuffer* buffer, std::uint64_t bytes) override
    {
        if (error != 0 || bytes != buffer->GetDataLength()) {
            Fail(error != 0 ? error : 0xFFFFFFFF);
            return;
        }
        WriteNext();
    }

    void OnRead(std::uint64_t cookie, std::uint32_t error, IBuffer* buffer) override
    {
        {
            std::lock_guard lock(mutex);
            if (error != 0 || buffer->GetDataLength() == 0) {
                readEnded = true;
                readError = error;
                changed.notify_all();
                return;
            }
            back.Add(buffer->GetData(), buffer->GetDataLength());
            if (firstBytes.size() < 64)
                firstBytes.append(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetDataLength());
            changed.notify_all();
            if (back.length >= expectedBack)
                return;
        }
        top->Read(readCookie, buffer);
    }

    void OnReadOob(std::uint64_t, std::uint32_t, IBuffer*) override {}
    void OnWriteOob(std::uint64_t, std::uint32_t, IBuffer*, std::uint64_t) override {}

    struct Connected {
        std::uint64_t cookie;
        std::uint32_t error;
    };

    bool WaitConnected(Connected& result)
    {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, patience, [&] { return !connects.empty(); }))
            return false;
        result = connects.front();
        return true;
    }

    void StartReading(std::uint64_t expected)
    {
        {
            std::lock_guard lock(mutex);
            expectedBack = expected;
        }
        IBuffer* buffer = new ZBasicBuffer(64 * 1024, false);
        top->Read(readCookie, buffer);
        buffer->Release();
    }

    // Sends total bytes in writes of chunk bytes; true once as many came
    // back.
    bool Exchange(std::uint64_t total, std::size_t chunk)
    {
        {
            std::lock_guard lock(mutex);
            toSend = total;
            chunkSize = chunk;
        }
        std::uint64_t already;
        {
            std::lock_guard lock(mutex);
            already = back.length;
        }
        StartReading(already + total);
        WriteNext();
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, patience,
                                [&] { return back.length >= expectedBack || readEnded || writeError != 0; });
    }

    // Starts the sum of what came back anew.
    void ForgetReceived()
    {
        std::lock_guard lock(mutex);
        back = Checksum();
    }

    // Waits until count bytes have arrived (or the stream ended).
    bool WaitForBytes(std::size_t count)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, patience, [&] { return back.length >= count || readEnded; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Connected> connects;
    Checksum sent;
    Checksum back;
    std::string firstBytes;
    bool readEnded = false;
    std::uint32_t readError = 0;
    std::uint32_t writeError = 0;

private:
    void WriteNext()
    {
        IBuffer* buffer;
        {
            std::lock_guard lock(mutex);
            if (toSend == 0)
                return;
            const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(chunkSize, toSend));
            buffer = new ZBasicBuffer(count, false);
            buffer->SetDataLength(count);
            std::uint8_t* bytes = buffer->GetData();
            for (std::size_t i = 0; i < count; ++i) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                bytes[i] = static_cast<std::uint8_t>(state >> 24);
            }
            sent.Add(bytes, count);
            toSend -= count;
        }
        top->Write(writeCookie, buffer);
        buffer->Release();
    }

    void Fail(std::uint32_t error)
    {
        std::lock_guard lock(mutex);
        writeError = error;
        changed.notify_all();
    }

    ISocket* top;
    std::uint64_t toSend = 0;
    std::size_t chunkSize = 0;
    std::uint64_t expectedBack = 0;
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
};

}

class ProxyTunnelEndToEnd : public testing::Test {
protected:
    void SetUp() override
    {
        // Installed before the host's own, so that the layer tests of this
        // program find a dispatcher they can wait on whatever order they run.
        ZTestDispatcher::Default();
        host = std::make_unique<ZHostServices>();
        ASSERT_EQ(host->GetStartError(), 0u);
        ASSERT_TRUE(destination.Start("127.0.0.1"));
        ASSERT_TRUE(destination6.Start("::1"));
    }

    void TearDown() override
    {
        if (top)
            top->Close();
        host->Stop();
        ReleaseStack();
        for (IInternetAddress* address : addresses)
            address->Release();
    }

    void ReleaseStack()
    {
        for (IUnknown** object : {reinterpret_cast<IUnknown**>(&raw), reinterpret_cast<IUnknown**>(&top),
                                  reinterpret_cast<IUnknown**>(&client)}) {
            if (*object)
                (*object)->Release();
            *object = nullptr;
        }
    }

    IInternetAddress* AddressOf(const ZLoopbackServer& server)
    {
        IInternetAddress* address = server.Address() == "::1" ? static_cast<IInternetAddress*>(new ZAddressIPv6)
                                                              : static_cast<IInternetAddress*>(new ZAddressIPv4);
        address->Parse(server.Address().c_str(), server.Port());
        addresses.push_back(address);
        return address;
    }

    template <class Layer>
    Layer* BuildStack(const ZLoopbackServer& proxy)
    {
        raw = host->CreateSocket();
        auto* layer = new Layer(AddressOf(proxy), raw);
        top = layer;
        client = new TunnelClient(top);
        top->SetSink(client);
        return layer;
    }

    // Connects through the stack and waits for the outcome.
    std::uint32_t ConnectTo(const char* destinationHost, std::uint16_t port)
    {
        top->ConnectByName(connectCookie, destinationHost, port, 0);
        TunnelClient::Connected connected{};
        EXPECT_TRUE(client->WaitConnected(connected)) << "no OnConnect";
        EXPECT_EQ(connected.cookie, connectCookie);
        return connected.error;
    }

    void ExpectEchoed(std::uint64_t total, std::size_t chunk)
    {
        const std::uint64_t before = client->sent.length;
        ASSERT_TRUE(client->Exchange(total, chunk)) << "the echo did not come back in full";
        EXPECT_FALSE(client->readEnded) << "read error " << client->readError;
        EXPECT_EQ(client->writeError, 0u);
        EXPECT_EQ(client->sent.length, before + total);
        EXPECT_EQ(client->back.length, client->sent.length);
        EXPECT_EQ(client->back.value, client->sent.value) << "the stream came back changed";
    }

    std::unique_ptr<ZHostServices> host;
    ZLocalEchoDestination destination;
    ZLocalEchoDestination destination6;
    ISocket* raw = nullptr;
    ISocket* top = nullptr;
    TunnelClient* client = nullptr;
    std::vector<IInternetAddress*> addresses;
};

namespace {

struct TransferCase {
    const char* name;
    const char* proxyAt;
    ZLocalHttpProxy::Mode mode;
    bool ipv6Destination;
    std::uint64_t bytes;
};

const TransferCase transferCases[] = {
    {"IPv4", "127.0.0.1", ZLocalHttpProxy::Mode::Relay, false, 6u << 20},
    {"IPv6", "::1", ZLocalHttpProxy::Mode::Relay, true, 3u << 20},
    {"AnswerInSingleBytes", "127.0.0.1", ZLocalHttpProxy::Mode::AnswerInSingleBytes, false, 1u << 20},
};

struct RefusalCase {
    const char* name;
    ZLocalHttpProxy::Mode mode;
    const char* destinationHost;
    std::uint32_t code;
};

const RefusalCase refusalCases[] = {
    {"AuthenticationRequired", ZLocalHttpProxy::Mode::AuthenticationRequired, "127.0.0.1", 0xE104001E},
    {"BadGateway", ZLocalHttpProxy::Mode::BadGateway, "127.0.0.1", 0xE104001F},
    {"MalformedStatusLine", ZLocalHttpProxy::Mode::MalformedStatusLine, "127.0.0.1", 0xE104001C},
    // The proxy refuses destinations off this machine with 403.
    {"DestinationNotOnLoopback", ZLocalHttpProxy::Mode::Relay, "192.0.2.1", 0xE104001C},
};

template <class Case>
std::string NameOf(const testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

void PrintTo(const TransferCase& c, std::ostream* out)
{
    *out << c.name;
}

void PrintTo(const RefusalCase& c, std::ostream* out)
{
    *out << c.name;
}

}

class ProxyTunnelTransfer : public ProxyTunnelEndToEnd, public testing::WithParamInterface<TransferCase> {};

TEST_P(ProxyTunnelTransfer, HttpTunnelCarriesTheStreamUnchanged)
{
    const TransferCase& c = GetParam();
    ZLocalHttpProxy proxy(c.mode);
    ASSERT_TRUE(proxy.Start(c.proxyAt));
    BuildStack<ZHttpProxySocket>(proxy);
    const ZLoopbackServer& target = c.ipv6Destination ? destination6 : destination;
    ASSERT_EQ(ConnectTo(target.Address().c_str(), target.Port()), 0u);
    ASSERT_EQ(proxy.Requests().size(), 1u);
    const std::string authority = c.ipv6Destination ? "[" + target.Address() + "]" : target.Address();
    EXPECT_EQ(proxy.Requests()[0], "CONNECT " + authority + ":" + std::to_string(target.Port()) + " HTTP/1.0\r\n\r\n");
    ExpectEchoed(c.bytes, 60000);
}

INSTANTIATE_TEST_SUITE_P(Proxies, ProxyTunnelTransfer, testing::ValuesIn(transferCases), NameOf<TransferCase>);

class ProxyTunnelRefusal : public ProxyTunnelEndToEnd, public testing::WithParamInterface<RefusalCase> {};

TEST_P(ProxyTunnelRefusal, EndsTheAttemptWithItsCode)
{
    const RefusalCase& c = GetParam();
    ZLocalHttpProxy proxy(c.mode);
    ASSERT_TRUE(proxy.Start("127.0.0.1"));
    BuildStack<ZHttpProxySocket>(proxy);
    EXPECT_EQ(ConnectTo(c.destinationHost, destination.Port()), c.code);
    EXPECT_EQ(proxy.Requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Proxies, ProxyTunnelRefusal, testing::ValuesIn(refusalCases), NameOf<RefusalCase>);

TEST_F(ProxyTunnelEndToEnd, NoProxyListening)
{
    std::uint16_t port;
    {
        ZLocalHttpProxy gone;
        ASSERT_TRUE(gone.Start("127.0.0.1"));
        port = gone.Port();
    }
    auto* address = new ZAddressIPv4;
    address->Parse("127.0.0.1", port);
    addresses.push_back(address);
    raw = host->CreateSocket();
    top = new ZHttpProxySocket(address, raw);
    client = new TunnelClient(top);
    top->SetSink(client);
    EXPECT_EQ(ConnectTo("127.0.0.1", destination.Port()), 0xE104001Du);
}

TEST_F(ProxyTunnelEndToEnd, AnswerFollowedAtOnceByDestinationData)
{
    ZLocalEchoDestination greeter("HELLO FROM THE DESTINATION\r\n");
    ASSERT_TRUE(greeter.Start("127.0.0.1"));
    ZLocalHttpProxy proxy(ZLocalHttpProxy::Mode::AnswerWithDestinationData);
    ASSERT_TRUE(proxy.Start("127.0.0.1"));
    BuildStack<ZHttpProxySocket>(proxy);
    ASSERT_EQ(ConnectTo("127.0.0.1", greeter.Port()), 0u);
    const std::string greeting = "HELLO FROM THE DESTINATION\r\n";
    client->StartReading(greeting.size());
    ASSERT_TRUE(client->WaitForBytes(greeting.size()));
    EXPECT_EQ(client->firstBytes, greeting);
    client->ForgetReceived();
    ExpectEchoed(256 * 1024, 16384);
}

// A destination that would add lines to the request is refused before the
// stack touches the network: the proxy never hears of it.
TEST_F(ProxyTunnelEndToEnd, InjectedDestinationNeverReachesTheProxy)
{
    ZLocalHttpProxy proxy;
    ASSERT_TRUE(proxy.Start("127.0.0.1"));
    BuildStack<ZHttpProxySocket>(proxy);
    const std::string injected =
        "127.0.0.1:" + std::to_string(destination.Port()) + " HTTP/1.0\r\nX-Injected: 1\r\n\r\n";
    EXPECT_EQ(ConnectTo(injected.c_str(), destination.Port()), ZUTILS_E_PROXY_DESTINATION_INVALID);
    top->Close();
    host->Stop();
    proxy.Stop();
    EXPECT_EQ(proxy.Connections(), 0u);
    EXPECT_EQ(proxy.BytesReceived(), 0u);
}

TEST_F(ProxyTunnelEndToEnd, GenericTunnelWithAGreeting)
{
    ZLocalHttpProxy proxy(ZLocalHttpProxy::Mode::GreetingNoAnswer);
    ASSERT_TRUE(proxy.Start("127.0.0.1"));
    ZGenericProxySocket* layer = BuildStack<ZGenericProxySocket>(proxy);
    layer->SetGreeting(ZLocalHttpProxy::Greeting());
    layer->SetRequestTemplate("CONNECT %h:%p HTTP/1.0\r\n\r\n");
    ASSERT_EQ(ConnectTo("127.0.0.1", destination.Port()), 0u);
    ExpectEchoed(2u << 20, 32768);
    ASSERT_EQ(proxy.Requests().size(), 1u);
    EXPECT_EQ(proxy.Requests()[0], "CONNECT 127.0.0.1:" + std::to_string(destination.Port()) + " HTTP/1.0\r\n\r\n");
}
