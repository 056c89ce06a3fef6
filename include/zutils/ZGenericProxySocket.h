#pragma once

#include <cstdint>

#include "zutils/IBuffer.h"
#include "zutils/IInternetAddress.h"
#include "zutils/ISocket.h"
#include "zutils/ISocketSink.h"
#include "zutils/ISynchObject.h"
#include "zutils/ZExport.h"
#include "zutils/ZRef.h"
#include "zutils/ZStatusCodes.h"
#include "zutils/ZString.h"
#include "zutils/ZUnicodeString.h"
#include "zutils/ZUnknown.h"

namespace Interface {
struct ZGenericProxySocket : ISocket, ISocketSink {};
}

// A socket layer that reaches its destination through a proxy: it connects
// the socket below to the proxy, optionally waits for a greeting text from
// it, sends a request made from a template holding the destination, and
// from then on passes data through unchanged. Bytes that arrived together
// with the end of the handshake are handed to the first reads above before
// the socket below is read again.
//
// Template sequences: "%h" / "%H" the destination host, "%p" / "%P" its port
// in decimal, "%%" one "%"; a "%" at the very end stays as it is.
//
// Until the tunnel is up, data operations complete with
// ZUTILS_E_NOT_CONNECTED; after Close, or without a socket below, with 6
// (ERROR_INVALID_HANDLE); both through the dispatcher. Every failure while
// the tunnel is built ends the attempt with OnConnect(cookie, error); the
// layer does not retry. One object serves one connection attempt: a second
// connect is answered at once with WSAEALREADY (10037), or WSAEISCONN
// (10056) once the tunnel is up. Closing while the tunnel is built ends the
// attempt with the outcome of what is still outstanding below, 6 when that
// succeeds.
class ZUTILS_API ZGenericProxySocket : public ZUnknown<Interface::ZGenericProxySocket> {
public:
    // proxyAddress (may be null) and below are referenced; the layer becomes
    // below's sink.
    ZGenericProxySocket(IInternetAddress* proxyAddress, ISocket* below);
    ~ZGenericProxySocket() override;
    ZGenericProxySocket(const ZGenericProxySocket&) = delete;
    ZGenericProxySocket& operator=(const ZGenericProxySocket&) = delete;

    // ISocket
    void Read(std::uint64_t cookie, IBuffer* buffer) override;
    void Write(std::uint64_t cookie, IBuffer* buffer) override;
    void Close() override;
    void SetSink(ISocketSink* sink) override;
    void SetExtensionSink(ISocketExtensionSink* sink) override;
    // The settings check; the hint is not used.
    std::uint32_t Open(IInternetAddress* addressHint) override;
    std::uint32_t ExtensionA(std::uint32_t request, std::uint64_t value, void* data) override;
    std::uint32_t ExtensionB(std::uint32_t request, std::uint64_t value, void* data) override;
    void ExtensionRequest(std::uint64_t cookie) override;
    void ConnectByNameEx(std::uint64_t cookie, const char* host, std::uint16_t port,
                         std::uint64_t flags) override;
    // The destination goes to the proxy as its numeric text.
    void Connect(std::uint64_t cookie, IInternetAddress* address) override;
    void ConnectByName(std::uint64_t cookie, const char* host, std::uint16_t port,
                       std::uint64_t flags) override;
    std::uint32_t Shutdown(std::uint32_t how) override;
    std::uint32_t ControlFlag(bool value) override;
    std::uint32_t ControlQuery(std::uint32_t control, std::uint64_t value, std::uint32_t size,
                               std::uint32_t flags) override;
    std::uint32_t ControlSet(std::uint32_t control, std::uint64_t value1, std::uint64_t value2,
                             std::uint32_t flags) override;
    // The proxy hides the peer: ZUTILS_E_PEER_ADDRESS_UNAVAILABLE.
    std::uint32_t GetPeerAddress(IInternetAddress** out) override;
    std::uint32_t GetLocalAddress(IInternetAddress** out) override;
    void ReadOob(std::uint64_t cookie, IBuffer* buffer) override;
    void WriteOob(std::uint64_t cookie, IBuffer* buffer) override;
    // Datagrams do not pass a tunnel: 50 (ERROR_NOT_SUPPORTED).
    void WriteTo(std::uint64_t cookie, IInternetAddress* to, IBuffer* buffer) override;
    void ReadFrom(std::uint64_t cookie, IBuffer* buffer) override;

    // The layer's own operations, declared before the sink's overrides so
    // that they come first among the entries this class adds to its table.

