#include "zutils/ZGenericProxySocket.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "zutils/IDispatcher.h"
#include "zutils/NullSocketSink.h"
#include "zutils/ZBasicBuffer.h"
#include "zutils/ZCriticalSection.h"
#include "zutils/ZSocketDpc.h"
#include "zutils/ZStatusCodes.h"
#include "zutils/ZSynchLock.h"

namespace {

constexpr std::uint32_t noSocketBelow = 6;             // ERROR_INVALID_HANDLE
constexpr std::uint32_t notSupported = 50;             // ERROR_NOT_SUPPORTED
constexpr std::uint32_t attemptInProgress = 10037;     // WSAEALREADY
constexpr std::uint32_t alreadyConnected = 10056;      // WSAEISCONN
constexpr std::uint32_t operationNotSupported = 10045; // WSAEOPNOTSUPP
constexpr std::size_t handshakeReadSize = 1024;

// A space or a control character would end the request line or start a new
// one: the caller's host could then add headers or a second request.
bool FitsIntoRequest(const ZUnicodeString& host)
{
    if (host.IsEmpty())
        return false;
    const wchar_t* text = host;
    for (size_t i = 0; i < host.GetLength(); ++i) {
        if (text[i] <= L' ' || text[i] == 0x7F)
            return false;
    }
    return true;
}

// Unlocks, then posts the completion made under the lock.
void PostUnlocked(ZSynchLock& guard, IDeferredProcedure* made)
{
    const ZRef<IDeferredProcedure> completion(made, ZAdopt);
    guard.Unlock();
    ZPostDeferredProcedure(nullptr, completion.get(), 0);
}

// Unlocks, then hands the operation to the socket below, which stays
// referenced until the call returns.
template <class Call>
void ForwardUnlocked(ZSynchLock& guard, ISocket* below, Call call)
{
    const ZRef<ISocket> target(below, ZAddRef);
    guard.Unlock();
    call(target.get());
}

}

ZGenericProxySocket::ZGenericProxySocket(IInternetAddress* proxyAddress, ISocket* below)
    : proxyAddress(proxyAddress, ZAddRef), below(below, ZAddRef), phase(below ? Phase::Idle : Phase::Closed),
      lock(ZAdoptRef<ISynchObject>(new ZCriticalSection))
{
    if (below)
        below->SetSink(static_cast<ISocketSink*>(this));
}

ZGenericProxySocket::~ZGenericProxySocket() = default;

void ZGenericProxySocket::SetProxyHost(const ZString& host, std::uint16_t port)
{
    ZSynchLock guard(lock.get(), true);
    proxyHost = host;
    proxyPort = port;
}

void ZGenericProxySocket::SetGreeting(const ZString& text)
{
    ZSynchLock guard(lock.get(), true);
    greeting = text;
    greetingIndex = 0;
}

void ZGenericProxySocket::SetRequestTemplate(const ZString& text)
{
    ZSynchLock guard(lock.get(), true);
    request = text;
}

bool ZGenericProxySocket::InHandshake(Phase phase)
{
    switch (phase) {
    case Phase::Connecting:
    case Phase::Greeting:
    case Phase::RequestSent:
    case Phase::ReadingAnswer:
    case Phase::ClosedDuringHandshake:
        return true;
    default:
        return false;
    }
}

bool ZGenericProxySocket::PassesThrough(Phase phase)
{
    return phase == Phase::TunnelUp || phase == Phase::Closed;
}

ZGenericProxySocket::Phase ZGenericProxySocket::CurrentPhase()
{
    ZSynchLock guard(lock.get(), true);
    return phase;
}

ZRef<ISocket> ZGenericProxySocket::CurrentBelow()
{
    ZSynchLock guard(lock.get(), true);
    return below;
}

ZRef<ISocket> ZGenericProxySocket::Advance(Phase next)
{
    ZSynchLock guard(lock.get(), true);
    if (phase == Phase::ClosedDuringHandshake)
        return nullptr;
    phase = next;
    return below;
}

