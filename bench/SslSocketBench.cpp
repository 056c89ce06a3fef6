#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "ZBenchSignal.h"
#include "ZPassThroughContext.h"
#include "zhost/IHostListener.h"
#include "zhost/ZHostServices.h"
#include "zutils/ISocket.h"
#include "zutils/ISocketSink.h"
#include "zutils/ZBasicBuffer.h"
#include "zutils/ZSocketDpc.h"
#include "zutils/ZSslSocket.h"

// The TLS layer over the host's raw socket on 127.0.0.1, with a context
// that does no cryptography (so that only the layer is measured), against
// the raw socket alone: bulk receive throughput of the same stream, and
// the layer's own memory per idle connection.

namespace {

constexpr std::size_t payloadBytes = 32u << 20;
constexpr std::size_t recordSize = 16384;
constexpr std::size_t chunkSize = 64 * 1024;
constexpr unsigned writesInFlight = 4;
constexpr int repeats = 5;
constexpr int idleConnections = 1000;

// Sends one connection the whole stream, a few writes at a time, then
// closes it.
class Feeder : public ZUnknown<ISocketSink> {
public:
    Feeder(ISocket* socket, const std::string& stream) : socket(socket, ZAddRef), stream(stream) {}

    void Start()
    {
        socket->SetSink(this);
        for (unsigned i = 0; i < writesInFlight; ++i)
            Next();
    }

    void OnWrite(std::uint64_t, std::uint32_t error, IBuffer*, std::uint64_t) override
    {
        if (error == 0 && Next())
            return;
        if (done.fetch_add(1) + 1 == writesInFlight)
            socket->Close();
    }
    void OnRead(std::uint64_t, std::uint32_t, IBuffer*) override {}
    void OnReadOob(std::uint64_t, std::uint32_t, IBuffer*) override {}
    void OnWriteOob(std::uint64_t, std::uint32_t, IBuffer*, std::uint64_t) override {}
    void OnConnect(std::uint64_t, std::uint32_t) override {}

private:
    // Starts the next write; false once everything is on its way. Chunks
    // are taken and written under one lock: completions arrive on several
    // threads, and the socket sends writes in the order their calls reach
    // it.
    bool Next()
    {
        std::lock_guard lock(mutex);
        if (offset >= stream.size())
            return false;
        const std::size_t length = std::min(chunkSize, stream.size() - offset);
        ZRef<IBuffer> chunk = ZAdoptRef<IBuffer>(new ZBasicBuffer(stream.data() + offset, length, false));
        offset += length;
        socket->Write(0, chunk.get());
        return true;
    }

    ZRef<ISocket> socket;
    const std::string& stream;
    std::mutex mutex;
    std::size_t offset = 0;
    std::atomic<unsigned> done{0};
};

class StreamServer : public ZUnknown<IHostAcceptSink> {
public:
    StreamServer(IHostListener* listener, const std::string& stream) : listener(listener), stream(stream) {}

    void OnAccept(std::uint64_t, std::uint32_t error, ISocket* socket) override
    {
        if (error != 0)
            return;
        ZRef<Feeder> feeder = ZAdoptRef(new Feeder(socket, stream));
        feeder->Start();
        listener->Accept(0);
    }

private:
    IHostListener* listener;
    const std::string& stream;
};

// Keeps reads of one size outstanding on a socket and counts what arrives,
// until each of them has seen the end.
class BulkReader : public ZUnknown<ISocketSink> {
public:
    BulkReader(std::size_t readSize, unsigned outstanding) : readSize(readSize), open(outstanding) {}

    void OnConnect(std::uint64_t, std::uint32_t error) override
    {
        if (error != 0) {
            failure = error;
            finished.Set();
            return;
        }
        for (unsigned i = open.load(); i > 0; --i)
            target->Read(0, ZAdoptRef<IBuffer>(new ZBasicBuffer(readSize, false)).get());
    }
    void OnRead(std::uint64_t, std::uint32_t error, IBuffer* buffer) override
    {
        if (error == 0 && buffer->GetDataLength() > 0) {
            total.fetch_add(buffer->GetDataLength());
            target->Read(0, buffer);
            return;
        }
        if (error != 0)
            failure = error;
        if (open.fetch_sub(1) == 1)
            finished.Set();
    }
    void OnWrite(std::uint64_t, std::uint32_t, IBuffer*, std::uint64_t) override {}
    void OnReadOob(std::uint64_t, std::uint32_t, IBuffer*) override {}
    void OnWriteOob(std::uint64_t, std::uint32_t, IBuffer*, std::uint64_t) override {}

