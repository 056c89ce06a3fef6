#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "zutils/ISocket.h"
#include "zutils/ISocketSink.h"
#include "zutils/ZRef.h"
#include "zutils/ZUnknown.h"

namespace Interface {
struct ZGateSocketI : ISocket, ISocketSink, IShutdownSocketSink {};
}

// A layer for tests that sits between a layer under test and any socket
// below it (a scripted socket, a host raw socket) and passes everything
// through, but can hold one Read or Write inside the call until another
// call arrives from another thread: the other call then reaches the socket
// below first, as two racing issuers would. It also counts the bytes pulled
// from below (the successful reads handed up).
//
// Like any layer it is the sink of the socket below and drops it at Close.
class ZGateSocket : public ZUnknown<Interface::ZGateSocketI> {
public:
    enum class Kind { Read, Write };

    explicit ZGateSocket(ISocket* below);
    ~ZGateSocket() override;
    ZGateSocket(const ZGateSocket&) = delete;
    ZGateSocket& operator=(const ZGateSocket&) = delete;

    // The next call of kind, after skip further ones, waits inside the
    // call until another call arrives at the gate and has been passed
    // below, or until LetGo.
    void Hold(Kind kind, unsigned skip = 0);
    // Waits (up to a generous limit) until a call is held.
    bool WaitHeld();
    bool IsHolding();
    // Lets a held call (and an armed hold) go.
    void LetGo();
    // Bytes of successful read completions handed up.
    std::uint64_t BytesPulled();
    // While on, successful writes are reported one byte short.
    void ShortenWrites(bool on);

    // Called on the calling thread with the operation's name for every call
    // from above, before it is passed on: lets a test probe the caller.
    std::function<void(const char* call)> onCall;

    void Read(std::uint64_t cookie, IBuffer* buffer) override;
    void Write(std::uint64_t cookie, IBuffer* buffer) override;
    void Close() override;
    void SetSink(ISocketSink* sink) override;
    void SetExtensionSink(ISocketExtensionSink* sink) override;
    std::uint32_t Open(IInternetAddress* addressHint) override;
    std::uint32_t ExtensionA(std::uint32_t request, std::uint64_t value, void* data) override;
    std::uint32_t ExtensionB(std::uint32_t request, std::uint64_t value, void* data) override;
    void ExtensionRequest(std::uint64_t cookie) override;
    void ConnectByNameEx(std::uint64_t cookie, const char* host, std::uint16_t port,
                         std::uint64_t flags) override;
    void Connect(std::uint64_t cookie, IInternetAddress* address) override;
    void ConnectByName(std::uint64_t cookie, const char* host, std::uint16_t port,
                       std::uint64_t flags) override;
    std::uint32_t Shutdown(std::uint32_t how) override;
    std::uint32_t ControlFlag(bool value) override;
    std::uint32_t ControlQuery(std::uint32_t control, std::uint64_t value, std::uint32_t size,
                               std::uint32_t flags) override;
    std::uint32_t ControlSet(std::uint32_t control, std::uint64_t value1, std::uint64_t value2,
                             std::uint32_t flags) override;
    std::uint32_t GetPeerAddress(IInternetAddress** out) override;
    std::uint32_t GetLocalAddress(IInternetAddress** out) override;
    void ReadOob(std::uint64_t cookie, IBuffer* buffer) override;
    void WriteOob(std::uint64_t cookie, IBuffer* buffer) override;
    void WriteTo(std::uint64_t cookie, IInternetAddress* to, IBuffer* buffer) override;
    void ReadFrom(std::uint64_t cookie, IBuffer* buffer) override;

    void OnRead(std::uint64_t cookie, std::uint32_t error, IBuffer* buffer) override;
    void OnWrite(std::uint64_t cookie, std::uint32_t error, IBuffer* buffer,
                 std::uint64_t bytes) override;
    void OnReadOob(std::uint64_t cookie, std::uint32_t error, IBuffer* buffer) override;
    void OnWriteOob(std::uint64_t cookie, std::uint32_t error, IBuffer* buffer,
                    std::uint64_t bytes) override;
    void OnConnect(std::uint64_t cookie, std::uint32_t error) override;
    void OnShutdown(std::uint32_t code) override;

private:
    // Notes the call, holds it when a hold is armed for it, and returns the
    // socket below (null after Close).
    ZRef<ISocket> Enter(const char* name, const Kind* kind);
    // After a call has been passed below: lets a held call go.
    void Passed();
    template <class Call>
    std::uint32_t Forward(const char* name, Call call);
    template <class Call>
    void Pass(const char* name, Call call);
    ZRef<ISocketSink> Sink();

    std::mutex mutex;
    std::condition_variable changed;
    ZRef<ISocket> below;
    ZRef<ISocketSink> sink;
    bool armed = false;
    Kind armedKind = Kind::Read;
    unsigned armedSkip = 0;
    bool holding = false;
    bool released = false;
    std::uint64_t pulled = 0;
    bool shortenWrites = false;
};
