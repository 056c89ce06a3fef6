// The network half of the tour, on loopback only: the library's resolver,
// then a connection stacked as a program would build it (an HTTP CONNECT
// tunnel on the host's raw socket) through a local proxy to a local echo
// server, and a destination the tunnel refuses to put into a request.
#include <winsock2.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "zhost/ZHostServices.h"
#include "zhost/ZLocalHttpProxy.h"
#include "zutils/zutils.h"

#include "Tour.h"

namespace tour {

namespace {

constexpr auto patience = std::chrono::seconds(30);
constexpr std::uint64_t totalBytes = 1 << 20;
constexpr std::size_t chunkBytes = 64 * 1024;

// Collects what the resolver delivered (before Resolve returns).
class AddressList : public ZUnknown<IHostnameResolverSink> {
public:
    void OnResolved(std::uint64_t, IReportMessageParams* error, const ResolveResults& results) override
    {
        code = error->GetCode();
        for (const ZRef<IInternetAddress>& address : results.addresses) {
            ZString text;
            address->ToString(text, true);
            if (!printed.empty())
                printed += ", ";
            printed += static_cast<const char*>(text);
        }
    }
    void DeleteThis() override {}

    std::uint32_t code = 0;
    std::string printed;
};

// The program at the top of the stack: connects, writes the pattern in
// chunks one after another, keeps one read outstanding, and sums up both
// directions.
class EchoClient : public ZUnknown<ISocketSink> {
public:
    explicit EchoClient(ISocket* top) : top(top) {}

    void OnConnect(std::uint64_t, std::uint32_t error) override
    {
        std::lock_guard lock(mutex);
        connected = true;
        connectError = error;
        changed.notify_all();
    }

    void OnWrite(std::uint64_t, std::uint32_t error, IBuffer*, std::uint64_t) override
    {
        if (error != 0) {
            Finish(error);
            return;
        }
        WriteNext();
    }

    void OnRead(std::uint64_t, std::uint32_t error, IBuffer* buffer) override
    {
        if (error != 0 || buffer->GetDataLength() == 0) {
            Finish(error != 0 ? error : ERROR_HANDLE_EOF);
            return;
        }
        {
            std::lock_guard lock(mutex);
            received = Sum(received, buffer->GetData(), buffer->GetDataLength());
            receivedBytes += buffer->GetDataLength();
            changed.notify_all();
            if (receivedBytes >= totalBytes)
                return;
        }
        top->Read(2, buffer);
    }

    void OnReadOob(std::uint64_t, std::uint32_t, IBuffer*) override {}
    void OnWriteOob(std::uint64_t, std::uint32_t, IBuffer*, std::uint64_t) override {}

    bool WaitConnected(std::uint32_t& error)
    {
        std::unique_lock lock(mutex);
        const bool done = changed.wait_for(lock, patience, [&] { return connected; });
        error = connectError;
        return done;
    }

    // Sends totalBytes and waits until as many came back.
    bool Exchange()
    {
        IBuffer* buffer = new ZBasicBuffer(chunkBytes, false);
        top->Read(2, buffer);
        buffer->Release();
        WriteNext();
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, patience, [&] { return receivedBytes >= totalBytes || failure != 0; }) &&
               failure == 0;
    }

    std::uint64_t sent = 14695981039346656037ull;
    std::uint64_t received = 14695981039346656037ull;
    std::uint64_t receivedBytes = 0;

private:
    static std::uint64_t Sum(std::uint64_t sum, const std::uint8_t* bytes, std::uint64_t count)
    {
        for (std::uint64_t i = 0; i < count; ++i)
            sum = (sum ^ bytes[i]) * 1099511628211ull;
        return sum;
    }

    void WriteNext()
    {
        IBuffer* buffer;
        {
            std::lock_guard lock(mutex);
            if (sentBytes >= totalBytes)
                return;
            const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(chunkBytes, totalBytes - sentBytes));
            buffer = new ZBasicBuffer(count, false);
            buffer->SetDataLength(count);
            for (std::size_t i = 0; i < count; ++i)
                buffer->GetData()[i] = static_cast<std::uint8_t>((sentBytes + i) * 7 + ((sentBytes + i) >> 11));
            sent = Sum(sent, buffer->GetData(), count);
            sentBytes += count;
        }
        top->Write(1, buffer);
        buffer->Release();
    }

