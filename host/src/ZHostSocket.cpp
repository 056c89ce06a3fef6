#include "ZHostSocket.h"

#include <ws2tcpip.h>
#include <mswsock.h>

#include <algorithm>
#include <limits>

#include "zutils/IBuffer.h"
#include "zutils/IDispatcher.h"
#include "zutils/IInternetAddress.h"
#include "zutils/ISocketSink.h"
#include "zutils/NullSocketSink.h"
#include "zutils/ZSocketDpc.h"
#include "zutils/ZSynchLock.h"

#include "ZCompletionPort.h"
#include "ZHostErrors.h"
#include "ZHostSinkDpc.h"
#include "ZHostSockets.h"
#include "ZIoOperation.h"

namespace {

// OnConnect carried to the dispatcher, for the connect failures found at
// once.
struct ConnectFailure {
    std::uint64_t cookie;
    std::uint32_t error;
    void operator()(ISocketSink* sink) const { sink->OnConnect(cookie, error); }
};
using ZOnConnectDpc = ZHostSinkDpc<ISocketSink, ConnectFailure>;

// A single request cannot move more than a WSABUF holds.
ULONG RequestSize(std::size_t size)
{
    return static_cast<ULONG>(std::min<std::size_t>(size, std::numeric_limits<ULONG>::max()));
}

enum Kind { ReadKind, WriteKind, ConnectKind };

}

// One read, write or connect. While it is in use it keeps the socket and
// the buffer referenced; the socket keeps the operations it is done with for
// its next requests.
class ZHostSocket::Operation : public ZIoOperation {
public:
    explicit Operation(ZHostSocket* owner) : owner(owner) {}

    void Complete(DWORD bytes, bool succeeded) override
    {
        const DWORD error = SocketResult(handle, succeeded);
        switch (kind) {
        case ReadKind:
            owner->CompleteRead(this, bytes, error);
            break;
        case WriteKind:
            owner->CompleteWrite(this, bytes, error);
            break;
        default:
            owner->CompleteConnect(this, error);
            break;
        }
    }

    ZHostSocket* const owner;
    // The reference that keeps owner alive while the operation is in use.
    ZRef<ZHostSocket> hold;
    int kind = ReadKind;
    std::uint64_t cookie = 0;
    ZRef<IBuffer> buffer;
    // The connection the request runs on; open until the operation ends.
    SOCKET handle = INVALID_SOCKET;
    // A write's total and the part of it already sent.
    std::size_t total = 0;
    std::size_t sent = 0;
};

// What a sink is told about a finished operation; the socket's reference
// goes last, after the sink's call.
struct ZHostSocket::Finished {
    ZRef<ZHostSocket> hold;
    ZRef<IBuffer> buffer;
    int kind = ReadKind;
    std::uint64_t cookie = 0;
    std::uint32_t result = 0;
    std::uint64_t bytes = 0;

    void Deliver(ISocketSink* target) const
    {
        if (kind == ReadKind)
            target->OnRead(cookie, result, buffer.get());
        else if (kind == WriteKind)
            target->OnWrite(cookie, result, buffer.get(), result == 0 ? bytes : 0);
        else
            target->OnConnect(cookie, result);
    }
};

ZHostSocket::ZHostSocket(ZCompletionPort* port, IDispatcher* dispatcher, ZHostDestinations destinations)
    : port(ZShareRef(port)), dispatcher(ZShareRef(dispatcher)), lock(ZAdoptRef(new ZCriticalSection())),
      destinations(destinations), socket(port, lock.get())
{
}

ZHostSocket::~ZHostSocket() = default;

std::uint32_t ZHostSocket::AdoptAccepted(ZOwnedSocket accepted)
{
    ZSynchLock guard(lock.get(), true);
    const std::uint32_t error = socket.Attach(accepted);
    if (error == 0)
        state = State::Connected;
    return error;
}

ZRef<ISocketSink> ZHostSocket::CurrentSink()
{
    ZSynchLock guard(lock.get(), true);
    return ZShareRef(ZSinkOrNull(sink.get()));
}

template <class Procedure, class... Values>
void ZHostSocket::PostToSink(Values... values)
{
    const ZRef<ISocketSink> target = CurrentSink();
    const ZRef<IDeferredProcedure> procedure = ZAdoptRef<IDeferredProcedure>(new Procedure(target.get(), values...));
    ZPostDeferredProcedure(dispatcher.get(), procedure.get(), 0);
}

