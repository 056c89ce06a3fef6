#include "ZGateSocket.h"

#include <chrono>
#include <utility>

#include <gtest/gtest.h>

#include "zutils/IBuffer.h"
#include "zutils/IDispatcher.h"
#include "zutils/ZSocketDpc.h"

namespace {

constexpr std::uint32_t noSocketBelow = 6;
constexpr auto holdLimit = std::chrono::seconds(60);

void PostCompletion(IDeferredProcedure* procedure)
{
    ZRef<IDeferredProcedure> posted(procedure, ZAdopt);
    ZPostDeferredProcedure(nullptr, posted.get(), 0);
}

}

ZGateSocket::ZGateSocket(ISocket* socketBelow) : below(socketBelow, ZAddRef)
{
    if (below)
        below->SetSink(static_cast<ISocketSink*>(this));
}

ZGateSocket::~ZGateSocket() = default;

void ZGateSocket::Hold(Kind kind, unsigned skip)
{
    std::lock_guard lock(mutex);
    armed = true;
    armedKind = kind;
    armedSkip = skip;
}

bool ZGateSocket::WaitHeld()
{
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, holdLimit, [&] { return holding; });
}

bool ZGateSocket::IsHolding()
{
    std::lock_guard lock(mutex);
    return holding;
}

void ZGateSocket::LetGo()
{
    {
        std::lock_guard lock(mutex);
        armed = false;
        released = holding;
    }
    changed.notify_all();
}

std::uint64_t ZGateSocket::BytesPulled()
{
    std::lock_guard lock(mutex);
    return pulled;
}

void ZGateSocket::ShortenWrites(bool on)
{
    std::lock_guard lock(mutex);
    shortenWrites = on;
}

ZRef<ISocket> ZGateSocket::Enter(const char* name, const Kind* kind)
{
    if (onCall)
        onCall(name);
    std::unique_lock lock(mutex);
    if (kind != nullptr && armed && *kind == armedKind) {
        if (armedSkip > 0) {
            --armedSkip;
        } else {
            armed = false;
            holding = true;
            released = false;
            changed.notify_all();
            const bool let = changed.wait_for(lock, holdLimit, [&] { return released; });
            EXPECT_TRUE(let) << "a held " << name << " was never let go";
            holding = false;
            released = false;
        }
    }
    return below;
}

void ZGateSocket::Passed()
{
    {
        std::lock_guard lock(mutex);
        if (!holding)
            return;
        released = true;
    }
    changed.notify_all();
}

ZRef<ISocketSink> ZGateSocket::Sink()
{
    std::lock_guard lock(mutex);
    return sink;
}

void ZGateSocket::Read(std::uint64_t cookie, IBuffer* buffer)
{
    const Kind kind = Kind::Read;
    if (ZRef<ISocket> target = Enter("Read", &kind))
        target->Read(cookie, buffer);
    else
        PostCompletion(new ZOnReadSocketDpc(Sink().get(), cookie, noSocketBelow, buffer));
    Passed();
}

void ZGateSocket::Write(std::uint64_t cookie, IBuffer* buffer)
{
    const Kind kind = Kind::Write;
    if (ZRef<ISocket> target = Enter("Write", &kind))
        target->Write(cookie, buffer);
    else
        PostCompletion(new ZOnWriteSocketDpc(Sink().get(), cookie, noSocketBelow, buffer, 0));
    Passed();
}

void ZGateSocket::Close()
{
    ZRef<ISocket> target = Enter("Close", nullptr);
    {
        std::lock_guard lock(mutex);
        below.reset();
    }
    if (target)
        target->Close();
    Passed();
}

void ZGateSocket::SetSink(ISocketSink* next)
{
    ZRef<ISocketSink> replacement(next, ZAddRef);
    std::lock_guard lock(mutex);
    sink.swap(replacement);
}

void ZGateSocket::SetExtensionSink(ISocketExtensionSink* next)
{
    Pass("SetExtensionSink", [&](ISocket* target) { target->SetExtensionSink(next); });
}

template <class Call>
std::uint32_t ZGateSocket::Forward(const char* name, Call call)
{
    ZRef<ISocket> target = Enter(name, nullptr);
    const std::uint32_t result = target ? call(target.get()) : noSocketBelow;
    Passed();
    return result;
}

template <class Call>
void ZGateSocket::Pass(const char* name, Call call)
{
    if (ZRef<ISocket> target = Enter(name, nullptr))
        call(target.get());
    Passed();
}

std::uint32_t ZGateSocket::Open(IInternetAddress* addressHint)
{
    return Forward("Open", [&](ISocket* target) { return target->Open(addressHint); });
}

std::uint32_t ZGateSocket::ExtensionA(std::uint32_t request, std::uint64_t value, void* data)
{
    return Forward("ExtensionA",
                   [&](ISocket* target) { return target->ExtensionA(request, value, data); });
}

std::uint32_t ZGateSocket::ExtensionB(std::uint32_t request, std::uint64_t value, void* data)
{
    return Forward("ExtensionB",
                   [&](ISocket* target) { return target->ExtensionB(request, value, data); });
}

