#include "ZScriptedContext.h"

#include <cstring>

#include <gtest/gtest.h>

#include "zutils/IBuffer.h"
#include "zutils/ZModuleHandles.h"

namespace {

constexpr std::uint32_t notSupported = 50;
constexpr std::uint32_t unexpectedCall = 0x8000FFFF; // E_UNEXPECTED

const char* NameOf(ZScriptedContext::Call call)
{
    switch (call) {
    case ZScriptedContext::Call::ClientStep: return "ClientStep";
    case ZScriptedContext::Call::ServerStep: return "ServerStep";
    case ZScriptedContext::Call::Encrypt: return "Encrypt";
    case ZScriptedContext::Call::Decrypt: return "Decrypt";
    case ZScriptedContext::Call::GetShutdownToken: break;
    }
    return "GetShutdownToken";
}

}

std::string ZScriptedInput(const std::uint8_t* in, std::uint64_t length)
{
    if (in == nullptr)
        return "null";
    return std::string(reinterpret_cast<const char*>(in), static_cast<std::size_t>(length));
}

ZScriptedContext::Active::Active(ZScriptedContext& owner, const std::string& line, bool quiet)
    : context(owner)
{
    if (context.active.fetch_add(1) != 0)
        context.Fail(line + " overlaps another call into the context");
    if (quiet)
        return;
    std::lock_guard lock(context.mutex);
    context.log.push_back(line);
}

ZScriptedContext::Active::~Active()
{
    context.active.fetch_sub(1);
}

ZScriptedContext::ZScriptedContext(bool server) : ZSslUserContextBase(server) {}

void ZScriptedContext::Expect(Step step)
{
    std::lock_guard lock(mutex);
    steps.push_back(std::move(step));
}

std::size_t ZScriptedContext::Remaining()
{
    std::lock_guard lock(mutex);
    return steps.size();
}

std::vector<std::string> ZScriptedContext::Log()
{
    std::lock_guard lock(mutex);
    return log;
}

std::vector<std::string> ZScriptedContext::Failures()
{
    std::lock_guard lock(mutex);
    return failures;
}

void ZScriptedContext::Finish()
{
    finished.store(true);
}

ZUnicodeString ZScriptedContext::TargetName()
{
    std::lock_guard lock(mutex);
    return targetName;
}

void ZScriptedContext::SetSecure(bool value)
{
    secure.store(value);
}

void ZScriptedContext::SetProviderKind(std::uint32_t kind)
{
    providerKind.store(kind);
}

ZRef<ZSslSessionCacheBase> ZScriptedContext::AcceptedCache()
{
    std::lock_guard lock(mutex);
    return acceptedCache;
}

std::uint32_t ZScriptedContext::GetProviderKind()
{
    return providerKind.load();
}

void ZScriptedContext::Fail(const std::string& why)
{
    {
        std::lock_guard lock(mutex);
        failures.push_back(why);
    }
    ADD_FAILURE() << "scripted context: " << why;
}

std::optional<ZScriptedContext::Step> ZScriptedContext::Next(Call call, const char* name)
{
    std::string expected;
    {
        std::lock_guard lock(mutex);
        if (!steps.empty() && steps.front().call == call) {
            Step step = std::move(steps.front());
            steps.pop_front();
            return step;
        }
        expected = steps.empty() ? "nothing" : NameOf(steps.front().call);
    }
    if (finished.load())
        return std::nullopt;
    Fail(std::string("unexpected ") + name + " (the script expects " + expected + ")");
    return std::nullopt;
}

void ZScriptedContext::CheckInput(const Step& step, const char* name, const std::uint8_t* in,
                                  std::uint64_t length)
{
    if (step.nullInput && *step.nullInput != (in == nullptr))
        Fail(std::string(name) + (in == nullptr ? " got no input" : " got an input"));
    if (step.input && *step.input != std::string(in != nullptr ? reinterpret_cast<const char*>(in) : "",
                                                 in != nullptr ? static_cast<std::size_t>(length) : 0))
        Fail(std::string(name) + " got \"" + ZScriptedInput(in, length) + "\" instead of \""
             + *step.input + "\"");
}

void ZScriptedContext::RunTraces(const Step& step)
{
    for (const Trace& trace : step.traces) {
        if (trace.withData) {
            TraceData(trace.messageId, reinterpret_cast<const std::uint8_t*>(trace.data.data()),
                      trace.data.size());
        } else {
            ZReportMessageParams message(trace.messageId, ZLibraryModule());
            ZSslUserContextBase::Trace(message, trace.level);
        }
    }
    if (step.during)
        step.during();
}

bool ZScriptedContext::Answer(const Step& step)
{
    if (!step.ok)
        return ZSslUserContextBase::Fail(step.status);
    Record(step.status);
    return true;
}

