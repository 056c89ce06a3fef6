/*
 * Holds the parts of a TLS user context that do not depend on the provider: the last error, the
 * check of an offered session cache, trace output and plaintext that did not fit into a caller's
 * buffer. Decrypted bytes go through DeliverPlain, which copies what fits and leaves the tail to
 * KeepPlainRest. HandOutPlainRest must move that tail into the next output before new bytes are
 * delivered, or the stream order breaks. The session cache methods add the COM lookup that turns
 * an unknown holder back into its type.
 */
#include "zutils/ZSslUserContextBase.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

#include "zutils/ZModuleHandles.h"

namespace {

// Replaces every "host@" by "host/": a service-style name written with "@".
ZUnicodeString WithServiceSeparator(const ZUnicodeString& name)
{
    static const wchar_t marker[] = L"host@";
    const std::size_t markerLength = 5;
    const wchar_t* text = name;
    const std::size_t length = name.GetLength();
    ZUnicodeString result;
    std::size_t start = 0;
    // The bound is written as an addition because length minus markerLength would wrap for a name
    // shorter than the marker. host@web becomes host/web; without a marker start stays 0 and the
    // name is returned as it came.
    for (std::size_t i = 0; i + markerLength <= length;) {
        if (std::wmemcmp(text + i, marker, markerLength) != 0) {
            ++i;
            continue;
        }
        result.Append(text + start, i - start);
        result.Append(L"host/", markerLength);
        i += markerLength;
        start = i;
    }
    if (start == 0)
        return name;
    result.Append(text + start, length - start);
    return result;
}

HMODULE ModuleOrLibrary(HMODULE module)
{
    return module != nullptr ? module : ZLibraryModule();
}

}

ZSslUserContextBase::ZSslUserContextBase(bool isServer) : isServer(isServer) {}

ZSslUserContextBase::~ZSslUserContextBase() = default;

bool ZSslUserContextBase::SetTargetName(ZUnicodeString name)
{
    targetName = WithServiceSeparator(name);
    return true;
}

IReportMessageParams* ZSslUserContextBase::GetLastError()
{
    return &lastError;
}

bool ZSslUserContextBase::IsHandshakeDone()
{
    return handshakeDone;
}

bool ZSslUserContextBase::ReservedQuery()
{
    return false;
}

void ZSslUserContextBase::GetReservedNameA(ZUnicodeString* out)
{
    if (out != nullptr)
        out->Empty();
}

void ZSslUserContextBase::GetReservedNameB(ZUnicodeString* out)
{
    if (out != nullptr)
        out->Empty();
}

// The result is always false, so a failing method can record its status and return in one
// statement.
bool ZSslUserContextBase::Fail(std::uint32_t status, HMODULE module)
{
    Record(status, module);
    return false;
}

void ZSslUserContextBase::Record(std::uint32_t status, HMODULE module)
{
    lastError = ZReportMessageParams(status, ModuleOrLibrary(module));
}

// Accepts a cache only if it has this context's provider kind and side (server or client); a
// derived class can rely on that when it casts the result. A null holder gives null with status 0,
// a mismatch gives null with 87.
ZRef<ZSslSessionCacheBase> ZSslUserContextBase::AcceptSessionCache(IUnknown* holder)
{
    constexpr std::uint32_t invalidParameter = 87; // ERROR_INVALID_PARAMETER
    ZRef<ZSslSessionCacheBase> accepted = ZSslSessionCacheBase::From(holder);
    if (accepted && accepted->GetProviderKind() == GetProviderKind()
        && accepted->IsServer() == isServer) {
        Record(0);
        return accepted;
    }
    Record(holder == nullptr ? 0 : invalidParameter);
    return nullptr;
}

void ZSslUserContextBase::Trace(IReportMessageParams& message, std::uint32_t level)
{
    if (userSink != nullptr)
        userSink->OnTrace(&message, level);
}

void ZSslUserContextBase::TraceData(std::uint32_t messageId, const std::uint8_t* data,
                                    std::uint64_t length)
{
    if (userSink == nullptr)
        return;
    ZReportMessageParams message(messageId, ZLibraryModule());
    userSink->OnTraceData(&message, static_cast<std::int32_t>(ZSslTraceDetail), data, length);
}

bool ZSslUserContextBase::HasPlainRest() const noexcept
{
    return plainRest && plainRestOffset < plainRest->GetDataLength();
}

// True means that bytes are still kept and out is full. With 100 bytes kept and room for 60, the
// offset becomes 60 and the result is true; a later call with enough room copies 40 and drops the
// store.
bool ZSslUserContextBase::HandOutPlainRest(IBuffer* out)
{
    if (!HasPlainRest())
        return false;
    const std::uint64_t kept = plainRest->GetDataLength() - plainRestOffset;
    const std::uint64_t room = out->GetBufferSize() - out->GetDataLength();
    const std::uint64_t count = std::min(kept, room);
    if (count > 0) {
        std::memcpy(out->GetBuffer() + out->GetDataLength(), plainRest->GetData() + plainRestOffset,
                    count);
        out->SetDataLength(out->GetDataLength() + count);
        plainRestOffset += count;
    }
    if (plainRestOffset < plainRest->GetDataLength())
        return true;
    plainRest.reset();
    plainRestOffset = 0;
    return false;
}

void ZSslUserContextBase::KeepPlainRest(const std::uint8_t* data, std::uint64_t length)
{
    if (length == 0)
        return;
    if (!plainRest)
        plainRest = ZAdoptRef(new ZBasicBuffer(length, true));
    plainRest->Append(data, length, 0);
}

// The whole input is taken, though the result counts only the bytes copied to out.
std::uint64_t ZSslUserContextBase::DeliverPlain(const std::uint8_t* data, std::uint64_t length,
                                                IBuffer* out)
{
    const std::uint64_t room = out->GetBufferSize() - out->GetDataLength();
    const std::uint64_t count = std::min(length, room);
    if (count > 0) {
        std::memcpy(out->GetBuffer() + out->GetDataLength(), data, count);
        out->SetDataLength(out->GetDataLength() + count);
    }
    KeepPlainRest(data + count, length - count);
    return count;
}

HRESULT STDMETHODCALLTYPE ZSslSessionCacheBase::QueryInterface(REFIID iid, void** out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    if (!IsEqualGUID(iid, IID_ZSslSessionCacheBase) && !IsEqualGUID(iid, IID_IUnknown))
        return E_NOINTERFACE;
    // This reference belongs to the caller; From takes it over with ZAdopt instead of adding
    // another.
    AddRef();
    *out = this;
    return S_OK;
}

ZRef<ZSslSessionCacheBase> ZSslSessionCacheBase::From(IUnknown* holder)
{
    ZRef<ZSslSessionCacheBase> result;
    if (holder == nullptr)
        return result;
    void* found = nullptr;
    if (FAILED(holder->QueryInterface(IID_ZSslSessionCacheBase, &found)) || found == nullptr)
        return result;
    result.reset(static_cast<ZSslSessionCacheBase*>(found), ZAdopt);
    return result;
}
