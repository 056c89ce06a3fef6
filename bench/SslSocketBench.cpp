#include <windows.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "ZPassThroughContext.h"
#include "ZBenchSignal.h"
#include "ZBenchStreamWriter.h"
#include "ZBenchTiming.h"
#include "zhost/IHostListener.h"
#include "zhost/ZHostServices.h"
#include "zutils/ISocket.h"
#include "zutils/ISocketSink.h"
#include "zutils/ZBasicBuffer.h"
#include "zutils/ZSocketDpc.h"
#include "zutils/ZSslSocket.h"

// The TLS layer over the host's raw socket on 127.0.0.1, with a context
// that does no cryptography (so that only the layer is measured), against
// the raw socket alone: bulk receive throughput of the same stream (a pair
// of benchmarks, "ours" and "baseline", one timed run per repetition), and
// the layer's own memory per idle connection (the counter "KiB").

namespace {

constexpr std::size_t payloadBytes = 32u << 20;
constexpr std::size_t recordSize = 16384;
constexpr int idleConnections = 1000;

using ZBench::Signal;
using ZBench::TimedTransfers;

// Sends one connection the whole stream, a few writes at a time, then
// closes it.
class Feeder : public ZBench::StreamWriter {
public:
    Feeder(ISocket* socket, const std::string& stream) : StreamWriter(socket, stream), held(socket, ZAddRef) {}

    void Begin()
    {
        held->SetSink(this);
        Start();
    }

private:
    void Finished() override { held->Close(); }

    ZRef<ISocket> held;
};

class StreamServer : public ZUnknown<IHostAcceptSink> {
public:
    StreamServer(IHostListener* listener, const std::string& stream) : listener(listener), stream(stream) {}

    void OnAccept(std::uint64_t, std::uint32_t error, ISocket* socket) override
    {
        if (error != 0)
            return;
        ZRef<Feeder> feeder = ZAdoptRef(new Feeder(socket, stream));
        feeder->Begin();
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
    Signal finished;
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

// The heap in use once it has stopped changing: the sockets of an earlier
// run are released after their last deferred call, and must not be counted
// as freed during the next run (at most about two seconds).
std::uint64_t SettledHeapInUse()
{
    std::uint64_t last = HeapInUse();
    for (int steady = 0, tries = 0; steady < 3 && tries < 200; ++tries) {
        Sleep(10);
        const std::uint64_t now = HeapInUse();
        steady = now == last ? steady + 1 : 0;
        last = now;
    }
    return last;
}

// Heap bytes per established, idle TLS socket beyond its context and the
// socket below.
double IdleBytesPerConnection()
{
    IdleSocket::reads.store(0);
    std::vector<ZRef<ZPassThroughContext>> contexts;
    std::vector<ZRef<IdleSocket>> lowers;
    for (int i = 0; i < idleConnections; ++i) {
        contexts.push_back(ZAdoptRef(new ZPassThroughContext(false)));
        lowers.push_back(ZAdoptRef(new IdleSocket));
    }
    std::vector<ZRef<ZSslSocket>> sockets;
    sockets.reserve(idleConnections);
    const std::uint64_t before = SettledHeapInUse();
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

void Register(ZHostServices& host, std::uint16_t port, const std::string& stream, std::size_t payload)
{
    ZHostServices* services = &host;
    const std::size_t streamSize = stream.size();
    benchmark::RegisterBenchmark("tls_socket/baseline", [=](benchmark::State& state) {
        TimedTransfers(state, payload, [&] {
            ZRef<ISocket> raw(services->CreateSocket(), ZAdopt);
            return ReceiveSeconds(raw.get(), port, 4096, 5, streamSize);
        });
    })->UseManualTime()->Iterations(1);
    benchmark::RegisterBenchmark("tls_socket/ours", [=](benchmark::State& state) {
        TimedTransfers(state, payload, [&] {
            ZRef<ISocket> raw(services->CreateSocket(), ZAdopt);
            ZRef<ZSslSocket> tls = ZAdoptRef(new ZSslSocket(
                raw.get(), ZAdoptRef(new ZPassThroughContext(false)).get(), L"localhost", nullptr));
            return ReceiveSeconds(tls.get(), port, 16384, 1, payload);
        });
    })->UseManualTime()->Iterations(1);
    benchmark::RegisterBenchmark("tls_idle_memory/ours", [](benchmark::State& state) {
        double bytes = 0;
        for (auto _ : state)
            bytes = IdleBytesPerConnection();
        state.counters["KiB"] = bytes / 1024;
    })->UseRealTime()->Iterations(1);
}

}

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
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
    Register(host, listener->GetPort(), stream, plain.size());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    listener->Close();
    host.Stop();
    return 0;
}
