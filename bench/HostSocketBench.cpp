#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "ZBenchTiming.h"
#include "zhost/ZHostServices.h"
#include "zhost/ZWinsock.h"
#include "zutils/ISocket.h"
#include "zutils/ISocketSink.h"
#include "zutils/ZBasicBuffer.h"
#include "zutils/ZBufferSequencer.h"
#include "zutils/ZCriticalSection.h"
#include "zutils/ZKernelHandle.h"
#include "zutils/ZRef.h"
#include "zutils/ZSynchLock.h"
#include "zutils/ZUnknown.h"

// The host's raw socket against plain blocking Winsock on loopback, each
// comparison a pair of benchmarks ("ours" and "baseline") whose repetitions
// the report sets against each other, one timed run per repetition:
// - receive throughput, both fed by the same blocking sender, with one read
//   outstanding in 4 KiB and 64 KiB pieces, and with five 4 KiB reads
//   outstanding put back in order through ZBufferSequencer as the TLS layer
//   does; the baseline is a blocking recv loop with the same piece size;
// - closing connected sockets, each with a read outstanding, at three
//   counts, so that the time per socket shows whether closing stays linear.

namespace {

constexpr std::size_t streamBytes = 32u << 20;
constexpr double infinite = std::numeric_limits<double>::infinity();

// A run is long enough to time on its own (and most of a close run's wall
// time is the untimed connecting), so each repetition is one run.
using ZBench::Seconds;
using ZBench::TimedRuns;
using ZBench::TimedTransfers;

sockaddr_in Loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// A listening socket on 127.0.0.1 with a free port.
ZOwnedSocket Listen(std::uint16_t& port, int backlog)
{
    ZOwnedSocket listener(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in address = Loopback(0);
    int length = sizeof address;
    if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener.get(), backlog) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::printf("cannot listen: %d\n", WSAGetLastError());
        return {};
    }
    port = ntohs(address.sin_port);
    return listener;
}

// A listening socket on 127.0.0.1 whose thread hands each connection it
// accepts to a handler, until the object goes.
class Acceptor {
public:
    using Handler = std::function<void(ZOwnedSocket connection)>;

    Acceptor(int backlog, Handler handler) : listener(Listen(port, backlog)), handler(std::move(handler))
    {
        if (listener)
            thread = std::thread([this] { Run(); });
    }
    ~Acceptor()
    {
        listener.reset();
        if (thread.joinable())
            thread.join();
    }
    std::uint16_t Port() const { return port; }

private:
    void Run()
    {
        for (;;) {
            ZOwnedSocket connection(accept(listener.get(), nullptr, nullptr));
            if (!connection)
                return;
            handler(std::move(connection));
        }
    }

    std::uint16_t port = 0;
    ZOwnedSocket listener;
    Handler handler;
    std::thread thread;
};

// A blocking sender: each accepted connection gets streamBytes and is then
// closed.
class Sender {
public:
    Sender() : acceptor(4, [](ZOwnedSocket connection) { Send(connection.get()); }) {}
    std::uint16_t Port() const { return acceptor.Port(); }

private:
    static void Send(SOCKET connection)
    {
        const std::vector<char> chunk(64 * 1024, 'x');
        for (std::size_t sent = 0; sent < streamBytes;) {
            const int piece = static_cast<int>(std::min(chunk.size(), streamBytes - sent));
            const int written = send(connection, chunk.data(), piece, 0);
            if (written <= 0)
                return;
            sent += static_cast<std::size_t>(written);
        }
    }

    Acceptor acceptor;
};

