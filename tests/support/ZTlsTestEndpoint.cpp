/*
 * Runs one end of a TLS connection from its socket's callbacks: a successful connect issues the
 * first read, a read that brought data issues the next, and a completed stream write starts the
 * following one. What the callbacks hear is recorded under the mutex and then signalled, so that a
 * test thread can wait for it. Attach has to come first, because reads and writes go through the
 * pointer it stores.
 */
#include "ZTlsTestEndpoint.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "zutils/ZBasicBuffer.h"
#include "zutils/ZReportMessageParams.h"

namespace {

// Writes of a stream carry this cookie: their completions start the next.
constexpr std::uint64_t streamCookie = 1;

}

void ZTlsEndpoint::Attach(ZSslSocket* own)
{
    socket = own;
    socket->SetSink(static_cast<ISocketSink*>(this));
    socket->SetSslSink(static_cast<ISslSocketSink*>(this), 0, nullptr);
}

void ZTlsEndpoint::Stream(std::uint64_t total, std::size_t chunk, std::uint32_t seed)
{
    {
        std::lock_guard lock(mutex);
        toSend = total;
        chunkSize = chunk;
        pattern = ZPatternStream(seed);
    }
    WriteNext();
}

void ZTlsEndpoint::Send(const std::string& bytes)
{
    // Goes out with cookie 0, so its completion is counted but does not start another write of a
    // stream.
    ZRef<IBuffer> buffer = ZAdoptRef<IBuffer>(new ZBasicBuffer(bytes.data(), bytes.size(), false));
    {
        std::lock_guard lock(mutex);
        sent += bytes;
    }
    socket->Write(0, buffer.get());
}

void ZTlsEndpoint::WriteNext()
{
    ZRef<IBuffer> buffer;
    {
        std::lock_guard lock(mutex);
        if (toSend == 0)
            return;
        // The last write takes what is left: 10 bytes in chunks of 4 go out as 4, 4 and 2, and the
        // completion after that finds toSend at 0.
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(chunkSize, toSend));
        buffer = ZAdoptRef<IBuffer>(new ZBasicBuffer(count, false));
        buffer->SetDataLength(count);
        std::uint8_t* bytes = buffer->GetData();
        pattern.Fill(bytes, count);
        sent.append(reinterpret_cast<const char*>(bytes), count);
        toSend -= count;
    }
    // Outside the lock, because OnWrite takes the same non-recursive mutex and would deadlock if
    // the completion came during this call.
    socket->Write(streamCookie, buffer.get());
}

void ZTlsEndpoint::Issue()
{
    socket->Read(0, ZAdoptRef<IBuffer>(new ZBasicBuffer(readRoom, false)).get());
}

void ZTlsEndpoint::OnConnect(std::uint64_t, std::uint32_t error)
{
    Note([&] {
        connected = true;
        connectError = error;
    });
    if (error == 0)
        Issue();
    else
        socket->Close();
}

void ZTlsEndpoint::OnRead(std::uint64_t, std::uint32_t error, IBuffer* buffer)
{
    // A read of no bytes without an error is the orderly end of the stream; the buffer is looked
    // at only when error is 0.
    const bool more = error == 0 && buffer->GetDataLength() > 0;
    Note([&] {
        if (more) {
            received.append(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetDataLength());
        } else {
            ended = true;
            endError = error;
        }
    });
    if (more)
        Issue();
}

void ZTlsEndpoint::OnWrite(std::uint64_t cookie, std::uint32_t error, IBuffer*, std::uint64_t bytes)
{
    Note([&] {
        writeFailures += error != 0 ? 1 : 0;
        written += bytes;
    });
    if (cookie == streamCookie && error == 0)
        WriteNext();
}

void ZTlsEndpoint::OnSslShutdown(std::uint64_t, std::uint32_t error)
{
    Note([&] {
        shutDown = true;
        shutdownError = error;
    });
}

void ZTlsEndpoint::OnPeerClose(std::uint64_t, IUnknown*)
{
    Note([&] { peerClosed = true; });
}

void ZHostAcceptor::OnAccept(std::uint64_t, std::uint32_t error, ISocket* socket)
{
    {
        std::lock_guard lock(mutex);
        status = error;
        accepted = ZShareRef(socket);
        done = true;
    }
    changed.notify_all();
}

ZRef<ISocket> ZHostAcceptor::Wait()
{
    std::unique_lock lock(mutex);
    // The condition also covers an accept that came before the wait began. After a timeout
    // accepted is still null, which is what the caller gets.
    changed.wait_for(lock, kTlsTestPatience, [&] { return done; });
    return accepted;
}

std::string ZTlsTestPattern(std::size_t length, std::uint32_t seed)
{
    std::string bytes(length, '\0');
    ZPatternStream(seed).Fill(reinterpret_cast<std::uint8_t*>(bytes.data()), length);
    return bytes;
}

bool ZPeerCertificateInfo(ISocketCredentials* credentials, ZCertificateInfo& info)
{
    ZRef<ZCertificateBase> peer;
    ZReportMessageParams error;
    if (credentials == nullptr || !credentials->GetPeerCertificate(peer.put(), &error) || !peer->GetInfo(info, 0)) {
        ADD_FAILURE() << "no peer certificate: 0x" << std::hex << error.GetCode();
        return false;
    }
    return true;
}