std::uint32_t ZGateSocket::Shutdown(std::uint32_t how)
{
    return Forward("Shutdown", [&](ISocket* target) { return target->Shutdown(how); });
}

std::uint32_t ZGateSocket::ControlFlag(bool value)
{
    return Forward("ControlFlag", [&](ISocket* target) { return target->ControlFlag(value); });
}

std::uint32_t ZGateSocket::ControlQuery(std::uint32_t control, std::uint64_t value,
                                        std::uint32_t size, std::uint32_t flags)
{
    return Forward("ControlQuery", [&](ISocket* target) {
        return target->ControlQuery(control, value, size, flags);
    });
}

std::uint32_t ZGateSocket::ControlSet(std::uint32_t control, std::uint64_t value1,
                                      std::uint64_t value2, std::uint32_t flags)
{
    return Forward("ControlSet", [&](ISocket* target) {
        return target->ControlSet(control, value1, value2, flags);
    });
}

std::uint32_t ZGateSocket::GetPeerAddress(IInternetAddress** out)
{
    return Forward("GetPeerAddress", [&](ISocket* target) { return target->GetPeerAddress(out); });
}

std::uint32_t ZGateSocket::GetLocalAddress(IInternetAddress** out)
{
    return Forward("GetLocalAddress", [&](ISocket* target) { return target->GetLocalAddress(out); });
}

void ZGateSocket::ExtensionRequest(std::uint64_t cookie)
{
    Pass("ExtensionRequest", [&](ISocket* target) { target->ExtensionRequest(cookie); });
}

void ZGateSocket::ConnectByNameEx(std::uint64_t cookie, const char* host, std::uint16_t port,
                                  std::uint64_t flags)
{
    Pass("ConnectByNameEx",
         [&](ISocket* target) { target->ConnectByNameEx(cookie, host, port, flags); });
}

void ZGateSocket::Connect(std::uint64_t cookie, IInternetAddress* address)
{
    Pass("Connect", [&](ISocket* target) { target->Connect(cookie, address); });
}

void ZGateSocket::ConnectByName(std::uint64_t cookie, const char* host, std::uint16_t port,
                                std::uint64_t flags)
{
    Pass("ConnectByName",
         [&](ISocket* target) { target->ConnectByName(cookie, host, port, flags); });
}

void ZGateSocket::ReadOob(std::uint64_t cookie, IBuffer* buffer)
{
    Pass("ReadOob", [&](ISocket* target) { target->ReadOob(cookie, buffer); });
}

void ZGateSocket::WriteOob(std::uint64_t cookie, IBuffer* buffer)
{
    Pass("WriteOob", [&](ISocket* target) { target->WriteOob(cookie, buffer); });
}

void ZGateSocket::WriteTo(std::uint64_t cookie, IInternetAddress* to, IBuffer* buffer)
{
    Pass("WriteTo", [&](ISocket* target) { target->WriteTo(cookie, to, buffer); });
}

void ZGateSocket::ReadFrom(std::uint64_t cookie, IBuffer* buffer)
{
    Pass("ReadFrom", [&](ISocket* target) { target->ReadFrom(cookie, buffer); });
}

void ZGateSocket::OnRead(std::uint64_t cookie, std::uint32_t error, IBuffer* buffer)
{
    if (error == 0 && buffer != nullptr) {
        std::lock_guard lock(mutex);
        pulled += buffer->GetDataLength();
    }
    if (ZRef<ISocketSink> target = Sink())
        target->OnRead(cookie, error, buffer);
}

void ZGateSocket::OnWrite(std::uint64_t cookie, std::uint32_t error, IBuffer* buffer,
                          std::uint64_t bytes)
{
    {
        std::lock_guard lock(mutex);
        if (shortenWrites && error == 0 && bytes > 0)
            --bytes;
    }
    if (ZRef<ISocketSink> target = Sink())
        target->OnWrite(cookie, error, buffer, bytes);
}

void ZGateSocket::OnReadOob(std::uint64_t cookie, std::uint32_t error, IBuffer* buffer)
{
    if (ZRef<ISocketSink> target = Sink())
        target->OnReadOob(cookie, error, buffer);
}

void ZGateSocket::OnWriteOob(std::uint64_t cookie, std::uint32_t error, IBuffer* buffer,
                             std::uint64_t bytes)
{
    if (ZRef<ISocketSink> target = Sink())
        target->OnWriteOob(cookie, error, buffer, bytes);
}

void ZGateSocket::OnConnect(std::uint64_t cookie, std::uint32_t error)
{
    if (ZRef<ISocketSink> target = Sink())
        target->OnConnect(cookie, error);
}

void ZGateSocket::OnShutdown(std::uint32_t code)
{
    ZRef<ISocketSink> target = Sink();
    if (auto* shutdownSink = dynamic_cast<IShutdownSocketSink*>(target.get()))
        shutdownSink->OnShutdown(code);
}
