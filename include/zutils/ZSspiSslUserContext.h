#pragma once

#include <cstdint>
#include <memory>

#include "zutils/ZCapiCertificateContext.h"
#include "zutils/ZCertificateBase.h"
#include "zutils/ZExport.h"
#include "zutils/ZRef.h"
#include "zutils/ZSslUserContextBase.h"
#include "zutils/ZSspiSslSessionCache.h"
#include "zutils/ZString.h"
#include "zutils/ZTlsRecordScan.h"

struct _SecBufferDesc;

namespace SSPI {

// The security context over the platform's Schannel provider: credentials
// that allow only the policy word's protocols and never the weak block
// ciphers, the client or server handshake, records encrypted and decrypted
// by the provider, this end's close_notify, and the connection queries.
// After this end's close_notify has been handed out the connection may go
// on in the clear: the peer's last TLS records are stepped over and the
// bytes after them passed through unchanged.
//
// Where Wine's provider accepts what Windows' refuses, the context adds the
// check Windows makes: the server certificate is verified after a client
// handshake, the negotiated protocol is held against the policy, and
// records with a header no TLS peer sends are refused before they reach
// the provider.
//
// No lock: the context belongs to one TLS socket (see ZSslUserContextBase).
class ZUTILS_API ZSslUserContext : public ZSslUserContextBase {
public:
    // certificate (may be null): presented to the peer when it is a
    // CryptoAPI certificate context holding a certificate.
    ZSslUserContext(bool isServer, ZCertificateContextBase* certificate, std::uint32_t flags);
    ~ZSslUserContext() override;
    ZSslUserContext(const ZSslUserContext&) = delete;
    ZSslUserContext& operator=(const ZSslUserContext&) = delete;

    std::uint32_t GetProviderKind() override;

    // IUserContext
    bool QueryPackageNames(ZArray<ZString>* names) override;
    void SetNameTag(ZString tag) override;
    std::uint32_t EnableRequestFlags(std::uint32_t flags) override;
    std::uint32_t DisableRequestFlags(std::uint32_t flags) override;
    bool AcquireCredentials() override;
    bool ServerStep(const std::uint8_t* in, std::uint64_t inLength, std::uint8_t** token,
                    std::uint64_t* tokenLength, std::uint64_t* consumed) override;
    bool ClientStep(const std::uint8_t* in, std::uint64_t inLength, std::uint8_t** token,
                    std::uint64_t* tokenLength, std::uint64_t* consumed) override;
    void FreeToken(std::uint8_t* token, std::uint64_t length) override;
    bool MakeSignature(const std::uint8_t* data, std::uint64_t length, std::uint8_t** signature,
                       std::uint64_t* signatureLength) override;
    void FreeSignature(std::uint8_t* signature, std::uint64_t length) override;
    bool VerifySignature(const std::uint8_t* data, std::uint64_t length,
                         const std::uint8_t* signature, std::uint64_t signatureLength) override;
    // Copies each chunk into out and encrypts it there: plain is never
    // changed.
    bool Encrypt(IBuffer* plain, IBuffer* out) override;
    // Whole records are decrypted in place in the caller's input (the TLS
    // socket's own receive buffer, which wipes itself); only an incomplete
    // record is kept, in wiped storage of the context's own.
    bool Decrypt(const std::uint8_t* in, std::uint64_t length, IBuffer* out,
                 std::uint64_t* consumed, std::uint32_t* state) override;
    bool GetShutdownToken(IBuffer* out) override;
    bool HasIntegrity() override;
    bool IsMutuallyAuthenticated() override;
    bool CanDelegate() override;
    void GetNameTag(ZString* out) override;
    bool IsSecure() override;

    // ISocketCredentials
    bool GetSessionCache(IUnknown** out) override;
    void SetSessionCache(IUnknown* holder) override;
    bool VerifyPeerCertificate(ZCertificateBase** certificate, std::uint32_t* messageId,
                               IReportMessageParams** detail) override;
    bool GetPeerCertificate(ZCertificateBase** out, IReportMessageParams* error) override;
    bool GetLocalCertificate(ZCertificateBase** out, IReportMessageParams* error) override;
    bool GetSupportedParameters(std::uint32_t* protocols, ZUnicodeString* protocolNames,
                                ZUnicodeString* algorithmNames, std::uint32_t* minimumStrength,
                                std::uint32_t* maximumStrength) override;
    bool GetConnectionInfo(std::uint32_t* valid, ZUnicodeString* protocolName,
                           ZUnicodeString* cipherName, std::uint32_t* cipherStrength,
                           ZUnicodeString* hashName, std::uint32_t* hashStrength,
                           ZUnicodeString* exchangeName, std::uint32_t* exchangeStrength) override;
    ZUnicodeString GetProtocolNames(std::uint32_t mask) override;
    std::uint32_t WasSessionResumed(bool* beforeTls13) override;

