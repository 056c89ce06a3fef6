#pragma once

#include <cstdint>

#include "zutils/ISocketCredentials.h"
#include "zutils/ISslUserContextSink.h"
#include "zutils/IUserContext.h"
#include "zutils/ZBasicBuffer.h"
#include "zutils/ZExport.h"
#include "zutils/ZRef.h"
#include "zutils/ZReportMessageParams.h"
#include "zutils/ZSslPolicy.h"
#include "zutils/ZUnicodeString.h"
#include "zutils/ZUnknown.h"

class ZCertificateContextBase;
class ZSslSessionCacheBase;

namespace Interface {
struct ZSslUserContextBaseI : IUserContext, ISocketCredentials {};
}

// What the Schannel and OpenSSL contexts share: the target name, the
// decrypted bytes that did not fit the caller's buffer, the failure record
// and the session flags. A context has no lock: it belongs to one TLS socket
// and is called only under that socket's lock.
class ZUTILS_API ZSslUserContextBase : public ZUnknown<Interface::ZSslUserContextBaseI> {
public:
    explicit ZSslUserContextBase(bool isServer);
    ~ZSslUserContextBase() override;
    ZSslUserContextBase(const ZSslUserContextBase&) = delete;
    ZSslUserContextBase& operator=(const ZSslUserContextBase&) = delete;

    // Set by the owning TLS socket (not referenced), which clears it again
    // before it releases the context.
    void SetUserSink(ISslUserContextSink* sink) noexcept { userSink = sink; }
    // A new negotiation or a renegotiation the peer asked for starts.
    void ResetHandshake() noexcept { handshakeDone = false; }
    bool IsServer() const noexcept { return isServer; }
    // ZSslProviderSchannel or ZSslProviderOpenSsl.
    virtual std::uint32_t GetProviderKind() = 0;

    // Copies name, then replaces each "host@" by "host/".
    bool SetTargetName(ZUnicodeString name) override;
    // Serves both faces: the record of the last operation.
    IReportMessageParams* GetLastError() override;
    bool IsHandshakeDone() override;
    bool ReservedQuery() override;
    void GetReservedNameA(ZUnicodeString* out) override;
    void GetReservedNameB(ZUnicodeString* out) override;

protected:
    // Replaces the failure record with status from module's message table
    // (the library's when null) and returns false.
    bool Fail(std::uint32_t status, HMODULE module = nullptr);
    // The same for a status that is not a failure (0 after a success).
    void Record(std::uint32_t status, HMODULE module = nullptr);
    // For SetSessionCache: the library's holder behind holder when it was
    // made by this provider for this side. Anything else (a foreign object,
    // a holder of the other provider or side) is ignored: null, with 87
    // recorded, so that the handshake acquires credentials of its own. A
    // null holder gives null with 0 recorded.
    ZRef<ZSslSessionCacheBase> AcceptSessionCache(IUnknown* holder);
    // Both do nothing without a user sink.
    void Trace(IReportMessageParams& message, std::uint32_t level);
    void TraceData(std::uint32_t messageId, const std::uint8_t* data, std::uint64_t length);

    // Copies kept plaintext into out's free space; true when some is still
    // kept afterwards.
    bool HandOutPlainRest(IBuffer* out);
    // Keeps decrypted bytes that did not fit, in wiped storage.
    void KeepPlainRest(const std::uint8_t* data, std::uint64_t length);
    bool HasPlainRest() const noexcept;
    // Copies as much of data as fits into out's free space and keeps the
    // rest; returns the bytes copied.
    std::uint64_t DeliverPlain(const std::uint8_t* data, std::uint64_t length, IBuffer* out);

    ISslUserContextSink* userSink = nullptr;
    ZUnicodeString targetName;
    ZRef<ZBasicBuffer> plainRest;
    std::uint64_t plainRestOffset = 0;
    ZReportMessageParams lastError;
    bool isServer;
    bool handshakeDone = false;
    bool shutdownSent = false;
    bool peerClosed = false;
    // A close_notify produced while decrypting, for the next shutdown
    // request.
    ZRef<IBuffer> pendingShutdownToken;
};

// {4A1F2C3B-7D5E-4F60-9A8B-1C2D3E4F5A6B}: answered by the library's own
// credential holders, so that a context can tell them from any other
// object.
inline constexpr GUID IID_ZSslSessionCacheBase = {
    0x4A1F2C3B, 0x7D5E, 0x4F60, {0x9A, 0x8B, 0x1C, 0x2D, 0x3E, 0x4F, 0x5A, 0x6B}};

// An immutable, shareable holder of one provider's credentials (and, for
// OpenSSL, a session), handed from one connection's context to the next.
// It records its provider and side: a context ignores a holder of another.
class ZUTILS_API ZSslSessionCacheBase : public ZUnknown<IUnknown> {
public:
    ZSslSessionCacheBase(std::uint32_t providerKind, bool isServer) noexcept
        : providerKind(providerKind), isServer(isServer)
    {
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;

    std::uint32_t GetProviderKind() const noexcept { return providerKind; }
    bool IsServer() const noexcept { return isServer; }

    // The library's holder behind holder (referenced), or null when holder
    // is null or any other object.
    static ZRef<ZSslSessionCacheBase> From(IUnknown* holder);

private:
    const std::uint32_t providerKind;
    const bool isServer;
};

// Creates the security context for one connection. kind 1 (Schannel)
// needs a certificate context of kind 1 (or none); any other kind selects
// OpenSSL, which needs its entry points (else ZUTILS_E_OPENSSL_NOT_AVAILABLE)
// and a certificate context of kind 2 (or none). A certificate of the wrong
// kind gives 87 and creates nothing; with out null only the checks run.
// *out receives the creator's reference.
ZUTILS_API std::uint32_t CreateSslUserContext(std::uint32_t kind, bool isServer,
                                              ZCertificateContextBase* certificate,
                                              std::uint32_t flags, IUserContext** out);
