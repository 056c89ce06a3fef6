#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zutils/ZBasicBuffer.h"
#include "zutils/ZRef.h"
#include "zutils/ZSslUserContextBase.h"
#include "zutils/ZTlsRecordScan.h"

// A security context without cryptography, for tests and benchmarks that
// need a working TLS layer: its handshake is done after the first step
// (which takes nothing and sends nothing), Encrypt wraps the plaintext in
// TLS application-data records unchanged, and Decrypt unwraps them. Like a
// real provider it takes all the input it is given (keeping an incomplete
// record), hands out only what fits and keeps the rest of a record as
// plaintext; an alert record is the peer's close_notify, after which (and
// after its own) data passes through in the clear. Overlapping calls are
// counted, not prevented.
class ZPassThroughContext : public ZSslUserContextBase {
public:
    explicit ZPassThroughContext(bool isServer = false, std::size_t recordSize = 16384);

    // The records of plain, as the peer's context would send them.
    static std::string Frame(std::string_view plain, std::size_t recordSize = 16384);
    // A close_notify alert record.
    static std::string CloseNotify();

    // While on, every Encrypt's output is kept, in the order produced.
    void KeepProduced(bool on);
    std::vector<std::string> Produced();
    std::uint64_t Overlaps() const noexcept { return overlaps.load(); }
    // Received bytes the context holds: kept input and kept plaintext.
    std::uint64_t KeptBytes();

    std::uint32_t GetProviderKind() override { return ZSslProviderSchannel; }
    bool QueryPackageNames(ZArray<ZString>* names) override;
    void SetNameTag(ZString tag) override {}
    std::uint32_t EnableRequestFlags(std::uint32_t flags) override { return 0; }
    std::uint32_t DisableRequestFlags(std::uint32_t flags) override { return 0; }
    bool AcquireCredentials() override { return true; }
    bool ServerStep(const std::uint8_t* in, std::uint64_t inLength, std::uint8_t** token,
                    std::uint64_t* tokenLength, std::uint64_t* consumed) override;
    bool ClientStep(const std::uint8_t* in, std::uint64_t inLength, std::uint8_t** token,
                    std::uint64_t* tokenLength, std::uint64_t* consumed) override;
    void FreeToken(std::uint8_t* token, std::uint64_t length) override {}
    bool MakeSignature(const std::uint8_t* data, std::uint64_t length, std::uint8_t** signature,
                       std::uint64_t* signatureLength) override;
    void FreeSignature(std::uint8_t* signature, std::uint64_t length) override {}
    bool VerifySignature(const std::uint8_t* data, std::uint64_t length,
                         const std::uint8_t* signature, std::uint64_t signatureLength) override;
    bool Encrypt(IBuffer* plain, IBuffer* out) override;
    bool Decrypt(const std::uint8_t* in, std::uint64_t length, IBuffer* out,
                 std::uint64_t* consumed, std::uint32_t* state) override;
    bool GetShutdownToken(IBuffer* out) override;
    bool HasIntegrity() override { return false; }
    bool IsMutuallyAuthenticated() override { return false; }
    bool CanDelegate() override { return false; }
    void GetNameTag(ZString* out) override;
    bool IsSecure() override;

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

private:
    class Active {
    public:
        explicit Active(ZPassThroughContext& context);
        ~Active();

    private:
        ZPassThroughContext& context;
    };

    bool Step(std::uint64_t* consumed, std::uint8_t** token, std::uint64_t* tokenLength);
    // Unwraps the kept records into out while it has room.
    std::uint32_t Unwrap(IBuffer* out);
    void KeepInput(const std::uint8_t* in, std::uint64_t length);
    std::uint64_t KeptInput() const;
    bool Clear() const noexcept { return shutdownSent; }

    const std::size_t recordSize;
    std::atomic<int> active{0};
    std::atomic<std::uint64_t> overlaps{0};
    // Received bytes not unwrapped yet, from keptOffset on.
    ZRef<ZBasicBuffer> kept;
    std::uint64_t keptOffset = 0;
    ZTlsRecordScan clearScan;
    std::mutex producedLock;
    bool keepProduced = false;
    std::vector<std::string> produced;
};
