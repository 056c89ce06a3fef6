#pragma once

#include <cstdint>

#include <unknwn.h>

struct IBuffer;
struct IInternetAddress;
struct ISocketSink;
struct ISocketExtensionSink;

// A cookie is the caller's own 64-bit value, handed back unchanged in the
// completion of the operation it was given to; a layer that needs to find
// its request again passes a pointer to it.
inline std::uint64_t ZCookieFromPointer(const void* pointer) noexcept
{
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

template <class T>
T* ZPointerFromCookie(std::uint64_t cookie) noexcept
{
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(cookie));
}

// A byte stream whose operations start at once and complete later on the
// sink (see ISocketSink), on any thread.
struct IInputOutput : IUnknown {
    // Fills buffer from its first byte up to its capacity and sets its data
    // length: OnRead.
    virtual void Read(std::uint64_t cookie, IBuffer* buffer) = 0;
    // Sends the buffer's valid bytes: OnWrite.
    virtual void Write(std::uint64_t cookie, IBuffer* buffer) = 0;
    virtual void Close() = 0;
};

// One layer of a connection. Operations returning std::uint32_t answer 0 or
// a failure code and complete nothing; the others report every outcome,
// failures included, through the sink, and data operations never from
// inside the starting call.
//
// Threading rules every layer follows. Calls arrive on any thread: the
// program's, the socket below's completion threads, the dispatcher's.
// 1. A layer guards its state with one lock and calls no other object (the
//    socket below, a sink, the dispatcher) while it holds it. A layer whose
//    lock is recursive counts its nesting and makes such calls only once
//    the outermost hold is let go.
// 2. A data operation never completes inside its starting call: an outcome
//    known at once is posted to the dispatcher.
// 3. Calls whose order the peer sees go through one queue per direction
//    with a single issuer: reads below (their numbering restores the order
//    of completions that overtake each other) and writes below (records
//    and tokens must reach the wire in the order they were produced). Work
//    is produced and appended under the lock; the thread that finds no
//    issuer running becomes it and loops: take the next item and number it
//    under the lock, unlock, make the call, relock, until the queue is
//    empty. Other threads only append and go on. Numbering order is thus
//    call order, and no lock is held across the call.
// 4. Notifications produced under the lock (a security context's traces)
//    are queued the same way and delivered in order, without the lock,
//    after the outermost unlock.
struct ISocket : IInputOutput {
    // Referenced; the previous sink is released.
    virtual void SetSink(ISocketSink* sink) = 0;
    // Kept without a reference; receives ExtensionRequest's completion.
    virtual void SetExtensionSink(ISocketExtensionSink* sink) = 0;
    // Called with the destination (or null) before a connection is started;
    // a non-zero result ends the attempt.
    virtual std::uint32_t Open(IInternetAddress* addressHint) = 0;
    // The raw socket's own requests; the library's layers do not use them.
    virtual std::uint32_t ExtensionA(std::uint32_t request, std::uint64_t value, void* data) = 0;
    virtual std::uint32_t ExtensionB(std::uint32_t request, std::uint64_t value, void* data) = 0;
    virtual void ExtensionRequest(std::uint64_t cookie) = 0;
    // Each connect form ends in exactly one OnConnect(cookie, error).
    virtual void ConnectByNameEx(std::uint64_t cookie, const char* host, std::uint16_t port,
                                 std::uint64_t flags) = 0;
    virtual void Connect(std::uint64_t cookie, IInternetAddress* address) = 0;
    virtual void ConnectByName(std::uint64_t cookie, const char* host, std::uint16_t port,
                               std::uint64_t flags) = 0;
    // 997 (ERROR_IO_PENDING) when the socket finishes later: its sink, which
    // then implements IShutdownSocketSink, receives OnShutdown(code).
    virtual std::uint32_t Shutdown(std::uint32_t how) = 0;
    virtual std::uint32_t ControlFlag(bool value) = 0;
    virtual std::uint32_t ControlQuery(std::uint32_t control, std::uint64_t value,
                                       std::uint32_t size, std::uint32_t flags) = 0;
    virtual std::uint32_t ControlSet(std::uint32_t control, std::uint64_t value1,
                                     std::uint64_t value2, std::uint32_t flags) = 0;
    // *out receives a new reference owned by the caller.
    virtual std::uint32_t GetPeerAddress(IInternetAddress** out) = 0;
    virtual std::uint32_t GetLocalAddress(IInternetAddress** out) = 0;
    virtual void ReadOob(std::uint64_t cookie, IBuffer* buffer) = 0;
    virtual void WriteOob(std::uint64_t cookie, IBuffer* buffer) = 0;
    // Completes with OnWrite.
    virtual void WriteTo(std::uint64_t cookie, IInternetAddress* to, IBuffer* buffer) = 0;
    // Completes with IReadFromSocketSink::OnReadFrom.
    virtual void ReadFrom(std::uint64_t cookie, IBuffer* buffer) = 0;
};