void ZHostSocket::PostConnectResult(std::uint64_t cookie, std::uint32_t error)
{
    PostToSink<ZOnConnectDpc>(cookie, error);
}

ZHostSocket::Operation* ZHostSocket::NewOperation(int kind, std::uint64_t cookie, IBuffer* buffer, SOCKET handle)
{
    Operation* operation;
    if (spare.empty()) {
        operation = new Operation(this);
    } else {
        operation = spare.back().release();
        spare.pop_back();
    }
    operation->hold = ZShareRef(this);
    operation->kind = kind;
    operation->cookie = cookie;
    operation->buffer = ZShareRef(buffer);
    operation->handle = handle;
    operation->total = 0;
    operation->sent = 0;
    return operation;
}

// Takes the delivery out of operation and keeps the operation for later use.
ZHostSocket::Finished ZHostSocket::Finish(Operation* operation, std::uint32_t result, std::uint64_t bytes)
{
    Finished finished{std::move(operation->hold), std::move(operation->buffer), operation->kind, operation->cookie,
                      result, bytes};
    spare.emplace_back(operation);
    return finished;
}

std::uint32_t ZHostSocket::DataReadiness(IBuffer* buffer, bool reading) const
{
    if (socket.IsClosed())
        return ERROR_INVALID_HANDLE;
    if (state != State::Connected)
        return ZHostSocketError(WSAENOTCONN);
    if (buffer == nullptr)
        return ZHostSocketError(WSAEINVAL);
    // A zero-byte receive would complete like the peer's close.
    if (reading && buffer->GetBufferSize() == 0)
        return ZHostSocketError(WSAEINVAL);
    return 0;
}

void ZHostSocket::Read(std::uint64_t cookie, IBuffer* buffer)
{
    std::uint32_t error;
    {
        ZSynchLock guard(lock.get(), true);
        error = DataReadiness(buffer, true);
        if (error == 0) {
            Operation* operation = NewOperation(ReadKind, cookie, buffer, socket.Get());
            error = IssueRead(operation);
            if (error == 0)
                socket.BeginOperation();
            else
                Finish(operation, error, 0);
        }
    }
    if (error == 0)
        return;
    if (buffer != nullptr)
        buffer->SetDataLength(0);
    PostToSink<ZOnReadSocketDpc>(cookie, error, buffer);
}

std::uint32_t ZHostSocket::IssueRead(Operation* operation)
{
    ZCompletionPort::IssueScope scope(port.get());
    if (!scope.Allowed())
        return ERROR_OPERATION_ABORTED;
    WSABUF piece{RequestSize(operation->buffer->GetBufferSize()),
                 reinterpret_cast<char*>(operation->buffer->GetBuffer())};
    DWORD received = 0;
    DWORD flags = 0;
    port->BeginOperation();
    if (WSARecv(operation->handle, &piece, 1, &received, &flags, operation->PrepareOverlapped(), nullptr) == 0) {
        if (socket.SkipsPortOnSuccess())
            port->CompletedAtOnce(operation, received);
        return 0;
    }
    const int error = WSAGetLastError();
    if (error == WSA_IO_PENDING)
        return 0;
    port->EndOperation();
    return ZHostSocketError(static_cast<unsigned>(error));
}

void ZHostSocket::Write(std::uint64_t cookie, IBuffer* buffer)
{
    std::uint32_t error;
    bool empty = false;
    {
        ZSynchLock guard(lock.get(), true);
        error = DataReadiness(buffer, false);
        // Never more than the buffer holds, whatever length it claims.
        const std::size_t total =
            error == 0 ? std::min(buffer->GetDataLength(), buffer->GetBufferSize()) : 0;
        empty = error == 0 && total == 0;
        if (error == 0 && !empty) {
            Operation* operation = NewOperation(WriteKind, cookie, buffer, socket.Get());
            operation->total = total;
            // Behind a write in flight the new one waits its turn.
            if (writes.empty())
                error = IssueWrite(operation);
            if (error == 0) {
                if (writes.empty())
                    socket.BeginOperation();
                writes.push_back(operation);
            } else {
                Finish(operation, error, 0);
            }
        }
    }
    if (error == 0 && !empty)
        return;
    PostToSink<ZOnWriteSocketDpc>(cookie, error, buffer, std::uint64_t{0});
}

