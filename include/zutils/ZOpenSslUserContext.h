#pragma once

#include <cstdint>

#include "zutils/ZBasicBuffer.h"
#include "zutils/ZExport.h"
#include "zutils/ZOpenSslCertificateContext.h"
#include "zutils/ZOpenSslHandles.h"
#include "zutils/ZRef.h"
#include "zutils/ZSslUserContextBase.h"
#include "zutils/ZTlsRecordScan.h"
#include "zutils/ZUnicodeString.h"

class ZCertificateContextBase;

namespace OpenSSL {

// The credential holder of OpenSSL connections: the SSL_CTX (with OpenSSL's
// session cache and ticket keys) and the session of one connection, each
// held by a reference of its own, and the server name that session was made
// for. Immutable once made.
class ZUTILS_API ZSslSessionCache : public ZSslSessionCacheBase {
public:
    // Takes references of its own to context and session (may be null).
    ZSslSessionCache(bool isServer, SSL_CTX* context, SSL_SESSION* session, const ZUnicodeString& targetName);
    ~ZSslSessionCache() override;

    SSL_CTX* GetContext() const noexcept { return context.get(); }
    SSL_SESSION* GetSession() const noexcept { return session.get(); }
    const ZUnicodeString& GetTargetName() const noexcept { return targetName; }

private:
    ZOwnedSslCtx context;
    ZOwnedSslSession session;
    const ZUnicodeString targetName;
};

// The security context of one TLS connection through OpenSSL, driven by
// bytes alone: an SSL object between two memory BIOs, so that the TLS socket
// above keeps all network I/O. It answers as the Schannel context does (the
// same Decrypt states, Schannel-style SEC_E_* statuses, the same traces) and
// checks the server certificate with the platform's chain engine, not with
// OpenSSL's store.
//
// Behaviour worth knowing:
// - A client sends the server name (SNI) in its ASCII form, never for an IP
//   address or an empty target. A session from a holder is offered only to
//   the server name it was made for (compared ignoring case); any other
//   target gets a full handshake on the shared SSL_CTX. As OpenSSL has it,
//   the session of a connection that ended without this end's close_notify
//   is not resumed.
// - The server judges client certificates by OpenSSL's own store, and the
//   client's platform check includes revocation of the whole chain.
// - TLS 1.0 and 1.1 work only when the policy word asks for them; such a
//   connection runs at OpenSSL's security level 0.
// - An empty Encrypt succeeds with nothing to send; large ones go to OpenSSL
//   in pieces; one after the peer's close_notify fails.
// - Clear pass-through (Encrypt and Decrypt without TLS) follows only this
//   end's own shutdown, that is after GetShutdownToken has handed out the
//   close_notify.
// - OpenSSL's error queue is emptied before each call whose outcome is
//   judged by it.
class ZUTILS_API ZSslUserContext : public ZSslUserContextBase {
public:
    // certificate (kind ZCertificateKindOpenSsl, with its key) is what this
    // end presents; another kind is ignored.
    ZSslUserContext(bool isServer, ZCertificateContextBase* certificate, std::uint32_t flags);
    ~ZSslUserContext() override;

    std::uint32_t GetProviderKind() override;

    bool QueryPackageNames(ZArray<ZString>* names) override;
    void SetNameTag(ZString tag) override;
    std::uint32_t EnableRequestFlags(std::uint32_t flags) override;
    std::uint32_t DisableRequestFlags(std::uint32_t flags) override;
    bool AcquireCredentials() override;
    bool ServerStep(const std::uint8_t* in, std::uint64_t inLength, std::uint8_t** token, std::uint64_t* tokenLength,
                    std::uint64_t* consumed) override;
    bool ClientStep(const std::uint8_t* in, std::uint64_t inLength, std::uint8_t** token, std::uint64_t* tokenLength,
                    std::uint64_t* consumed) override;
    void FreeToken(std::uint8_t* token, std::uint64_t length) override;
    bool MakeSignature(const std::uint8_t* data, std::uint64_t length, std::uint8_t** signature,
                       std::uint64_t* signatureLength) override;
    void FreeSignature(std::uint8_t* signature, std::uint64_t length) override;
    bool VerifySignature(const std::uint8_t* data, std::uint64_t length, const std::uint8_t* signature,
                         std::uint64_t signatureLength) override;
    bool Encrypt(IBuffer* plain, IBuffer* out) override;
    bool Decrypt(const std::uint8_t* in, std::uint64_t length, IBuffer* out, std::uint64_t* consumed,
                 std::uint32_t* state) override;
    bool GetShutdownToken(IBuffer* out) override;
    bool HasIntegrity() override;
    bool IsMutuallyAuthenticated() override;
    bool CanDelegate() override;
    void GetNameTag(ZString* out) override;
    bool IsSecure() override;