bool ZScriptedContext::Handshake(const char* name, Call call, const std::uint8_t* in,
                                 std::uint64_t inLength, std::uint8_t** token,
                                 std::uint64_t* tokenLength, std::uint64_t* consumed)
{
    Active running(*this, std::string(name) + "(" + ZScriptedInput(in, inLength) + ")");
    *token = nullptr;
    *tokenLength = 0;
    *consumed = 0;
    std::optional<Step> step = Next(call, name);
    if (!step)
        return ZSslUserContextBase::Fail(unexpectedCall);
    CheckInput(*step, name, in, inLength);
    RunTraces(*step);
    *consumed = step->consumed == All ? inLength : step->consumed;
    if (!step->output.empty()) {
        *token = new std::uint8_t[step->output.size()];
        std::memcpy(*token, step->output.data(), step->output.size());
        *tokenLength = step->output.size();
    }
    handshakeDone = step->done;
    return Answer(*step);
}

bool ZScriptedContext::ServerStep(const std::uint8_t* in, std::uint64_t inLength,
                                  std::uint8_t** token, std::uint64_t* tokenLength,
                                  std::uint64_t* consumed)
{
    return Handshake("ServerStep", Call::ServerStep, in, inLength, token, tokenLength, consumed);
}

bool ZScriptedContext::ClientStep(const std::uint8_t* in, std::uint64_t inLength,
                                  std::uint8_t** token, std::uint64_t* tokenLength,
                                  std::uint64_t* consumed)
{
    return Handshake("ClientStep", Call::ClientStep, in, inLength, token, tokenLength, consumed);
}

void ZScriptedContext::FreeToken(std::uint8_t* token, std::uint64_t)
{
    Active running(*this, "FreeToken");
    delete[] token;
}

bool ZScriptedContext::Encrypt(IBuffer* plain, IBuffer* out)
{
    const std::string text(reinterpret_cast<const char*>(plain->GetData()), plain->GetDataLength());
    Active running(*this, "Encrypt(" + text + ")");
    out->SetDataLength(0);
    std::optional<Step> step = Next(Call::Encrypt, "Encrypt");
    if (!step)
        return ZSslUserContextBase::Fail(unexpectedCall);
    if (step->input && *step->input != text)
        Fail("Encrypt got \"" + text + "\" instead of \"" + *step->input + "\"");
    RunTraces(*step);
    if (step->ok && !step->output.empty())
        out->Append(step->output.data(), step->output.size(), 0);
    return Answer(*step);
}

bool ZScriptedContext::Decrypt(const std::uint8_t* in, std::uint64_t length, IBuffer* out,
                               std::uint64_t* consumed, std::uint32_t* state)
{
    Active running(*this, "Decrypt(" + ZScriptedInput(in, length) + ")");
    *consumed = 0;
    *state = ZSslDecryptState::Data;
    std::optional<Step> step = Next(Call::Decrypt, "Decrypt");
    if (!step)
        return ZSslUserContextBase::Fail(unexpectedCall);
    CheckInput(*step, "Decrypt", in, length);
    RunTraces(*step);
    if (!step->ok)
        return Answer(*step);
    HandOutPlainRest(out);
    DeliverPlain(reinterpret_cast<const std::uint8_t*>(step->output.data()), step->output.size(),
                 out);
    *consumed = step->consumed == All ? length : step->consumed;
    *state = step->state;
    if (step->state == ZSslDecryptState::PeerClosed)
        peerClosed = true;
    return Answer(*step);
}

bool ZScriptedContext::GetShutdownToken(IBuffer* out)
{
    Active running(*this, "GetShutdownToken");
    std::optional<Step> step = Next(Call::GetShutdownToken, "GetShutdownToken");
    if (!step)
        return ZSslUserContextBase::Fail(unexpectedCall);
    RunTraces(*step);
    if (step->ok && !step->output.empty()) {
        out->Append(step->output.data(), step->output.size(), 0);
        shutdownSent = true;
    }
    return Answer(*step);
}

bool ZScriptedContext::IsHandshakeDone()
{
    Active running(*this, "IsHandshakeDone", true);
    return handshakeDone;
}

bool ZScriptedContext::IsSecure()
{
    Active running(*this, "IsSecure", true);
    return secure.load();
}

bool ZScriptedContext::SetTargetName(ZUnicodeString name)
{
    Active running(*this, "SetTargetName");
    return ZSslUserContextBase::SetTargetName(name);
}

bool ZScriptedContext::QueryPackageNames(ZArray<ZString>*)
{
    Active running(*this, "QueryPackageNames");
    return ZSslUserContextBase::Fail(notSupported);
}