std::uint32_t ZHostSocket::IssueWrite(Operation* operation)
{
    ZCompletionPort::IssueScope scope(port.get());
    if (!scope.Allowed())
        return ERROR_OPERATION_ABORTED;
    WSABUF piece{RequestSize(operation->total - operation->sent),
                 reinterpret_cast<char*>(operation->buffer->GetData() + operation->sent)};
    DWORD sent = 0;
    port->BeginOperation();
    if (WSASend(operation->handle, &piece, 1, &sent, 0, operation->PrepareOverlapped(), nullptr) == 0) {
        if (socket.SkipsPortOnSuccess())
            port->CompletedAtOnce(operation, sent);
        return 0;
    }
    const int error = WSAGetLastError();
    if (error == WSA_IO_PENDING)
        return 0;
    port->EndOperation();
    return ZHostSocketError(static_cast<unsigned>(error));
}

void ZHostSocket::CompleteRead(Operation* operation, DWORD bytes, DWORD error)
{
    Finished finished;
    ZRef<ISocketSink> target;
    ZOwnedSocket closing;
    {
        ZSynchLock guard(lock.get(), true);
        const std::uint32_t result = socket.IsClosed() ? ERROR_OPERATION_ABORTED : ZHostSocketError(error);
        finished = Finish(operation, result, bytes);
        target = ZShareRef(ZSinkOrNull(sink.get()));
        closing = socket.EndOperation();
    }
    closing.reset();
    IBuffer* buffer = finished.buffer.get();
    buffer->SetDataLength(finished.result == 0 ? std::min<std::size_t>(bytes, buffer->GetBufferSize()) : 0);
    if (target)
        finished.Deliver(target.get());
}

// Ends the writes waiting behind the one that just ended: they would leave a
// gap in the stream, or cannot be sent at all.
void ZHostSocket::FailWaitingWrites(std::uint32_t result, std::vector<Finished>& out)
{
    while (!writes.empty()) {
        out.push_back(Finish(writes.front(), result, 0));
        writes.pop_front();
    }
}

void ZHostSocket::CompleteWrite(Operation* operation, DWORD bytes, DWORD error)
{
    std::vector<Finished> finished;
    ZRef<ISocketSink> target;
    ZOwnedSocket closing;
    {
        ZSynchLock guard(lock.get(), true);
        std::uint32_t result = 0;
        if (socket.IsClosed()) {
            result = ERROR_OPERATION_ABORTED;
        } else if (error != 0) {
            result = ZHostSocketError(error);
        } else if (bytes == 0) {
            // Nothing moved although bytes were left: the connection is gone.
            result = ZHostSocketError(WSAECONNABORTED);
        } else {
            operation->sent += bytes;
            // The rest of a write goes before anything waiting behind it.
            if (operation->sent < operation->total) {
                result = IssueWrite(operation);
                if (result == 0)
                    return;
            }
        }
        writes.pop_front();
        finished.push_back(Finish(operation, result, operation->sent));
        if (result == 0 && !writes.empty()) {
            result = IssueWrite(writes.front());
            if (result == 0)
                socket.BeginOperation();
        }
        if (result != 0)
            FailWaitingWrites(result, finished);
        if (writes.empty() && shutdownAfterWrites && !socket.IsClosed()) {
            shutdownAfterWrites = false;
            shutdown(socket.Get(), SD_SEND);
        }
        target = ZShareRef(ZSinkOrNull(sink.get()));
        closing = socket.EndOperation();
    }
    closing.reset();
    if (!target)
        return;
    for (const Finished& write : finished)
        write.Deliver(target.get());
}

void ZHostSocket::Connect(std::uint64_t cookie, IInternetAddress* address)
{
    std::uint32_t error = ZHostCheckDestination(destinations, address);
    if (error == 0)
        error = ZHostConnectSeamAnswer(address);
    if (error == 0) {
        ZSynchLock guard(lock.get(), true);
        if (socket.IsClosed())
            error = ERROR_INVALID_HANDLE;
        else if (state == State::Connecting)
            error = ZHostSocketError(WSAEALREADY);
        else if (state == State::Connected)
            error = ZHostSocketError(WSAEISCONN);
        else
            error = StartConnect(cookie, address);
    }
    if (error != 0)
        PostConnectResult(cookie, error);
}

