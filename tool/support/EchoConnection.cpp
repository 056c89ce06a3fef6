/*
 * Echoes one client's bytes back, driven by completion callbacks instead of a loop. Start attaches
 * the sinks, then reads at once or begins the TLS handshake, whose completion in OnConnect issues
 * the first read. From there OnRead writes the filled buffer and OnWrite reads into it again, so a
 * single buffer goes round. Errors, an empty read and the peer's close all lead to End, which
 * takes the socket away under the lock.
 */
#include "support/EchoConnection.h"

#include <windows.h>

#include "support/BlockingSocket.h"
#include "support/Failure.h"
#include "support/Output.h"
#include "zutils/IBuffer.h"
#include "zutils/ISocket.h"
#include "zutils/ZBasicBuffer.h"
#include "zutils/ZSslSocket.h"

namespace tool {

namespace {

constexpr std::size_t echoBufferBytes = 64 * 1024;

}  // namespace

EchoConnection::EchoConnection(ISocket* socket, ZSslSocket* tls, std::shared_ptr<Tally> tally, bool report)
    : socket(socket, ZAddRef), tls(tls, ZAddRef), tally(std::move(tally)), report(report),
      peer(EndpointText(socket, true))
{
}

void EchoConnection::Start()
{
    ZRef<ISocket> current = Socket();
    current->SetSink(this);
    if (!tls) {
        ReadFirst();
        return;
    }
    tls->SetSslSink(this, 0, nullptr);
    tls->Negotiate(0);
}

ZRef<ISocket> EchoConnection::Socket()
{
    // The caller gets its own reference, so the socket outlives the call even if End clears the
    // member on another thread meanwhile.
    Monitor::Guard guard(lock);
    return socket;
}

void EchoConnection::ReadFirst()
{
    ZRef<ISocket> current = Socket();
    if (!current)
        return;
    ZRef<IBuffer> buffer(new ZBasicBuffer(echoBufferBytes, false), ZAdopt);
    current->Read(0, buffer.get());
}

void EchoConnection::OnConnect(std::uint64_t, std::uint32_t error)
{
    if (error != 0) {
        End(error);
        return;
    }
    ReadFirst();
}

void EchoConnection::OnRead(std::uint64_t, std::uint32_t error, IBuffer* buffer)
{
    ZRef<ISocket> current = Socket();
    if (!current)
        return;
    // A read that succeeds with no bytes means the client has ended its side.
    if (error != 0 || buffer->GetDataLength() == 0) {
        End(error);
        return;
    }
    echoed += buffer->GetDataLength();
    current->Write(0, buffer);
}

void EchoConnection::OnWrite(std::uint64_t, std::uint32_t error, IBuffer* buffer, std::uint64_t)
{
    ZRef<ISocket> current = Socket();
    if (!current)
        return;
    if (error != 0) {
        End(error);
        return;
    }
    current->Read(0, buffer);
}

void EchoConnection::OnPeerClose(std::uint64_t, IUnknown*)
{
    End(0);
}

void EchoConnection::End(std::uint32_t error)
{
    ZRef<ISocket> closing;
    ZRef<ZSslSocket> layer;
    {
        // Moving the members out under the lock lets only the first caller go on; a callback that
        // comes later finds null and neither reports nor counts the connection again.
        Monitor::Guard guard(lock);
        if (!socket)
            return;
        closing = std::move(socket);
        layer = std::move(tls);
    }
    if (report) {
        std::string line = "connection from " + peer + " ended: echoed " + FormatBytes(echoed);
        // An aborted operation is told as a plain end, without an error text.
        if (error != 0 && error != ERROR_OPERATION_ABORTED)
            line += " (" + MessageText(error) + ", " + HexCode(error) + ")";
        PrintError(line + "\n");
    }
    if (layer)
        layer->SetSslSink(nullptr, 0, nullptr);
    closing->Close();
    // The count changes under the tally's own monitor, so a waiter that tests it there cannot miss
    // the change.
    Monitor::Guard guard(tally->monitor);
    ++tally->ended;
    tally->monitor.NotifyAll();
}

}  // namespace tool