ZRef<ISocketSink> ZGenericProxySocket::CurrentSink()
{
    ZSynchLock guard(lock.get(), true);
    return ZShareRef(ZSinkOrNull(sink.get()));
}

std::uint32_t ZGenericProxySocket::GateError() const
{
    switch (phase) {
    case Phase::TunnelUp:
        return 0;
    case Phase::Closed:
    case Phase::ClosedDuringHandshake:
        return noSocketBelow;
    default:
        return ZUTILS_E_NOT_CONNECTED;
    }
}

void ZGenericProxySocket::EndAttempt(std::uint32_t error)
{
    std::uint64_t cookie;
    ZRef<ISocketSink> target;
    {
        ZSynchLock guard(lock.get(), true);
        cookie = connectCookie;
        if (error != 0 && phase != Phase::Closed)
            phase = phase == Phase::ClosedDuringHandshake ? Phase::Closed : Phase::Failed;
        target = ZShareRef(ZSinkOrNull(sink.get()));
    }
    if (target)
        target->OnConnect(cookie, error);
}

template <class Call>
void ZGenericProxySocket::PassUp(Call call)
{
    const ZRef<ISocketSink> target = CurrentSink();
    if (target)
        call(target.get());
}

// The raw socket's rule: a read into no room would look like the peer's
// close, so it is refused.
std::uint32_t ZGenericProxySocket::ReadSaved(IBuffer* buffer, ZRef<IBuffer>& usedUp)
{
    if (buffer == nullptr || buffer->GetBufferSize() == 0) {
        if (buffer != nullptr)
            buffer->SetDataLength(0);
        return ZUTILS_E_INVALID_ARGUMENT;
    }
    const std::size_t available = savedData->GetDataLength() - savedOffset;
    const std::size_t count = std::min(available, buffer->GetBufferSize());
    std::memcpy(buffer->GetBuffer(), savedData->GetData() + savedOffset, count);
    buffer->SetDataLength(count);
    savedOffset += static_cast<std::uint32_t>(count);
    if (savedOffset >= savedData->GetDataLength()) {
        usedUp = std::move(savedData);
        savedOffset = 0;
    }
    return 0;
}

void ZGenericProxySocket::Read(std::uint64_t cookie, IBuffer* buffer)
{
    ZSynchLock guard(lock.get(), true);
    const std::uint32_t error = GateError();
    if (error != 0)
        return PostUnlocked(guard, new ZOnReadSocketDpc(sink.get(), cookie, error, buffer));
    if (savedData) {
        // Released after the lock, with whatever its release reaches.
        ZRef<IBuffer> usedUp;
        const std::uint32_t result = ReadSaved(buffer, usedUp);
        PostUnlocked(guard, new ZOnReadSocketDpc(sink.get(), cookie, result, buffer));
        return;
    }
    ForwardUnlocked(guard, below.get(), [&](ISocket* target) { target->Read(cookie, buffer); });
}

void ZGenericProxySocket::Write(std::uint64_t cookie, IBuffer* buffer)
{
    ZSynchLock guard(lock.get(), true);
    const std::uint32_t error = GateError();
    if (error != 0)
        return PostUnlocked(guard, new ZOnWriteSocketDpc(sink.get(), cookie, error, buffer, 0));
    ForwardUnlocked(guard, below.get(), [&](ISocket* target) { target->Write(cookie, buffer); });
}

void ZGenericProxySocket::ReadOob(std::uint64_t cookie, IBuffer* buffer)
{
    ZSynchLock guard(lock.get(), true);
    const std::uint32_t error = GateError();
    if (error != 0)
        return PostUnlocked(guard, new ZOnReadOobSocketDpc(sink.get(), cookie, error, buffer));
    ForwardUnlocked(guard, below.get(), [&](ISocket* target) { target->ReadOob(cookie, buffer); });
}

void ZGenericProxySocket::WriteOob(std::uint64_t cookie, IBuffer* buffer)
{
    ZSynchLock guard(lock.get(), true);
    const std::uint32_t error = GateError();
    if (error != 0)
        return PostUnlocked(guard, new ZOnWriteOobSocketDpc(sink.get(), cookie, error, buffer, 0));
    ForwardUnlocked(guard, below.get(), [&](ISocket* target) { target->WriteOob(cookie, buffer); });
}