std::uint32_t ZHostSocket::StartConnect(std::uint64_t cookie, IInternetAddress* address)
{
    const sockaddr* destination = nullptr;
    std::uint32_t length = 0;
    address->GetSockaddr(&destination, &length);
    const int family = static_cast<int>(address->GetFamily());

    ZOwnedSocket created;
    std::uint32_t error = ZHostCreateBoundSocket(family, created);
    LPFN_CONNECTEX connectEx = nullptr;
    const GUID connectExId = WSAID_CONNECTEX;
    if (error == 0)
        error = ZHostExtensionFunction(created.get(), connectExId, connectEx);
    if (error == 0)
        error = socket.Attach(created);
    if (error != 0)
        return error;

    Operation* operation = NewOperation(ConnectKind, cookie, nullptr, socket.Get());
    {
        ZCompletionPort::IssueScope scope(port.get());
        if (!scope.Allowed()) {
            error = ERROR_OPERATION_ABORTED;
        } else {
            port->BeginOperation();
            if (connectEx(operation->handle, destination, static_cast<int>(length), nullptr, 0, nullptr,
                          operation->PrepareOverlapped())) {
                if (socket.SkipsPortOnSuccess())
                    port->CompletedAtOnce(operation, 0);
            } else if (const int code = WSAGetLastError(); code != ERROR_IO_PENDING) {
                port->EndOperation();
                error = ZHostSocketError(static_cast<unsigned>(code));
            }
        }
    }
    if (error != 0) {
        Finish(operation, error, 0);
        socket.Take();
        return error;
    }
    state = State::Connecting;
    socket.BeginOperation();
    return 0;
}

void ZHostSocket::CompleteConnect(Operation* operation, DWORD error)
{
    Finished finished;
    ZOwnedSocket failed;
    ZRef<ISocketSink> target;
    ZOwnedSocket closing;
    {
        ZSynchLock guard(lock.get(), true);
        std::uint32_t result;
        if (socket.IsClosed()) {
            result = ERROR_OPERATION_ABORTED;
        } else {
            if (error == 0 &&
                setsockopt(operation->handle, SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, nullptr, 0) != 0)
                error = static_cast<DWORD>(WSAGetLastError());
            result = ZHostSocketError(error);
            if (result == 0) {
                state = State::Connected;
            } else {
                // A failed connect leaves nothing usable: back to the start.
                state = State::Idle;
                failed = socket.Take();
            }
        }
        finished = Finish(operation, result, 0);
        target = ZShareRef(ZSinkOrNull(sink.get()));
        closing = socket.EndOperation();
    }
    failed.reset();
    closing.reset();
    if (target)
        finished.Deliver(target.get());
}

void ZHostSocket::Close()
{
    socket.Close();
}

void ZHostSocket::SetSink(ISocketSink* next)
{
    ZReplaceReferenced(lock.get(), sink, next);
}

void ZHostSocket::SetExtensionSink(ISocketExtensionSink* next)
{
    ZSynchLock guard(lock.get(), true);
    extensionSink = next;
}

std::uint32_t ZHostSocket::Open(IInternetAddress* addressHint)
{
    {
        ZSynchLock guard(lock.get(), true);
        if (socket.IsClosed())
            return ERROR_INVALID_HANDLE;
    }
    return addressHint == nullptr ? 0 : ZHostCheckDestination(destinations, addressHint);
}

std::uint32_t ZHostSocket::ExtensionA(std::uint32_t, std::uint64_t, void*)
{
    return WSAEOPNOTSUPP;
}

std::uint32_t ZHostSocket::ExtensionB(std::uint32_t, std::uint64_t, void*)
{
    return WSAEOPNOTSUPP;
}

void ZHostSocket::ExtensionRequest(std::uint64_t cookie)
{
    ISocketExtensionSink* target;
    {
        ZSynchLock guard(lock.get(), true);
        target = extensionSink;
    }
    if (target != nullptr)
        target->OnExtensionComplete(cookie, WSAEOPNOTSUPP, 0, 0, 0);
}

void ZHostSocket::ConnectByNameEx(std::uint64_t cookie, const char* host, std::uint16_t port,
                                  std::uint64_t flags)
{
    ConnectByName(cookie, host, port, flags);
}

