#include "ZPassThroughContext.h"

#include <algorithm>
#include <cstring>

#include "zutils/IBuffer.h"
#include "zutils/ZStatusCodes.h"

namespace {

constexpr std::uint32_t notSupported = 50;
constexpr std::uint32_t invalidHandle = 0x80090301; // SEC_E_INVALID_HANDLE
constexpr std::uint32_t notTls = ~std::uint32_t{0};

void AppendRecord(IBuffer* out, std::uint8_t type, const std::uint8_t* payload, std::size_t length)
{
    const std::uint8_t header[ZTlsRecord::HeaderSize] = {
        type, 3, 3, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    out->Append(header, sizeof header, length);
    if (length > 0)
        out->Append(payload, length, 0);
}

}

ZPassThroughContext::Active::Active(ZPassThroughContext& owner) : context(owner)
{
    if (context.active.fetch_add(1) != 0)
        context.overlaps.fetch_add(1);
}

ZPassThroughContext::Active::~Active()
{
    context.active.fetch_sub(1);
}

ZPassThroughContext::ZPassThroughContext(bool server, std::size_t size)
    : ZSslUserContextBase(server), recordSize(std::clamp<std::size_t>(size, 1, 16384))
{
}

std::string ZPassThroughContext::Frame(std::string_view plain, std::size_t size)
{
    std::string records;
    for (std::size_t offset = 0; offset < plain.size(); offset += size) {
        const std::size_t length = std::min(size, plain.size() - offset);
        records += static_cast<char>(ZTlsRecord::ApplicationData);
        records += '\x03';
        records += '\x03';
        records += static_cast<char>(length >> 8);
        records += static_cast<char>(length & 0xFF);
        records.append(plain.substr(offset, length));
    }
    return records;
}

std::string ZPassThroughContext::CloseNotify()
{
    return std::string("\x15\x03\x03\x00\x02\x01\x00", 7);
}

void ZPassThroughContext::KeepProduced(bool on)
{
    std::lock_guard lock(producedLock);
    keepProduced = on;
}

std::vector<std::string> ZPassThroughContext::Produced()
{
    std::lock_guard lock(producedLock);
    return produced;
}

std::uint64_t ZPassThroughContext::KeptBytes()
{
    Active running(*this);
    const std::uint64_t rest =
        HasPlainRest() ? plainRest->GetDataLength() - plainRestOffset : 0;
    return KeptInput() + rest;
}

std::uint64_t ZPassThroughContext::KeptInput() const
{
    return kept ? kept->GetDataLength() - keptOffset : 0;
}

bool ZPassThroughContext::QueryPackageNames(ZArray<ZString>* names)
{
    return Fail(notSupported);
}

bool ZPassThroughContext::Step(std::uint64_t* consumed, std::uint8_t** token,
                               std::uint64_t* tokenLength)
{
    Active running(*this);
    *consumed = 0;
    *token = nullptr;
    *tokenLength = 0;
    handshakeDone = true;
    Record(0);
    return true;
}

bool ZPassThroughContext::ServerStep(const std::uint8_t*, std::uint64_t, std::uint8_t** token,
                                     std::uint64_t* tokenLength, std::uint64_t* consumed)
{
    return Step(consumed, token, tokenLength);
}

bool ZPassThroughContext::ClientStep(const std::uint8_t*, std::uint64_t, std::uint8_t** token,
                                     std::uint64_t* tokenLength, std::uint64_t* consumed)
{
    return Step(consumed, token, tokenLength);
}

bool ZPassThroughContext::MakeSignature(const std::uint8_t*, std::uint64_t, std::uint8_t** signature,
                                        std::uint64_t* signatureLength)
{
    *signature = nullptr;
    *signatureLength = 0;
    return Fail(notSupported);
}

bool ZPassThroughContext::VerifySignature(const std::uint8_t*, std::uint64_t, const std::uint8_t*,
                                          std::uint64_t)
{
    return Fail(notSupported);
}

bool ZPassThroughContext::Encrypt(IBuffer* plain, IBuffer* out)
{
    Active running(*this);
    out->SetDataLength(0);
    const std::uint8_t* data = plain->GetData();
    const std::size_t length = plain->GetDataLength();
    if (Clear()) {
        if (length > 0)
            out->Append(data, length, 0);
        return true;
    }
    if (!handshakeDone)
        return Fail(invalidHandle);
    const std::size_t records = (length + recordSize - 1) / recordSize;
    out->Append(nullptr, 0, length + records * ZTlsRecord::HeaderSize);
    for (std::size_t offset = 0; offset < length; offset += recordSize)
        AppendRecord(out, ZTlsRecord::ApplicationData, data + offset,
                     std::min(recordSize, length - offset));
    std::lock_guard lock(producedLock);
    if (keepProduced)
        produced.emplace_back(reinterpret_cast<const char*>(out->GetData()), out->GetDataLength());
    Record(0);
    return true;
}

void ZPassThroughContext::KeepInput(const std::uint8_t* in, std::uint64_t length)
{
    if (!kept)
        kept = ZAdoptRef(new ZBasicBuffer(std::size_t{0}, true));
    const std::uint64_t rest = KeptInput();
    if (keptOffset > 0) {
        std::memmove(kept->GetBuffer(), kept->GetData() + keptOffset, rest);
        kept->SetDataLength(rest);
        keptOffset = 0;
    }
    if (length > 0)
        kept->Append(in, length, 0);
}

std::uint32_t ZPassThroughContext::Unwrap(IBuffer* out)
{
    while (out->GetDataLength() < out->GetBufferSize()) {
        if (HasPlainRest()) {
            HandOutPlainRest(out);
            continue;
        }
        const std::uint64_t available = KeptInput();
        if (available == 0)
            return ZSslDecryptState::Data;
        const std::uint8_t* data = kept->GetData() + keptOffset;
        const ZTlsHeader header = ZCheckTlsHeader(data, available);
        if (header == ZTlsHeader::NotTls)
            return notTls;
        if (header == ZTlsHeader::Incomplete || ZTlsRecordSize(data) > available)
            return ZSslDecryptState::NeedMoreData;
        const std::uint64_t size = ZTlsRecordSize(data);
        keptOffset += size;
        if (data[0] == ZTlsRecord::Alert) {
            // The peer's close_notify: answered with this end's own, and
            // whatever follows is clear data.
            peerClosed = true;
            pendingShutdownToken = ZAdoptRef<IBuffer>(new ZBasicBuffer(CloseNotify().data(), 7, false));
            shutdownSent = true;
            KeepPlainRest(kept->GetData() + keptOffset, KeptInput());
            keptOffset = kept->GetDataLength();
            return ZSslDecryptState::PeerClosed;
        }
        if (data[0] == ZTlsRecord::ApplicationData)
            DeliverPlain(data + ZTlsRecord::HeaderSize, size - ZTlsRecord::HeaderSize, out);
    }
    return ZSslDecryptState::Data;
}

bool ZPassThroughContext::Decrypt(const std::uint8_t* in, std::uint64_t length, IBuffer* out,
                                  std::uint64_t* consumed, std::uint32_t* state)
{
    Active running(*this);
    *consumed = 0;
    *state = ZSslDecryptState::Data;
    HandOutPlainRest(out);
    if (length == 0 && KeptInput() == 0) {
        if (!HasPlainRest())
            *state = in != nullptr ? ZSslDecryptState::EndOfStream : ZSslDecryptState::NeedMoreData;
        return true;
    }
    if (Clear()) {
        const ZTlsRecordScan::Result records = clearScan.Scan(in, length);
        const std::uint64_t start = records.found ? std::min(records.end, length) : 0;
        peerClosed = peerClosed || records.found;
        DeliverPlain(in + start, length - start, out);
        *consumed = length;
        return true;
    }
    KeepInput(in, length);
    *consumed = length;
    const std::uint32_t result = Unwrap(out);
    if (result == notTls)
        return Fail(ZUTILS_E_TLS_NOT_A_RECORD);
    *state = result;
    Record(0);
    return true;
}

bool ZPassThroughContext::GetShutdownToken(IBuffer* out)
{
    Active running(*this);
    if (ZRef<IBuffer> pending = std::move(pendingShutdownToken)) {
        out->Append(pending->GetData(), pending->GetDataLength(), 0);
        return true;
    }
    if (!handshakeDone || shutdownSent)
        return Fail(invalidHandle);
    const std::string token = CloseNotify();
    out->Append(token.data(), token.size(), 0);
    shutdownSent = true;
    return true;
}

void ZPassThroughContext::GetNameTag(ZString* out)
{
    if (out != nullptr)
        out->Empty();
}

bool ZPassThroughContext::IsSecure()
{
    return handshakeDone && !shutdownSent;
}

bool ZPassThroughContext::GetSessionCache(IUnknown** out)
{
    *out = nullptr;
    return Fail(notSupported);
}

void ZPassThroughContext::SetSessionCache(IUnknown* holder)
{
    AcceptSessionCache(holder);
}

bool ZPassThroughContext::VerifyPeerCertificate(ZCertificateBase** certificate,
                                                std::uint32_t* messageId, IReportMessageParams**)
{
    if (certificate != nullptr)
        *certificate = nullptr;
    return Fail(notSupported);
}

bool ZPassThroughContext::GetPeerCertificate(ZCertificateBase** out, IReportMessageParams*)
{
    *out = nullptr;
    return Fail(notSupported);
}

bool ZPassThroughContext::GetLocalCertificate(ZCertificateBase** out, IReportMessageParams*)
{
    *out = nullptr;
    return Fail(notSupported);
}

bool ZPassThroughContext::GetSupportedParameters(std::uint32_t*, ZUnicodeString*, ZUnicodeString*,
                                                 std::uint32_t*, std::uint32_t*)
{
    return Fail(notSupported);
}

bool ZPassThroughContext::GetConnectionInfo(std::uint32_t* valid, ZUnicodeString*, ZUnicodeString*,
                                            std::uint32_t*, ZUnicodeString*, std::uint32_t*,
                                            ZUnicodeString*, std::uint32_t*)
{
    if (valid != nullptr)
        *valid = 0;
    return Fail(notSupported);
}

ZUnicodeString ZPassThroughContext::GetProtocolNames(std::uint32_t)
{
    return ZUnicodeString();
}

std::uint32_t ZPassThroughContext::WasSessionResumed(bool* beforeTls13)
{
    if (beforeTls13 != nullptr)
        *beforeTls13 = false;
    return 0;
}