void ZGenericProxySocket::WriteTo(std::uint64_t cookie, IInternetAddress*, IBuffer* buffer)
{
    ZSynchLock guard(lock.get(), true);
    PostUnlocked(guard, new ZOnWriteSocketDpc(sink.get(), cookie, notSupported, buffer, 0));
}

void ZGenericProxySocket::ReadFrom(std::uint64_t cookie, IBuffer* buffer)
{
    ZSynchLock guard(lock.get(), true);
    PostUnlocked(guard, new ZOnReadFromSocketDpc(sink.get(), cookie, notSupported, buffer, nullptr, 0));
}

void ZGenericProxySocket::Close()
{
    ZSynchLock guard(lock.get(), true);
    const ZRef<ISocket> closing = std::move(below);
    const bool touched = settingsError == 0;
    phase = InHandshake(phase) ? Phase::ClosedDuringHandshake : Phase::Closed;
    guard.Unlock();
    if (closing && touched)
        closing->Close();
}

void ZGenericProxySocket::SetSink(ISocketSink* newSink)
{
    ZReplaceReferenced(lock.get(), sink, newSink);
}

void ZGenericProxySocket::SetExtensionSink(ISocketExtensionSink* newSink)
{
    ZSynchLock guard(lock.get(), true);
    extensionSink = newSink;
}

std::uint32_t ZGenericProxySocket::Open(IInternetAddress*)
{
    CheckSettings();
    ZSynchLock guard(lock.get(), true);
    return settingsError;
}

std::uint32_t ZGenericProxySocket::ExtensionA(std::uint32_t, std::uint64_t, void*)
{
    return operationNotSupported;
}

std::uint32_t ZGenericProxySocket::ExtensionB(std::uint32_t, std::uint64_t, void*)
{
    return operationNotSupported;
}

void ZGenericProxySocket::ExtensionRequest(std::uint64_t cookie)
{
    ISocketExtensionSink* target;
    {
        ZSynchLock guard(lock.get(), true);
        target = extensionSink;
    }
    if (target)
        target->OnExtensionComplete(cookie, operationNotSupported, 0, 0, 0);
}

void ZGenericProxySocket::ConnectByNameEx(std::uint64_t cookie, const char* host, std::uint16_t port,
                                          std::uint64_t flags)
{
    ConnectByName(cookie, host, port, flags);
}

void ZGenericProxySocket::Connect(std::uint64_t cookie, IInternetAddress* address)
{
    ZString host;
    std::uint16_t port = 0;
    if (address && address->IsValid()) {
        address->ToString(host, false);
        port = address->GetPort();
    }
    ConnectByName(cookie, host, port, 0);
}

std::uint32_t ZGenericProxySocket::AttemptRefusal()
{
    ZSynchLock guard(lock.get(), true);
    switch (phase) {
    case Phase::Idle:
    case Phase::Closed:
        return 0;
    case Phase::TunnelUp:
        return alreadyConnected;
    default:
        return attemptInProgress;
    }
}

void ZGenericProxySocket::ConnectByName(std::uint64_t cookie, const char* host, std::uint16_t port,
                                        std::uint64_t)
{
    std::uint32_t error = AttemptRefusal();
    if (error == 0)
        error = Open(nullptr);
    if (error == 0)
        error = FormatRequest(ZUnicodeString(host), port);
    if (error != 0) {
        const ZRef<ISocketSink> target = CurrentSink();
        if (target)
            target->OnConnect(cookie, error);
        return;
    }
    ZSynchLock guard(lock.get(), true);
    connectCookie = cookie;
    const ZRef<ISocket> target = below;
    const ZRef<IInternetAddress> address = proxyAddress;
    const ZString name = proxyHost;
    const std::uint16_t namePort = proxyPort;
    if (target)
        phase = Phase::Connecting;
    guard.Unlock();
    if (!target) {
        EndAttempt(noSocketBelow);
        return;
    }
    if (address) {
        target->Open(address.get());
        target->Connect(cookie, address.get());
        return;
    }
    target->ConnectByName(cookie, name, namePort, 0);
}