    ISocket* target = nullptr;
    const std::size_t readSize;
    std::atomic<unsigned> open;
    std::atomic<std::uint64_t> total{0};
    std::atomic<std::uint32_t> failure{0};
    ZBench::Signal finished;
};

// Seconds to receive expected bytes through top (a raw socket, or the TLS
// layer over one), or a negative figure when the run failed.
double ReceiveSeconds(ISocket* top, std::uint16_t port, std::size_t readSize, unsigned outstanding,
                      std::uint64_t expected)
{
    ZRef<BulkReader> reader = ZAdoptRef(new BulkReader(readSize, outstanding));
    reader->target = top;
    top->SetSink(reader.get());
    const auto start = std::chrono::steady_clock::now();
    top->ConnectByName(0, "127.0.0.1", port, 0);
    reader->finished.Wait();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    top->Close();
    top->SetSink(nullptr);
    if (reader->failure.load() != 0 || reader->total.load() != expected) {
        std::printf("  a run failed: status 0x%08X, %llu of %llu bytes\n", reader->failure.load(),
                    static_cast<unsigned long long>(reader->total.load()),
                    static_cast<unsigned long long>(expected));
        return -1;
    }
    return elapsed.count();
}

// A socket below that takes reads and never completes them, and completes
// writes at once: what an idle connection looks like from the TLS layer.
class IdleSocket : public ZUnknown<ISocket> {
public:
    void Read(std::uint64_t, IBuffer*) override { reads.fetch_add(1); }
    void Write(std::uint64_t cookie, IBuffer* buffer) override
    {
        ZRef<ZOnWriteSocketDpc> done =
            ZAdoptRef(new ZOnWriteSocketDpc(sink.get(), cookie, 0, buffer, buffer->GetDataLength()));
        ZPostDeferredProcedure(nullptr, done.get(), 0);
    }
    void Close() override { sink.reset(); }
    void SetSink(ISocketSink* next) override { sink = ZShareRef(next); }
    void SetExtensionSink(ISocketExtensionSink*) override {}
    std::uint32_t Open(IInternetAddress*) override { return 0; }
    std::uint32_t ExtensionA(std::uint32_t, std::uint64_t, void*) override { return 50; }
    std::uint32_t ExtensionB(std::uint32_t, std::uint64_t, void*) override { return 50; }
    void ExtensionRequest(std::uint64_t) override {}
    void ConnectByNameEx(std::uint64_t, const char*, std::uint16_t, std::uint64_t) override {}
    void Connect(std::uint64_t, IInternetAddress*) override {}
    void ConnectByName(std::uint64_t, const char*, std::uint16_t, std::uint64_t) override {}
    std::uint32_t Shutdown(std::uint32_t) override { return 0; }
    std::uint32_t ControlFlag(bool) override { return 50; }
    std::uint32_t ControlQuery(std::uint32_t, std::uint64_t, std::uint32_t, std::uint32_t) override { return 50; }
    std::uint32_t ControlSet(std::uint32_t, std::uint64_t, std::uint64_t, std::uint32_t) override { return 50; }
    std::uint32_t GetPeerAddress(IInternetAddress** out) override { return *out = nullptr, 50; }
    std::uint32_t GetLocalAddress(IInternetAddress** out) override { return *out = nullptr, 50; }
    void ReadOob(std::uint64_t, IBuffer*) override {}
    void WriteOob(std::uint64_t, IBuffer*) override {}
    void WriteTo(std::uint64_t, IInternetAddress*, IBuffer*) override {}
    void ReadFrom(std::uint64_t, IBuffer*) override {}

    static std::atomic<int> reads;

private:
    ZRef<ISocketSink> sink;
};

std::atomic<int> IdleSocket::reads{0};

// Bytes in use on every heap of the process.
std::uint64_t HeapInUse()
{
    HANDLE heaps[256];
    const DWORD count = std::min<DWORD>(GetProcessHeaps(256, heaps), 256);
    std::uint64_t total = 0;
    for (DWORD i = 0; i < count; ++i) {
        if (!HeapLock(heaps[i]))
            continue;
        PROCESS_HEAP_ENTRY entry{};
        while (HeapWalk(heaps[i], &entry)) {
            if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0)
                total += entry.cbData;
        }
        HeapUnlock(heaps[i]);
    }
    return total;
}