void ZHostSocket::ConnectByName(std::uint64_t cookie, const char* host, std::uint16_t port,
                                std::uint64_t)
{
    ZRef<IInternetAddress> address;
    const std::uint32_t error = ZHostResolveDestination(destinations, host, port, address);
    if (error != 0) {
        PostConnectResult(cookie, error);
        return;
    }
    Connect(cookie, address.get());
}

std::uint32_t ZHostSocket::Shutdown(std::uint32_t how)
{
    ZSynchLock guard(lock.get(), true);
    if (socket.IsClosed())
        return ERROR_INVALID_HANDLE;
    if (state != State::Connected)
        return ZHostSocketError(WSAENOTCONN);
    if (how > SD_BOTH)
        return ZHostSocketError(WSAEINVAL);
    if (how != SD_RECEIVE && !writes.empty()) {
        shutdownAfterWrites = true;
        if (how == SD_SEND)
            return 0;
        how = SD_RECEIVE;
    }
    if (shutdown(socket.Get(), static_cast<int>(how)) != 0)
        return ZHostSocketError(static_cast<unsigned>(WSAGetLastError()));
    return 0;
}

std::uint32_t ZHostSocket::ControlFlag(bool value)
{
    ZSynchLock guard(lock.get(), true);
    if (socket.IsClosed())
        return ERROR_INVALID_HANDLE;
    if (state != State::Connected)
        return ZHostSocketError(WSAENOTCONN);
    const BOOL noDelay = value ? TRUE : FALSE;
    if (setsockopt(socket.Get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
                   sizeof noDelay) != 0)
        return ZHostSocketError(static_cast<unsigned>(WSAGetLastError()));
    return 0;
}

std::uint32_t ZHostSocket::ControlQuery(std::uint32_t, std::uint64_t, std::uint32_t, std::uint32_t)
{
    return WSAEOPNOTSUPP;
}

std::uint32_t ZHostSocket::ControlSet(std::uint32_t, std::uint64_t, std::uint64_t, std::uint32_t)
{
    return WSAEOPNOTSUPP;
}

std::uint32_t ZHostSocket::GetPeerAddress(IInternetAddress** out)
{
    return QueryAddress(out, true);
}

std::uint32_t ZHostSocket::GetLocalAddress(IInternetAddress** out)
{
    return QueryAddress(out, false);
}

std::uint32_t ZHostSocket::QueryAddress(IInternetAddress** out, bool peer)
{
    if (out == nullptr)
        return ZHostSocketError(WSAEINVAL);
    *out = nullptr;
    sockaddr_storage address{};
    int length = sizeof address;
    {
        ZSynchLock guard(lock.get(), true);
        if (socket.IsClosed())
            return ERROR_INVALID_HANDLE;
        if (state != State::Connected)
            return ZHostSocketError(WSAENOTCONN);
        const int result = peer ? getpeername(socket.Get(), reinterpret_cast<sockaddr*>(&address), &length)
                                : getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &length);
        if (result != 0)
            return ZHostSocketError(static_cast<unsigned>(WSAGetLastError()));
    }
    *out = CreateAddressFromSockaddr(reinterpret_cast<const sockaddr*>(&address), static_cast<std::size_t>(length));
    return *out != nullptr ? 0 : ZHostSocketError(WSAEAFNOSUPPORT);
}

void ZHostSocket::ReadOob(std::uint64_t cookie, IBuffer* buffer)
{
    PostToSink<ZOnReadOobSocketDpc>(cookie, std::uint32_t{WSAEOPNOTSUPP}, buffer);
}

void ZHostSocket::WriteOob(std::uint64_t cookie, IBuffer* buffer)
{
    PostToSink<ZOnWriteOobSocketDpc>(cookie, std::uint32_t{WSAEOPNOTSUPP}, buffer, std::uint64_t{0});
}

void ZHostSocket::WriteTo(std::uint64_t cookie, IInternetAddress*, IBuffer* buffer)
{
    PostToSink<ZOnWriteSocketDpc>(cookie, std::uint32_t{ERROR_NOT_SUPPORTED}, buffer, std::uint64_t{0});
}

void ZHostSocket::ReadFrom(std::uint64_t cookie, IBuffer* buffer)
{
    PostToSink<ZOnReadFromSocketDpc>(cookie, std::uint32_t{ERROR_NOT_SUPPORTED}, buffer,
                                    static_cast<IInternetAddress*>(nullptr), std::uint32_t{0});
}