std::uint32_t ZGenericProxySocket::Shutdown(std::uint32_t how)
{
    const ZRef<ISocket> target = CurrentBelow();
    return target ? target->Shutdown(how) : noSocketBelow;
}

std::uint32_t ZGenericProxySocket::ControlFlag(bool value)
{
    const ZRef<ISocket> target = CurrentBelow();
    return target ? target->ControlFlag(value) : noSocketBelow;
}

std::uint32_t ZGenericProxySocket::ControlQuery(std::uint32_t control, std::uint64_t value,
                                                std::uint32_t size, std::uint32_t flags)
{
    const ZRef<ISocket> target = CurrentBelow();
    return target ? target->ControlQuery(control, value, size, flags) : noSocketBelow;
}

std::uint32_t ZGenericProxySocket::ControlSet(std::uint32_t control, std::uint64_t value1,
                                              std::uint64_t value2, std::uint32_t flags)
{
    const ZRef<ISocket> target = CurrentBelow();
    return target ? target->ControlSet(control, value1, value2, flags) : noSocketBelow;
}

std::uint32_t ZGenericProxySocket::GetPeerAddress(IInternetAddress** out)
{
    if (out)
        *out = nullptr;
    return ZUTILS_E_PEER_ADDRESS_UNAVAILABLE;
}

std::uint32_t ZGenericProxySocket::GetLocalAddress(IInternetAddress** out)
{
    const ZRef<ISocket> target = CurrentBelow();
    return target ? target->GetLocalAddress(out) : noSocketBelow;
}

void ZGenericProxySocket::CheckSettings()
{
    ZSynchLock guard(lock.get(), true);
    if (!proxyAddress && (proxyHost.IsEmpty() || proxyPort == 0 || request.IsEmpty()))
        settingsError = ZUTILS_E_PROXY_SETTINGS_INCOMPLETE;
}

std::uint32_t ZGenericProxySocket::FormatRequest(const ZUnicodeString& host, std::uint16_t port)
{
    ZSynchLock guard(lock.get(), true);
    const ZUnicodeString pattern(request);
    const wchar_t* text = pattern;
    const size_t length = pattern.GetLength();
    ZUnicodeString formatted;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] != L'%' || i + 1 == length) {
            formatted += text[i];
            continue;
        }
        switch (text[++i]) {
        case L'%':
            formatted += L'%';
            break;
        case L'h':
        case L'H':
            if (!FitsIntoRequest(host))
                return ZUTILS_E_PROXY_DESTINATION_INVALID;
            formatted += host;
            break;
        case L'p':
        case L'P':
            if (port == 0)
                return ZUTILS_E_PROXY_DESTINATION_INVALID;
            formatted += std::to_wstring(port).c_str();
            break;
        default:
            return ZUTILS_E_PROXY_TEMPLATE_INVALID;
        }
    }
    request = formatted;
    return 0;
}

void ZGenericProxySocket::SendRequest()
{
    ZRef<IBuffer> buffer;
    {
        ZSynchLock guard(lock.get(), true);
        buffer = ZAdoptRef<IBuffer>(new ZBasicBuffer(static_cast<const char*>(request), request.GetLength(), true));
    }
    const ZRef<ISocket> target = Advance(Phase::RequestSent);
    if (target)
        target->Write(0, buffer.get());
    else
        EndAttempt(noSocketBelow);
}

void ZGenericProxySocket::ReadFromBelow(IBuffer* buffer, Phase next)
{
    const ZRef<ISocket> target = Advance(next);
    if (target)
        target->Read(0, buffer);
    else
        EndAttempt(noSocketBelow);
}

void ZGenericProxySocket::OpenTunnel(IBuffer* buffer, std::size_t offset)
{
    bool opened = false;
    {
        ZSynchLock guard(lock.get(), true);
        if (phase != Phase::ClosedDuringHandshake) {
            SaveRest(buffer, offset);
            phase = Phase::TunnelUp;
            opened = true;
        }
    }
    EndAttempt(opened ? 0 : noSocketBelow);
}