    void Finish(std::uint32_t error)
    {
        std::lock_guard lock(mutex);
        failure = error;
        changed.notify_all();
    }

    ISocket* top;
    std::mutex mutex;
    std::condition_variable changed;
    bool connected = false;
    std::uint32_t connectError = 0;
    std::uint32_t failure = 0;
    std::uint64_t sentBytes = 0;
};

// One stack: the host's raw socket, the CONNECT tunnel on it, the client.
struct TunnelStack {
    TunnelStack(ZHostServices& host, std::uint16_t proxyPort)
    {
        proxyAddress->Parse("127.0.0.1", proxyPort);
        raw = host.CreateSocket();
        tunnel = new ZHttpProxySocket(proxyAddress, raw);
        client = new EchoClient(tunnel);
        tunnel->SetSink(client);
    }
    ~TunnelStack()
    {
        tunnel->Close();
        tunnel->Release();
        raw->Release();
        client->Release();
        proxyAddress->Release();
    }

    ZAddressIPv4* proxyAddress = new ZAddressIPv4;
    ISocket* raw = nullptr;
    ZHttpProxySocket* tunnel = nullptr;
    EchoClient* client = nullptr;
};

std::wstring TextOf(std::uint32_t code)
{
    ZReportMessageParams record(code, ZLibraryModule());
    return record.GetMessageSingleLineTrimmed();
}

void ShowResolver()
{
    SimpleResolver resolver;
    AddressList found;
    resolver.Resolve(&found, 0, "localhost", 443, 0, IPPROTO_TCP);
    std::printf("  \"localhost\" resolves to: %s\n", found.code == 0 ? found.printed.c_str() : "(nothing)");
    Check(found.code == 0 && !found.printed.empty(), "localhost resolves");
}

void ShowTunnel(ZHostServices& host, ZLocalHttpProxy& proxy, ZLocalEchoDestination& echo)
{
    TunnelStack stack(host, proxy.Port());
    stack.tunnel->ConnectByName(1, "127.0.0.1", echo.Port(), 0);
    std::uint32_t error = 0;
    const bool answered = stack.client->WaitConnected(error);
    const auto requests = proxy.Requests();
    std::printf("  the proxy was asked: %s\n",
                requests.empty() ? "(nothing)" : requests.front().substr(0, requests.front().find('\r')).c_str());
    std::printf("  tunnel connected: %s\n", answered && error == 0 ? "yes" : "no");
    Check(answered && error == 0, "CONNECT through the local proxy");
    if (!answered || error != 0)
        return;
    const auto start = std::chrono::steady_clock::now();
    const bool echoed = stack.client->Exchange();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const bool same = echoed && stack.client->sent == stack.client->received;
    std::printf("  %llu bytes through the tunnel and back in %.0f ms: %s\n",
                static_cast<unsigned long long>(stack.client->receivedBytes), ms,
                same ? "checksums agree" : "CHECKSUMS DIFFER");
    Check(same, "echo through the tunnel");
}

void ShowRefusedDestination(ZHostServices& host, ZLocalHttpProxy& proxy, ZLocalEchoDestination& echo)
{
    const size_t before = proxy.Connections();
    TunnelStack stack(host, proxy.Port());
    stack.tunnel->ConnectByName(3, "127.0.0.1\r\nX-Injected: yes", echo.Port(), 0);
    std::uint32_t error = 0;
    const bool answered = stack.client->WaitConnected(error);
    Print("  a destination holding CR LF: ");
    PrintWide(TextOf(error).c_str());
    std::printf(" (0x%08X)\n", error);
    Check(answered && error == ZUTILS_E_PROXY_DESTINATION_INVALID && proxy.Connections() == before,
          "a destination with CR LF never reaches the proxy");
}

}  // namespace

void ShowNetwork()
{
    Print("Network (loopback only)\n");
    ShowResolver();
    ZHostServices host;
    ZLocalEchoDestination echo;
    ZLocalHttpProxy proxy;
    if (host.GetStartError() != 0 || !echo.Start("127.0.0.1") || !proxy.Start("127.0.0.1")) {
        Check(false, "the host services and the local servers start");
        return;
    }
    std::printf("  local echo server on 127.0.0.1:%u, CONNECT proxy on 127.0.0.1:%u\n", echo.Port(), proxy.Port());
    ShowTunnel(host, proxy, echo);
    ShowRefusedDestination(host, proxy, echo);
    host.Stop();
}

}  // namespace tour
