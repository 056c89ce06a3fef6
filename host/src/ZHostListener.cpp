#include "ZHostListener.h"

#include <ws2tcpip.h>
#include <mswsock.h>

#include <algorithm>
#include <memory>

#include "zutils/IDeferredProcedure.h"
#include "zutils/IDispatcher.h"
#include "zutils/IInternetAddress.h"
#include "zutils/ZCriticalSection.h"
#include "zutils/ZSynchLock.h"

#include "ZCompletionPort.h"
#include "ZHostErrors.h"
#include "ZHostSinkDpc.h"
#include "ZHostSocket.h"
#include "ZHostSockets.h"
#include "ZIoOperation.h"

namespace {

// OnAccept carried to the dispatcher, for the failures found at once.
struct AcceptFailure {
    std::uint64_t cookie;
    std::uint32_t error;
    void operator()(IHostAcceptSink* sink) const { sink->OnAccept(cookie, error, nullptr); }
};
using ZOnAcceptDpc = ZHostSinkDpc<IHostAcceptSink, AcceptFailure>;

// AcceptEx writes both addresses, each with 16 bytes of its own beyond the
// largest address structure.
constexpr DWORD addressRoom = sizeof(sockaddr_in6) + 16;

}

// One AcceptEx in flight: the socket the connection will arrive on and the
// room for the addresses. Keeps the listener referenced until deleted.
class ZHostListener::Operation : public ZIoOperation {
public:
    Operation(ZHostListener* owner, std::uint64_t cookie, SOCKET listening, ZOwnedSocket accepted)
        : owner(owner, ZAddRef), cookie(cookie), listening(listening), accepted(std::move(accepted))
    {
    }

    void Complete(DWORD, bool succeeded) override
    {
        owner->CompleteAccept(this, SocketResult(listening, succeeded));
    }

    const ZRef<ZHostListener> owner;
    const std::uint64_t cookie;
    const SOCKET listening;
    ZOwnedSocket accepted;
    char addresses[2 * addressRoom] = {};
};

ZHostListener::ZHostListener(ZCompletionPort* port, IDispatcher* dispatcher)
    : port(port, ZAddRef), dispatcher(dispatcher, ZAddRef), lock(ZAdoptRef(new ZCriticalSection())),
      socket(port, lock.get())
{
}

ZHostListener::~ZHostListener() = default;

ZRef<IHostAcceptSink> ZHostListener::CurrentSink()
{
    ZSynchLock guard(lock.get(), true);
    return sink;
}

void ZHostListener::SetSink(IHostAcceptSink* next)
{
    ZReplaceReferenced(lock.get(), sink, next);
}

std::uint32_t ZHostListener::Listen(IInternetAddress* address, std::uint32_t backlog)
{
    std::uint32_t error = ZHostCheckLoopback(address);
    if (error != 0)
        return error;
    ZSynchLock guard(lock.get(), true);
    if (socket.IsClosed())
        return ERROR_INVALID_HANDLE;
    if (state == State::Listening)
        return ZHostSocketError(WSAEINVAL);

    const int addressFamily = static_cast<int>(address->GetFamily());
    ZOwnedSocket created;
    error = ZHostCreateSocket(addressFamily, created);
    if (error != 0)
        return error;
    const sockaddr* local = nullptr;
    std::uint32_t length = 0;
    address->GetSockaddr(&local, &length);
    const int queue = backlog == 0 ? SOMAXCONN : static_cast<int>(std::min<std::uint32_t>(backlog, SOMAXCONN));
    if (bind(created.get(), local, static_cast<int>(length)) != 0 || listen(created.get(), queue) != 0)
        return ZHostSocketError(static_cast<unsigned>(WSAGetLastError()));
    const GUID acceptExId = WSAID_ACCEPTEX;
    void* function = nullptr;
    error = ZHostExtensionFunction(created.get(), acceptExId, function);
    if (error == 0)
        error = socket.Attach(created);
    if (error != 0)
        return error;
    family = addressFamily;
    acceptEx = function;
    state = State::Listening;
    return 0;
}

