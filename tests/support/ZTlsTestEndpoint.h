#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "ZTestStream.h"
#include "zhost/IHostListener.h"
#include "zutils/ISocket.h"
#include "zutils/ISocketCredentials.h"
#include "zutils/ISslSocket.h"
#include "zutils/ZCertificateBase.h"
#include "zutils/ZRef.h"
#include "zutils/ZSslSocket.h"
#include "zutils/ZUnknown.h"

// What TLS tests over real sockets share: one end of a connection as a
// program would run it, a listener's accept sink, and a test pattern.

inline constexpr auto kTlsTestPatience = std::chrono::seconds(60);

namespace Interface {
struct ZTlsEndpointI : ISocketSink, ISslSocketSink {};
}

// One end of a TLS connection as a program runs it: a read always
// outstanding once connected (the connection closed when it failed),
// writes of a stream one after the other, everything it hears noted and
// waited for.
class ZTlsEndpoint : public ZUnknown<Interface::ZTlsEndpointI> {
public:
    // Each read asks for up to readRoom bytes.
    explicit ZTlsEndpoint(std::size_t readRoom = 16 * 1024) : readRoom(readRoom) {}

    // Becomes socket's sink and TLS sink.
    void Attach(ZSslSocket* socket);
    // Writes total bytes of a pseudo-random stream in writes of chunk bytes,
    // each once the one before completed.
    void Stream(std::uint64_t total, std::size_t chunk, std::uint32_t seed);
    // Writes bytes as one write.
    void Send(const std::string& bytes);

    template <class Condition>
    bool WaitUntil(Condition condition)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kTlsTestPatience, [&] { return condition(*this); });
    }

    // Under the lock (in WaitUntil conditions) or after the connection is
    // over.
    bool connected = false;
    std::uint32_t connectError = 0;
    std::string received;
    bool ended = false;
    // How the last read ended the stream.
    std::uint32_t endError = 0;
    // Everything written, in order.
    std::string sent;
    std::uint64_t written = 0;
    int writeFailures = 0;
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

    const std::size_t readRoom;
    ZSslSocket* socket = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t toSend = 0;
    std::size_t chunkSize = 0;
    ZPatternStream pattern;
};

// Takes the one connection a listener accepts.
class ZHostAcceptor : public ZUnknown<IHostAcceptSink> {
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

// Bytes of a fixed pseudo-random pattern, different for each seed.
std::string ZTlsTestPattern(std::size_t length, std::uint32_t seed = 1);

// What the peer's certificate of a TLS end says; false (with a test failure)
// when there is none.
bool ZPeerCertificateInfo(ISocketCredentials* credentials, ZCertificateInfo& info);