// Heap bytes per established, idle TLS socket beyond its context and the
// socket below.
double IdleBytesPerConnection()
{
    std::vector<ZRef<ZPassThroughContext>> contexts;
    std::vector<ZRef<IdleSocket>> lowers;
    for (int i = 0; i < idleConnections; ++i) {
        contexts.push_back(ZAdoptRef(new ZPassThroughContext(false)));
        lowers.push_back(ZAdoptRef(new IdleSocket));
    }
    std::vector<ZRef<ZSslSocket>> sockets;
    sockets.reserve(idleConnections);
    const std::uint64_t before = HeapInUse();
    for (int i = 0; i < idleConnections; ++i) {
        sockets.push_back(ZAdoptRef(new ZSslSocket(lowers[i].get(), contexts[i].get(), L"localhost", nullptr)));
        sockets.back()->Negotiate(0);
    }
    while (IdleSocket::reads.load() < 5 * idleConnections)
        Sleep(1);
    const std::uint64_t after = HeapInUse();
    for (ZRef<ZSslSocket>& socket : sockets)
        socket->Close();
    return static_cast<double>(after - before) / idleConnections;
}

// The best of several runs of each side, taken in turns so that a change
// of the machine's load falls on both.
template <class Baseline, class Ours>
bool BestInTurns(Baseline baseline, Ours ours, double& baselineBest, double& oursBest)
{
    baselineBest = oursBest = -1;
    for (int i = 0; i < repeats; ++i) {
        const double one = baseline();
        const double two = ours();
        if (one < 0 || two < 0)
            return false;
        baselineBest = baselineBest < 0 ? one : std::min(baselineBest, one);
        oursBest = oursBest < 0 ? two : std::min(oursBest, two);
    }
    return true;
}

}

int main()
{
    ZHostServices host;
    if (const std::uint32_t error = host.GetStartError(); error != 0) {
        std::printf("no host services: %u\n", error);
        return 1;
    }
    std::string plain(payloadBytes, '\0');
    for (std::size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<char>(i * 31 + (i >> 12));
    const std::string stream = ZPassThroughContext::Frame(plain, recordSize);

    ZRef<IHostListener> listener(host.CreateListener(), ZAdopt);
    ZRef<StreamServer> server = ZAdoptRef(new StreamServer(listener.get(), stream));
    listener->SetSink(server.get());
    if (listener->Listen("127.0.0.1", 0, 8) != 0) {
        std::printf("the listener does not listen\n");
        return 1;
    }
    listener->Accept(0);
    const std::uint16_t port = listener->GetPort();

    double baseline = 0;
    double ours = 0;
    const bool ran = BestInTurns(
        [&] {
            ZRef<ISocket> raw(host.CreateSocket(), ZAdopt);
            return ReceiveSeconds(raw.get(), port, 4096, 5, stream.size());
        },
        [&] {
            ZRef<ISocket> raw(host.CreateSocket(), ZAdopt);
            ZRef<ZSslSocket> tls = ZAdoptRef(new ZSslSocket(
                raw.get(), ZAdoptRef(new ZPassThroughContext(false)).get(), L"localhost", nullptr));
            return ReceiveSeconds(tls.get(), port, 16384, 1, plain.size());
        },
        baseline, ours);
    int status = 0;
    std::printf("TLS socket, %zu MiB over loopback in %zu-byte records, pass-through context, best of %d:\n",
                payloadBytes >> 20, recordSize, repeats);
    if (!ran) {
        status = 1;
    } else {
        const double mib = static_cast<double>(payloadBytes) / (1 << 20);
        const double ratio = baseline / ours;
        std::printf("  baseline: host raw socket, 5 reads of 4096:    %.0f MiB/s\n", mib / baseline);
        std::printf("  ours:     TLS layer on it, reads of 16384:      %.0f MiB/s\n", mib / ours);
        std::printf("  throughput ratio ours/baseline: %.2f (goal at least 0.90)\n", ratio);
    }
    const double idle = IdleBytesPerConnection();
    std::printf("  memory per idle connection beyond its context: %.1f KiB over %d sockets (goal at most 64 KiB)\n",
                idle / 1024, idleConnections);

    listener->Close();
    host.Stop();
    return status;
}
