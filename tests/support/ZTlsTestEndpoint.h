#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "zhost/IHostListener.h"
#include "zutils/ISocket.h"
#include "zutils/ISslSocket.h"
#include "zutils/ZBasicBuffer.h"
#include "zutils/ZRef.h"
#include "zutils/ZSslSocket.h"
#include "zutils/ZUnknown.h"

// What TLS tests over real sockets share: one end of a connection as a
// program would run it, a listener's accept sink, and a test pattern.

inline constexpr auto kTlsTestPatience = std::chrono::seconds(60);

namespace Interface {
struct ZTlsEndpointI : ISocketSink, ISslSocketSink {};
}

// One end of a connection as a program would run it: a read outstanding
// from the handshake on, everything it hears noted.
class ZTlsEndpoint : public ZUnknown<Interface::ZTlsEndpointI> {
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
        return changed.wait_for(lock, kTlsTestPatience, [&] { return condition(*this); });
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
            else {
                ended = true;
                readError = error;
            }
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
    // How the last read ended the stream.
    std::uint32_t readError = 0;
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

class ZHostAcceptor : public ZUnknown<IHostAcceptSink> {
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
        changed.wait_for(lock, kTlsTestPatience, [&] { return done; });
        return accepted;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::uint32_t status = 0;
    ZRef<ISocket> accepted;
};

// Pseudo-random letters, the same for the same length.
std::string ZTlsTestPattern(std::size_t length);