std::uint32_t ZHostListener::Listen(const char* host, std::uint16_t port, std::uint32_t backlog)
{
    ZRef<IInternetAddress> address;
    const std::uint32_t error = ZHostParseNumeric(host, port, address);
    return error != 0 ? error : Listen(address.get(), backlog);
}

std::uint32_t ZHostListener::GetLocalAddress(IInternetAddress** out)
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
        if (state != State::Listening)
            return ZHostSocketError(WSAEINVAL);
        if (getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return ZHostSocketError(static_cast<unsigned>(WSAGetLastError()));
    }
    *out = CreateAddressFromSockaddr(reinterpret_cast<const sockaddr*>(&address), static_cast<std::size_t>(length));
    return *out != nullptr ? 0 : ZHostSocketError(WSAEAFNOSUPPORT);
}

std::uint16_t ZHostListener::GetPort()
{
    ZRef<IInternetAddress> address;
    if (GetLocalAddress(address.put()) != 0)
        return 0;
    return address->GetPort();
}

void ZHostListener::Accept(std::uint64_t cookie)
{
    std::uint32_t error;
    {
        ZSynchLock guard(lock.get(), true);
        if (socket.IsClosed())
            error = ERROR_INVALID_HANDLE;
        else if (state != State::Listening)
            error = ZHostSocketError(WSAEINVAL);
        else
            error = StartAccept(cookie);
    }
    if (error != 0)
        PostAcceptResult(cookie, error);
}

std::uint32_t ZHostListener::StartAccept(std::uint64_t cookie)
{
    ZOwnedSocket accepted;
    std::uint32_t error = ZHostCreateSocket(family, accepted);
    if (error != 0)
        return error;
    std::unique_ptr<Operation> operation(new Operation(this, cookie, socket.Get(), std::move(accepted)));
    {
        ZCompletionPort::IssueScope scope(port.get());
        if (!scope.Allowed())
            return ERROR_OPERATION_ABORTED;
        port->BeginOperation();
        DWORD received = 0;
        if (reinterpret_cast<LPFN_ACCEPTEX>(acceptEx)(socket.Get(), operation->accepted.get(),
                                                      operation->addresses, 0, addressRoom, addressRoom,
                                                      &received, operation->PrepareOverlapped())) {
            if (socket.SkipsPortOnSuccess())
                port->CompletedAtOnce(operation.get(), 0);
        } else if (const int code = WSAGetLastError(); code != ERROR_IO_PENDING) {
            port->EndOperation();
            return ZHostSocketError(static_cast<unsigned>(code));
        }
    }
    operation.release();
    socket.BeginOperation();
    return 0;
}

void ZHostListener::CompleteAccept(Operation* operation, DWORD error)
{
    const std::unique_ptr<Operation> finished(operation);
    std::uint32_t result;
    ZRef<IHostAcceptSink> target;
    ZOwnedSocket closing;
    {
        ZSynchLock guard(lock.get(), true);
        result = socket.IsClosed() ? ERROR_OPERATION_ABORTED : ZHostSocketError(error);
        target = sink;
        closing = socket.EndOperation();
    }
    closing.reset();
    ZRef<ZHostSocket> connection;
    if (result == 0) {
        const SOCKET listening = operation->listening;
        if (setsockopt(operation->accepted.get(), SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT,
                       reinterpret_cast<const char*>(&listening), sizeof listening) != 0)
            result = ZHostSocketError(static_cast<unsigned>(WSAGetLastError()));
    }
    if (result == 0) {
        connection = ZAdoptRef(new ZHostSocket(port.get(), dispatcher.get()));
        result = connection->AdoptAccepted(std::move(operation->accepted));
        if (result != 0)
            connection.reset();
    }
    if (target)
        target->OnAccept(operation->cookie, result, connection.get());
}

void ZHostListener::Close()
{
    socket.Close();
}

void ZHostListener::PostAcceptResult(std::uint64_t cookie, std::uint32_t error)
{
    const ZRef<IHostAcceptSink> target = CurrentSink();
    const ZRef<IDeferredProcedure> procedure = ZAdoptRef<IDeferredProcedure>(new ZOnAcceptDpc(target.get(), cookie, error));
    ZPostDeferredProcedure(dispatcher.get(), procedure.get(), 0);
}