    // Sets settingsError to ZUTILS_E_PROXY_SETTINGS_INCOMPLETE when there is
    // no proxy address and the proxy host, port or template is missing.
    virtual void CheckSettings();
    // Replaces the template with the request for host and port and returns
    // 0; ZUTILS_E_PROXY_TEMPLATE_INVALID for an unknown "%" sequence and
    // ZUTILS_E_PROXY_DESTINATION_INVALID for a host or port that cannot go
    // into the request, both leaving the template as it was.
    virtual std::uint32_t FormatRequest(const ZUnicodeString& host, std::uint16_t port);

    // ISocketSink, as the socket below calls it
    void OnRead(std::uint64_t cookie, std::uint32_t error, IBuffer* buffer) override;
    void OnWrite(std::uint64_t cookie, std::uint32_t error, IBuffer* buffer,
                 std::uint64_t bytes) override;
    void OnReadOob(std::uint64_t cookie, std::uint32_t error, IBuffer* buffer) override;
    void OnWriteOob(std::uint64_t cookie, std::uint32_t error, IBuffer* buffer,
                    std::uint64_t bytes) override;
    void OnConnect(std::uint64_t cookie, std::uint32_t error) override;

    // The proxy's name and port, used when no proxy address was given.
    void SetProxyHost(const ZString& host, std::uint16_t port);
    // Text the proxy must send before the request goes out.
    void SetGreeting(const ZString& text);
    void SetRequestTemplate(const ZString& text);

protected:
    // Where the layer is with its one connection attempt.
    enum class Phase {
        // Constructed; nothing started.
        Idle,
        // Waiting for the socket below's OnConnect.
        Connecting,
        // Reading the proxy's greeting.
        Greeting,
        // Waiting for the request's OnWrite.
        RequestSent,
        // Reading the proxy's answer (HTTP).
        ReadingAnswer,
        // Data passes through.
        TunnelUp,
        // The attempt ended with an error.
        Failed,
        // Close came while the tunnel was being built: what is still
        // outstanding below ends the attempt.
        ClosedDuringHandshake,
        // Closed, or never given a socket below; what the socket below still
        // completes after a tunnel was up passes through.
        Closed,
    };

    // The handshake's steps. Each moves the layer to next and hands the
    // request to the socket below, or ends the attempt with 6 when Close
    // came first.
    // The request, in a wiped buffer.
    void SendRequest();
    // Reads the next part of the proxy's greeting or answer into buffer.
    void ReadFromBelow(IBuffer* buffer, Phase next);
    // Ends the attempt: OnConnect(connectCookie, error) to the layer above;
    // an error leaves the layer Failed (Closed after a Close).
    void EndAttempt(std::uint32_t error);
    // During the handshake: a failed read, or the proxy closing, ends the
    // attempt (reported above); true when it did.
    bool EndsHandshake(std::uint32_t error, IBuffer* buffer);
    // The tunnel is up: keeps buffer's bytes from offset on (if any) for the
    // first reads above and reports OnConnect(connectCookie, 0); after a
    // Close the attempt ends with 6 instead.
    void OpenTunnel(IBuffer* buffer, std::size_t offset);
    Phase CurrentPhase();
    // Whether a completion from below belongs to the handshake.
    static bool InHandshake(Phase phase);
    // Whether completions from below pass to the layer above.
    static bool PassesThrough(Phase phase);
    // The layer above, referenced (or NullSocketSink's instance).
    ZRef<ISocketSink> CurrentSink();

    ZString greeting;
    ZString request;
    ZString proxyHost;
    std::uint16_t proxyPort = 0;
    ZRef<IInternetAddress> proxyAddress;
    std::uint32_t settingsError = 0;
    ZRef<IBuffer> savedData;
    std::uint32_t savedOffset = 0;
    ZRef<ISocketSink> sink;
    ZRef<ISocket> below;
    std::uint64_t connectCookie = 0;
    Phase phase = Phase::Idle;
    const ZRef<ISynchObject> lock;
    ISocketExtensionSink* extensionSink = nullptr;

private:
    // Under the lock: the socket below for the next handshake step, with the
    // layer moved to next; null after Close.
    ZRef<ISocket> Advance(Phase next);
    ZRef<ISocket> CurrentBelow();
    // The gate of the data operations: 0 when they may go below, else the
    // code their completion carries.
    std::uint32_t GateError() const;
    // 0 when a connection attempt may start.
    std::uint32_t AttemptRefusal();
    // Copies saved bytes into buffer: under the lock, with savedData held.
    std::uint32_t ReadSaved(IBuffer* buffer, ZRef<IBuffer>& usedUp);
    // Under the lock: keeps buffer's bytes from offset on (if any) for the
    // first reads above, unless bytes are kept already.
    void SaveRest(IBuffer* buffer, std::size_t offset);
    // Greeting bytes of buffer; true when the greeting is complete.
    bool MatchGreeting(IBuffer* buffer, std::size_t& offset);
    template <class Call>
    void PassUp(Call call);

    std::size_t greetingIndex = 0;
};