void ZGenericProxySocket::SaveRest(IBuffer* buffer, std::size_t offset)
{
    if (buffer && offset < buffer->GetDataLength() && !savedData) {
        savedData = ZShareRef(buffer);
        savedOffset = static_cast<std::uint32_t>(offset);
    }
}

bool ZGenericProxySocket::MatchGreeting(IBuffer* buffer, std::size_t& offset)
{
    ZSynchLock guard(lock.get(), true);
    const std::uint8_t* data = buffer->GetData();
    const std::size_t length = buffer->GetDataLength();
    const std::size_t wanted = greeting.GetLength();
    std::size_t i = 0;
    while (i < length && greetingIndex < wanted) {
        const char byte = static_cast<char>(data[i++]);
        if (byte == greeting[static_cast<int>(greetingIndex)])
            ++greetingIndex;
        else
            greetingIndex = byte == greeting[0] ? 1 : 0;
    }
    offset = i;
    return greetingIndex >= wanted;
}

void ZGenericProxySocket::OnConnect(std::uint64_t, std::uint32_t error)
{
    if (!InHandshake(CurrentPhase()))
        return;
    if (error != 0) {
        EndAttempt(error);
        return;
    }
    bool greet;
    {
        ZSynchLock guard(lock.get(), true);
        greet = !greeting.IsEmpty();
    }
    if (!greet) {
        SendRequest();
        return;
    }
    const ZRef<IBuffer> buffer = ZAdoptRef<IBuffer>(new ZBasicBuffer(handshakeReadSize, false));
    ReadFromBelow(buffer.get(), Phase::Greeting);
}

bool ZGenericProxySocket::EndsHandshake(std::uint32_t error, IBuffer* buffer)
{
    if (error != 0) {
        EndAttempt(error);
        return true;
    }
    if (!buffer || buffer->GetDataLength() == 0) {
        EndAttempt(ZUTILS_E_PROXY_CONNECTION_FAILED);
        return true;
    }
    return false;
}

void ZGenericProxySocket::OnRead(std::uint64_t cookie, std::uint32_t error, IBuffer* buffer)
{
    const Phase current = CurrentPhase();
    if (PassesThrough(current)) {
        PassUp([&](ISocketSink* target) { target->OnRead(cookie, error, buffer); });
        return;
    }
    if (current != Phase::Greeting && current != Phase::ClosedDuringHandshake)
        return;
    if (EndsHandshake(error, buffer))
        return;
    std::size_t offset = 0;
    if (!MatchGreeting(buffer, offset)) {
        ReadFromBelow(buffer, Phase::Greeting);
        return;
    }
    {
        ZSynchLock guard(lock.get(), true);
        SaveRest(buffer, offset);
    }
    SendRequest();
}

void ZGenericProxySocket::OnWrite(std::uint64_t cookie, std::uint32_t error, IBuffer* buffer,
                                  std::uint64_t bytes)
{
    const Phase current = CurrentPhase();
    if (PassesThrough(current)) {
        PassUp([&](ISocketSink* target) { target->OnWrite(cookie, error, buffer, bytes); });
        return;
    }
    if (current != Phase::RequestSent && current != Phase::ClosedDuringHandshake)
        return;
    if (error != 0) {
        EndAttempt(error);
        return;
    }
    OpenTunnel(nullptr, 0);
}

void ZGenericProxySocket::OnReadOob(std::uint64_t cookie, std::uint32_t error, IBuffer* buffer)
{
    if (!PassesThrough(CurrentPhase()))
        return;
    PassUp([&](ISocketSink* target) { target->OnReadOob(cookie, error, buffer); });
}

void ZGenericProxySocket::OnWriteOob(std::uint64_t cookie, std::uint32_t error, IBuffer* buffer,
                                     std::uint64_t bytes)
{
    PassUp([&](ISocketSink* target) { target->OnWriteOob(cookie, error, buffer, bytes); });
}