// Baseline: connect, then recv in pieces of readSize until the sender closes.
double BlockingReceive(std::uint16_t port, std::size_t readSize)
{
    const ZOwnedSocket client(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    const sockaddr_in address = Loopback(port);
    const double start = Seconds();
    if (connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return infinite;
    std::vector<char> buffer(readSize);
    std::size_t total = 0;
    for (int got; (got = recv(client.get(), buffer.data(), static_cast<int>(buffer.size()), 0)) > 0;)
        total += static_cast<std::size_t>(got);
    const double elapsed = Seconds() - start;
    return total == streamBytes ? elapsed : infinite;
}

// A reading client of the host socket: keeps reads outstanding and counts
// what arrives; the run ends when every read has seen the sender's close.
class ReceivingSink : public ZUnknown<ISocketSink> {
public:
    explicit ReceivingSink(unsigned outstanding) : open(outstanding) {}

    ISocket* socket = nullptr;
    std::atomic<std::uint64_t> total{0};
    std::atomic<std::uint32_t> failure{0};
    ZKernelHandle connected{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    ZKernelHandle done{CreateEventW(nullptr, TRUE, FALSE, nullptr)};

    virtual void Begin(unsigned outstanding, std::size_t readSize) = 0;

    void OnConnect(std::uint64_t, std::uint32_t error) override
    {
        failure.store(error);
        SetEvent(connected.get());
    }
    void OnWrite(std::uint64_t, std::uint32_t, IBuffer*, std::uint64_t) override {}
    void OnReadOob(std::uint64_t, std::uint32_t, IBuffer*) override {}
    void OnWriteOob(std::uint64_t, std::uint32_t, IBuffer*, std::uint64_t) override {}

protected:
    // One read has ended for good.
    void Ended(std::uint32_t error)
    {
        if (error != 0)
            failure.store(error);
        if (open.fetch_sub(1) == 1)
            SetEvent(done.get());
    }

private:
    std::atomic<unsigned> open;
};

// Each completion is handled as it comes and its buffer read into again.
class DirectSink : public ReceivingSink {
public:
    using ReceivingSink::ReceivingSink;

    void Begin(unsigned outstanding, std::size_t readSize) override
    {
        for (unsigned i = 0; i < outstanding; ++i)
            socket->Read(0, ZAdoptRef<IBuffer>(new ZBasicBuffer(readSize, false)).get());
    }

    void OnRead(std::uint64_t, std::uint32_t error, IBuffer* buffer) override
    {
        if (error == 0 && buffer->GetDataLength() > 0) {
            total.fetch_add(buffer->GetDataLength());
            socket->Read(0, buffer);
            return;
        }
        Ended(error);
    }
};

// Completions go through a ZBufferSequencer, the descriptor travelling as the
// cookie; data is taken in issue order and each buffer read into again. Reads
// are numbered and issued under one lock, so that the socket fills them in
// the order of their numbers.
class SequencedSink : public ReceivingSink {
public:
    using ReceivingSink::ReceivingSink;

    void Begin(unsigned outstanding, std::size_t readSize) override
    {
        ZSynchLock guard(lock.get(), true);
        for (unsigned i = 0; i < outstanding; ++i)
            IssueLocked(new ZBufferSequencer::BufferDesc(ZAdoptRef<IBuffer>(new ZBasicBuffer(readSize, false)).get()));
    }

    void OnRead(std::uint64_t cookie, std::uint32_t error, IBuffer*) override
    {
        auto* completed = reinterpret_cast<ZBufferSequencer::BufferDesc*>(cookie);
        completed->status = error;
        ZSynchLock guard(lock.get(), true);
        sequencer.Insert(completed);
        while (ZBufferSequencer::BufferDesc* next = sequencer.PopNext()) {
            const std::size_t length = next->status == 0 ? next->buffer->GetDataLength() : 0;
            if (length > 0) {
                total.fetch_add(length);
                IssueLocked(next);
                continue;
            }
            const std::uint32_t status = next->status;
            delete next;
            Ended(status);
        }
    }

private:
    void IssueLocked(ZBufferSequencer::BufferDesc* desc)
    {
        sequencer.Assign(desc);
        socket->Read(reinterpret_cast<std::uint64_t>(desc), desc->buffer.get());
    }

    const ZRef<ZCriticalSection> lock = ZAdoptRef(new ZCriticalSection);
    ZBufferSequencer sequencer;
};

// Ours: the host socket connects and receives the whole stream.
template <class Sink>
double HostReceive(ZHostServices& host, std::uint16_t port, std::size_t readSize, unsigned outstanding)
{
    const ZRef<ISocket> socket = ZAdoptRef(host.CreateSocket());
    const ZRef<Sink> sink = ZAdoptRef(new Sink(outstanding));
    sink->socket = socket.get();
    socket->SetSink(sink.get());
    const double start = Seconds();
    socket->ConnectByName(0, "127.0.0.1", port, 0);
    WaitForSingleObject(sink->connected.get(), INFINITE);
    double elapsed = infinite;
    if (sink->failure.load() == 0) {
        sink->Begin(outstanding, readSize);
        WaitForSingleObject(sink->done.get(), INFINITE);
        if (sink->failure.load() == 0 && sink->total.load() == streamBytes)
            elapsed = Seconds() - start;
    }
    socket->Close();
    return elapsed;
}

void RegisterTransfer(const char* name, std::function<double()> run)
{
    benchmark::RegisterBenchmark(name, [run](benchmark::State& state) {
        TimedTransfers(state, streamBytes, run);
    })->UseManualTime()->Iterations(1);
}

// Receive throughput: the three ways of reading with the host socket, and
// the blocking loops they are held against (the in-order reads are held
// against the 4 KiB loop).
void RegisterReceive(ZHostServices& host, const Sender& sender)
{
    const std::uint16_t port = sender.Port();
    ZHostServices* services = &host;
    RegisterTransfer("host_read_4k/ours", [=] { return HostReceive<DirectSink>(*services, port, 4096, 1); });
    RegisterTransfer("host_read_4k/baseline", [=] { return BlockingReceive(port, 4096); });
    RegisterTransfer("host_read_64k/ours", [=] { return HostReceive<DirectSink>(*services, port, 64 * 1024, 1); });
    RegisterTransfer("host_read_64k/baseline", [=] { return BlockingReceive(port, 64 * 1024); });
    RegisterTransfer("host_read_sequenced/ours",
                     [=] { return HostReceive<SequencedSink>(*services, port, 4096, 5); });
}

// Counts read completions of the sockets being closed.
class CloseSink : public ZUnknown<ISocketSink> {
public:
    std::atomic<unsigned> connects{0};
    std::atomic<unsigned> reads{0};
    std::atomic<unsigned> failures{0};

    void OnConnect(std::uint64_t, std::uint32_t error) override
    {
        if (error != 0)
            failures.fetch_add(1);
        connects.fetch_add(1);
    }
    void OnRead(std::uint64_t, std::uint32_t, IBuffer*) override { reads.fetch_add(1); }
    void OnWrite(std::uint64_t, std::uint32_t, IBuffer*, std::uint64_t) override {}
    void OnReadOob(std::uint64_t, std::uint32_t, IBuffer*) override {}
    void OnWriteOob(std::uint64_t, std::uint32_t, IBuffer*, std::uint64_t) override {}
};

bool WaitForCount(const std::atomic<unsigned>& counter, unsigned count)
{
    const ULONGLONG deadline = GetTickCount64() + 60000;
    while (counter.load() < count) {
        if (GetTickCount64() > deadline)
            return false;
        Sleep(1);
    }
    return true;
}

// Accepts connections and keeps them open until CloseAll, so that the
// clients' reads stay outstanding until the clients close.
class Holder {
public:
    Holder()
        : acceptor(SOMAXCONN, [this](ZOwnedSocket connection) {
              std::lock_guard guard(lock);
              accepted.push_back(std::move(connection));
          })
    {
    }
    std::uint16_t Port() const { return acceptor.Port(); }
    void CloseAll()
    {
        std::lock_guard guard(lock);
        accepted.clear();
    }

private:
    std::mutex lock;
    std::vector<ZOwnedSocket> accepted;
    // Last, so that its thread ends before what it fills goes.
    Acceptor acceptor;
};

// Ours: count host sockets connected to port with one read each
// outstanding; the time from the first Close until every read has ended.
double HostClose(ZHostServices& host, std::uint16_t port, unsigned count)
{
    const ZRef<CloseSink> sink = ZAdoptRef(new CloseSink);
    std::vector<ZRef<ISocket>> sockets;
    for (unsigned i = 0; i < count; ++i) {
        sockets.push_back(ZAdoptRef(host.CreateSocket()));
        sockets.back()->SetSink(sink.get());
        sockets.back()->ConnectByName(i, "127.0.0.1", port, 0);
    }
    double elapsed = infinite;
    if (WaitForCount(sink->connects, count) && sink->failures.load() == 0) {
        const ZRef<IBuffer> buffer = ZAdoptRef<IBuffer>(new ZBasicBuffer(64, false));
        for (const ZRef<ISocket>& socket : sockets)
            socket->Read(0, buffer.get());
        const double start = Seconds();
        for (const ZRef<ISocket>& socket : sockets)
            socket->Close();
        if (WaitForCount(sink->reads, count))
            elapsed = Seconds() - start;
    }
    for (const ZRef<ISocket>& socket : sockets)
        socket->Close();
    return elapsed;
}

// Baseline: count blocking sockets connected the same way, closed with
// closesocket.
double BlockingClose(std::uint16_t port, unsigned count)
{
    std::vector<ZOwnedSocket> sockets;
    const sockaddr_in address = Loopback(port);
    for (unsigned i = 0; i < count; ++i) {
        sockets.emplace_back(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        if (connect(sockets.back().get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            return infinite;
    }
    const double start = Seconds();
    for (ZOwnedSocket& open : sockets)
        open.reset();
    return Seconds() - start;
}

// Closing at three counts, each against closing as many blocking sockets.
// A benchmark's holder takes the connections of all its iterations.
void RegisterClose(ZHostServices& host)
{
    ZHostServices* services = &host;
    const auto count = [](const benchmark::State& state) { return static_cast<unsigned>(state.range(0)); };
    benchmark::RegisterBenchmark("host_close/ours", [=](benchmark::State& state) {
        Holder holder;
        TimedRuns(state, [&] {
            const double seconds = HostClose(*services, holder.Port(), count(state));
            holder.CloseAll();
            return seconds;
        });
    })->Arg(100)->Arg(250)->Arg(500)->UseManualTime()->Iterations(1);
    benchmark::RegisterBenchmark("host_close/baseline", [=](benchmark::State& state) {
        Holder holder;
        TimedRuns(state, [&] {
            const double seconds = BlockingClose(holder.Port(), count(state));
            holder.CloseAll();
            return seconds;
        });
    })->Arg(100)->Arg(250)->Arg(500)->UseManualTime()->Iterations(1);
}

}

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    const ZWinsockSession winsock;
    if (winsock.GetError() != 0)
        return 1;
    ZHostServices host;
    if (host.GetStartError() != 0) {
        std::printf("the host does not start: %u\n", host.GetStartError());
        return 1;
    }
    {
        const Sender sender;
        RegisterReceive(host, sender);
        RegisterClose(host);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    host.Stop();
    return 0;
}
