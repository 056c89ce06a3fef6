#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "support/Waiting.h"
#include "zutils/ISocketSink.h"
#include "zutils/ISslSocket.h"
#include "zutils/ZRef.h"
#include "zutils/ZUnknown.h"

class ZSslSocket;
struct ISocket;

namespace tool {

// Counts the connections that ended, for a server to wait on.
struct Tally {
    Monitor monitor;
    unsigned ended = 0;
};

namespace Interface {
struct EchoConnectionI : ISocketSink, ISslSocketSink {};
}

// One echoed connection of a server: (with TLS, the handshake first) read,
// write the same bytes back, read again, until the client ends its side or
// sends its close_notify. It holds itself (through the socket's sinks) and
// its socket until then.
class EchoConnection : public ZUnknown<Interface::EchoConnectionI> {
public:
    // tls (may be null) is the TLS layer that socket, the top, is. With
    // report, the connection's end is told on standard error.
    EchoConnection(ISocket* socket, ZSslSocket* tls, std::shared_ptr<Tally> tally, bool report);

    void Start();

    void OnRead(std::uint64_t cookie, std::uint32_t error, IBuffer* buffer) override;
    void OnWrite(std::uint64_t cookie, std::uint32_t error, IBuffer* buffer, std::uint64_t bytes) override;
    void OnReadOob(std::uint64_t, std::uint32_t, IBuffer*) override {}
    void OnWriteOob(std::uint64_t, std::uint32_t, IBuffer*, std::uint64_t) override {}
    // The end of the TLS handshake.
    void OnConnect(std::uint64_t cookie, std::uint32_t error) override;

    void OnPeerClose(std::uint64_t cookie, IUnknown* object) override;
    void OnSslShutdown(std::uint64_t, std::uint32_t) override {}
    void OnTrace(std::uint64_t, IUnknown*, IReportMessageParams*, std::uint32_t) override {}
    void OnTraceData(std::uint64_t, IUnknown*, IReportMessageParams*, std::int32_t, const std::uint8_t*,
                     std::uint64_t) override
    {
    }

private:
    // The socket while the connection lasts; null once it has ended.
    ZRef<ISocket> Socket();
    void ReadFirst();
    void End(std::uint32_t error);

    Monitor lock;
    ZRef<ISocket> socket;
    ZRef<ZSslSocket> tls;
    std::shared_ptr<Tally> tally;
    const bool report;
    std::string peer;
    std::atomic<std::uint64_t> echoed{0};
};

}  // namespace tool
