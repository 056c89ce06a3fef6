#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zutils/ZSslUserContextBase.h"

// A security context for tests whose handshake steps, Encrypt, Decrypt and
// GetShutdownToken calls follow a script: each expected call, in order,
// with what it checks and what it answers. A call that does not match the
// next step, or that overlaps another call into the context (the context
// is only ever to be called under its socket's lock), fails the test. The
// other operations answer fixed values and are checked for overlap too.
class ZScriptedContext : public ZSslUserContextBase {
public:
    enum class Call { ClientStep, ServerStep, Encrypt, Decrypt, GetShutdownToken };

    // A trace the call makes through the user sink: with data through
    // TraceData (level 9), else through Trace at level.
    struct Trace {
        std::uint32_t messageId = 0;
        std::uint32_t level = ZSslTraceDetail;
        bool withData = false;
        std::string data{};
    };

    // Consumed value meaning "all of the input".
    static constexpr std::uint64_t All = ~std::uint64_t{0};

    struct Step {
        Call call{};
        // Success; a failure records status and answers false.
        bool ok = true;
        std::uint32_t status = 0;
        // The input the call must get (steps, Decrypt: the bytes given;
        // Encrypt: the plaintext); unset: anything.
        std::optional<std::string> input{};
        // Whether the input pointer must be null (no input at all).
        std::optional<bool> nullInput{};
        std::uint64_t consumed = All;
        // Steps: the token; Encrypt: the records; GetShutdownToken: the
        // token; Decrypt: the plaintext (what does not fit is kept and
        // handed out first by the next Decrypt, as a real context does).
        std::string output{};
        std::uint32_t state = ZSslDecryptState::Data;
        // Steps: the handshake is done afterwards.
        bool done = false;
        std::vector<Trace> traces{};
        // Runs inside the call, after the checks and traces.
        std::function<void()> during{};
    };

    explicit ZScriptedContext(bool isServer = false);

    void Expect(Step step);
    std::size_t Remaining();
    // One line per call into the context, e.g. "ClientStep(null)",
    // "Decrypt(abc)", "Decrypt()" (empty input), "Encrypt(hi)",
    // "GetShutdownToken", "GetConnectionInfo"; IsHandshakeDone and IsSecure
    // are not logged.
    std::vector<std::string> Log();
    std::vector<std::string> Failures();
    // From now on a call outside the script fails quietly (false), so that
    // a test's teardown may close whatever state it left.
    void Finish();
    ZUnicodeString TargetName();
    void SetSecure(bool secure);
    void SetProviderKind(std::uint32_t kind);
    // The holder SetSessionCache accepted, if any.
    ZRef<ZSslSessionCacheBase> AcceptedCache();

    std::uint32_t GetProviderKind() override;

    bool QueryPackageNames(ZArray<ZString>* names) override;
    void SetNameTag(ZString tag) override;
    bool SetTargetName(ZUnicodeString name) override;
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
    bool Encrypt(IBuffer* plain, IBuffer* out) override;
    bool Decrypt(const std::uint8_t* in, std::uint64_t length, IBuffer* out,
                 std::uint64_t* consumed, std::uint32_t* state) override;
    bool GetShutdownToken(IBuffer* out) override;
    bool IsHandshakeDone() override;
    bool HasIntegrity() override;
    bool IsMutuallyAuthenticated() override;
    bool CanDelegate() override;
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
    // Marks a call as running for its lifetime; a second one at the same
    // time is a failure.
    class Active {
    public:
        // A quiet call (one the socket makes all the time) is not logged.
        Active(ZScriptedContext& context, const std::string& line, bool quiet = false);
        ~Active();

    private:
        ZScriptedContext& context;
    };

    void Fail(const std::string& why);
    // The next step if it is of call, else a failure and nothing.
    std::optional<Step> Next(Call call, const char* name);
    void CheckInput(const Step& step, const char* name, const std::uint8_t* in,
                    std::uint64_t length);
    void RunTraces(const Step& step);
    bool Handshake(const char* name, Call call, const std::uint8_t* in, std::uint64_t inLength,
                   std::uint8_t** token, std::uint64_t* tokenLength, std::uint64_t* consumed);
    // A step that fails records its status.
    bool Answer(const Step& step);

    std::mutex mutex;
    std::deque<Step> steps;
    std::vector<std::string> log;
    std::vector<std::string> failures;
    std::atomic<int> active{0};
    std::atomic<bool> secure{true};
    std::atomic<bool> finished{false};
    std::atomic<std::uint32_t> providerKind{ZSslProviderSchannel};
    ZRef<ZSslSessionCacheBase> acceptedCache;
};

// Input text for a log line: "null", "" or the bytes.
std::string ZScriptedInput(const std::uint8_t* in, std::uint64_t length);