void ZScriptedContext::SetNameTag(ZString)
{
    Active running(*this, "SetNameTag");
}

std::uint32_t ZScriptedContext::EnableRequestFlags(std::uint32_t)
{
    Active running(*this, "EnableRequestFlags");
    return 0;
}

std::uint32_t ZScriptedContext::DisableRequestFlags(std::uint32_t)
{
    Active running(*this, "DisableRequestFlags");
    return 0;
}

bool ZScriptedContext::AcquireCredentials()
{
    Active running(*this, "AcquireCredentials");
    Record(0);
    return true;
}

bool ZScriptedContext::MakeSignature(const std::uint8_t*, std::uint64_t, std::uint8_t** signature,
                                     std::uint64_t* signatureLength)
{
    Active running(*this, "MakeSignature");
    *signature = nullptr;
    *signatureLength = 0;
    return ZSslUserContextBase::Fail(notSupported);
}

void ZScriptedContext::FreeSignature(std::uint8_t*, std::uint64_t)
{
    Active running(*this, "FreeSignature");
}

bool ZScriptedContext::VerifySignature(const std::uint8_t*, std::uint64_t, const std::uint8_t*,
                                       std::uint64_t)
{
    Active running(*this, "VerifySignature");
    return ZSslUserContextBase::Fail(notSupported);
}

bool ZScriptedContext::HasIntegrity()
{
    Active running(*this, "HasIntegrity");
    return true;
}

bool ZScriptedContext::IsMutuallyAuthenticated()
{
    Active running(*this, "IsMutuallyAuthenticated");
    return false;
}

bool ZScriptedContext::CanDelegate()
{
    Active running(*this, "CanDelegate");
    return false;
}

void ZScriptedContext::GetNameTag(ZString* out)
{
    Active running(*this, "GetNameTag");
    if (out != nullptr)
        out->Empty();
}

bool ZScriptedContext::GetSessionCache(IUnknown** out)
{
    Active running(*this, "GetSessionCache");
    std::lock_guard lock(mutex);
    *out = acceptedCache.share();
    return *out != nullptr;
}

void ZScriptedContext::SetSessionCache(IUnknown* holder)
{
    Active running(*this, "SetSessionCache");
    ZRef<ZSslSessionCacheBase> accepted = AcceptSessionCache(holder);
    std::lock_guard lock(mutex);
    acceptedCache = std::move(accepted);
}

bool ZScriptedContext::VerifyPeerCertificate(ZCertificateBase** certificate,
                                             std::uint32_t* messageId, IReportMessageParams**)
{
    Active running(*this, "VerifyPeerCertificate");
    if (certificate != nullptr)
        *certificate = nullptr;
    if (messageId != nullptr)
        *messageId = 0;
    return ZSslUserContextBase::Fail(notSupported);
}

bool ZScriptedContext::GetPeerCertificate(ZCertificateBase** out, IReportMessageParams*)
{
    Active running(*this, "GetPeerCertificate");
    *out = nullptr;
    return ZSslUserContextBase::Fail(notSupported);
}

bool ZScriptedContext::GetLocalCertificate(ZCertificateBase** out, IReportMessageParams*)
{
    Active running(*this, "GetLocalCertificate");
    *out = nullptr;
    return ZSslUserContextBase::Fail(notSupported);
}

bool ZScriptedContext::GetSupportedParameters(std::uint32_t* protocols, ZUnicodeString*,
                                              ZUnicodeString*, std::uint32_t*, std::uint32_t*)
{
    Active running(*this, "GetSupportedParameters");
    if (protocols != nullptr)
        *protocols = ZSslPolicy::Tls12;
    Record(0);
    return true;
}

bool ZScriptedContext::GetConnectionInfo(std::uint32_t* valid, ZUnicodeString* protocolName,
                                         ZUnicodeString* cipherName, std::uint32_t* cipherStrength,
                                         ZUnicodeString*, std::uint32_t*, ZUnicodeString*,
                                         std::uint32_t*)
{
    Active running(*this, "GetConnectionInfo");
    if (valid != nullptr)
        *valid = 1;
    if (protocolName != nullptr)
        *protocolName = L"TLS 1.2";
    if (cipherName != nullptr)
        *cipherName = L"AES";
    if (cipherStrength != nullptr)
        *cipherStrength = 256;
    Record(0);
    return true;
}

ZUnicodeString ZScriptedContext::GetProtocolNames(std::uint32_t)
{
    Active running(*this, "GetProtocolNames");
    return ZUnicodeString(L"TLS 1.2");
}

std::uint32_t ZScriptedContext::WasSessionResumed(bool* beforeTls13)
{
    Active running(*this, "WasSessionResumed");
    if (beforeTls13 != nullptr)
        *beforeTls13 = true;
    return 0;
}