    // Takes the session of the connection at the moment it is asked for, so
    // that TLS 1.3 tickets that came after the handshake are in it.
    bool GetSessionCache(IUnknown** out) override;
    // Takes the holder's SSL_CTX and session for the next handshake; a
    // holder of another provider or side is ignored (87 recorded).
    void SetSessionCache(IUnknown* holder) override;
    bool VerifyPeerCertificate(ZCertificateBase** certificate, std::uint32_t* messageId,
                               IReportMessageParams** detail) override;
    bool GetPeerCertificate(ZCertificateBase** out, IReportMessageParams* error) override;
    bool GetLocalCertificate(ZCertificateBase** out, IReportMessageParams* error) override;
    bool GetSupportedParameters(std::uint32_t* protocols, ZUnicodeString* protocolNames,
                                ZUnicodeString* algorithmNames, std::uint32_t* minimumStrength,
                                std::uint32_t* maximumStrength) override;
    bool GetConnectionInfo(std::uint32_t* valid, ZUnicodeString* protocolName, ZUnicodeString* cipherName,
                           std::uint32_t* cipherStrength, ZUnicodeString* hashName, std::uint32_t* hashStrength,
                           ZUnicodeString* exchangeName, std::uint32_t* exchangeStrength) override;
    ZUnicodeString GetProtocolNames(std::uint32_t mask) override;
    std::uint32_t WasSessionResumed(bool* beforeTls13) override;

    // OpenSSL's connection object (null before the first handshake step and
    // after the session ended), for callers that need more of OpenSSL than
    // this interface offers. Not referenced for the caller.
    SSL* GetSsl() const noexcept { return ssl.get(); }

private:
    friend struct ZOpenSslCallbacks;

    bool Step(const std::uint8_t* in, std::uint64_t inLength, std::uint8_t** token, std::uint64_t* tokenLength,
              std::uint64_t* consumed);
    bool RenegotiationStep(const std::uint8_t* in, std::uint64_t inLength, std::uint8_t** token,
                           std::uint64_t* tokenLength, std::uint64_t* consumed);
    bool HandshakeResult(int result, std::uint64_t readBefore, std::uint8_t** token, std::uint64_t* tokenLength,
                         std::uint64_t* consumed);
    bool HandshakeFailed();
    bool HandshakeDone(std::uint8_t** token, std::uint64_t* tokenLength);
    bool CreateConnection(SSL_CTX* context);
    bool ConfigureConnection();
    bool ApplyTarget();
    bool BuildCipherList(ZString& list);
    int VerifyPeer(X509_STORE_CTX* store);
    bool HandToken(std::uint8_t** token, std::uint64_t* tokenLength);
    void TraceSession();
    bool ProduceCloseNotify(IBuffer* out);
    bool PassThrough(const std::uint8_t* in, std::uint64_t length, IBuffer* out, std::uint64_t* consumed,
                     std::uint32_t* state);
    bool ReadRecords(const std::uint8_t* in, std::uint64_t length, IBuffer* out, std::uint64_t* consumed,
                     std::uint32_t* state);
    bool PeerClosed(const std::uint8_t* in, std::uint64_t length, bool taken, std::uint64_t* consumed,
                    std::uint32_t* state);
    bool FeedReadBio(const std::uint8_t* in, std::uint64_t length);
    std::uint64_t ReadBioPending() const;
    bool WrapCertificate(X509* certificate, ZCertificateBase** out, IReportMessageParams* error);
    void FreeConnection();

    ZOwnedSsl ssl;
    ZOwnedSslCtx sslContext;
    ZOwnedSslSession session;
    // The server name session was made for; a session is offered to no other.
    ZUnicodeString sessionTarget;
    BIO* readBio = nullptr;
    BIO* writeBio = nullptr;
    ZRef<ZCertificateContext> clientCertificate;
    std::uint32_t flags;
    ZRef<ZBasicBuffer> token;
    bool renegotiating = false;
    // The connection object has met its first handshake call.
    bool handshakeStarted = false;
    // Its first handshake has finished: later ones are renegotiations.
    bool established = false;
    // This end's own close_notify was handed out: clear pass-through follows.
    bool ownShutdown = false;
    bool verifyRecorded = false;
    std::uint32_t verifyStatus = 0;
    ZUnicodeString verifyText;
    // After this end's shutdown: steps over the peer's last TLS records at
    // the start of the clear stream, carrying a cut-off record across reads.
    ZTlsRecordScan recordScan;
    // Clear data has begun: nothing after it is taken for a record.
    bool clearStarted = false;
    // The first bytes of a record header that the last input cut off.
    ZRef<ZBasicBuffer> heldHeader;
};

}