    // The flags the handshake calls are given (ISC_REQ_* / ASC_REQ_*).
    std::uint32_t GetRequestFlags() const noexcept { return requestFlags; }

private:
    struct StreamSizes {
        std::uint32_t header = 0;
        std::uint32_t trailer = 0;
        std::uint32_t maximumMessage = 0;
    };
    struct Decrypted;

    bool Step(const std::uint8_t* in, std::uint64_t inLength, std::uint8_t** token,
              std::uint64_t* tokenLength, std::uint64_t* consumed);
    long CallProvider(_SecBufferDesc* input, _SecBufferDesc* output, _SecHandle* context,
                      unsigned long* attributes);
    std::uint64_t TakeRemainder(std::uint64_t kept, std::uint64_t inLength, std::uint64_t extra);
    // The checks after a completed handshake; false (recorded) when the
    // connection must not be used.
    bool AcceptHandshake();
    bool CheckNegotiatedProtocol();
    bool CheckServerCertificate();
    void TraceSession();
    bool RefuseRenegotiation(std::uint64_t* consumed);
    bool RefuseNonTls();
    void StartSession();
    void DeleteContext() noexcept;
    bool QueryStreamSizes(StreamSizes& sizes);
    bool EncryptChunk(const std::uint8_t* chunk, std::uint64_t length, const StreamSizes& sizes,
                      IBuffer* out);
    bool DecryptRecords(const std::uint8_t* in, std::uint64_t length, IBuffer* out,
                        std::uint64_t* consumed, std::uint32_t* state);
    bool DecryptSpan(std::uint8_t* data, std::uint64_t length, IBuffer* out, Decrypted& record);
    std::uint64_t TopUpPending(const std::uint8_t* in, std::uint64_t length);
    void KeepIncomplete(const std::uint8_t* data, std::uint64_t length);
    bool PendingIsComplete() const;
    void PeerSentCloseNotify(const std::uint8_t* rest, std::uint64_t restLength);
    bool DecryptWithoutContext(const std::uint8_t* in, std::uint64_t length, IBuffer* out,
                               std::uint64_t* consumed, std::uint32_t* state);
    std::uint64_t StepOverLastRecords(const std::uint8_t* in, std::uint64_t length, IBuffer* out);
    bool ProduceCloseNotify(IBuffer* out);
    bool QueryContext(unsigned long attribute, void* buffer);
    bool QueryCertificate(unsigned long attribute, ZCertificateBase** out, IReportMessageParams* error);
    bool Unavailable();
    bool ProviderFail(long status);

    ZString nameTag;
    ZRef<ZSslSessionCache> credentials;
    std::int64_t credentialsExpiry = 0;
    std::unique_ptr<_SecHandle> contextHandle;
    std::int64_t contextExpiry = 0;
    std::uint32_t requestFlags = 0;
    std::uint32_t contextAttributes = 0;
    std::uint32_t lastStatus;
    ZRef<CAPI::ZCertificateContext> clientCertificate;
    std::uint32_t flags;
    // Received bytes of one incomplete record (or handshake message).
    ZRef<ZBasicBuffer> pendingInput;

    // A handshake has completed on the provider context: a step with the
    // handshake reset starts a renegotiation.
    bool established = false;
    bool renegotiating = false;
    std::unique_ptr<StreamSizes> streamSizes;
    // This end's close_notify was handed out: only then may data pass in
    // the clear.
    bool clearAllowed = false;
    // After this end's close_notify: the peer's last records are stepped
    // over until the first clear byte.
    ZTlsRecordScan lastRecords;
    bool clearStarted = false;
    std::uint8_t splitHeader[ZTlsRecord::HeaderSize - 1] = {};
    std::uint32_t splitHeaderLength = 0;
    // A server certificate the handshake refused, with the chain's status.
    ZRef<ZCertificateBase> refusedPeer;
    ZCertificateStatus refusedStatus;
};

}
