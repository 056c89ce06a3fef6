#include "ZTrackedSocket.h"

#include "zutils/ZCriticalSection.h"
#include "zutils/ZSynchLock.h"

ZTrackedSocket::ZTrackedSocket(ZCompletionPort* port, ZCriticalSection* lock)
    : port(ZShareRef(port)), lock(lock)
{
}

ZTrackedSocket::~ZTrackedSocket()
{
    port->Detach(entry);
}

std::uint32_t ZTrackedSocket::Attach(ZOwnedSocket& handle)
{
    const std::uint32_t error = port->Attach(handle.get(), entry);
    if (error == 0)
        socket = std::move(handle);
    return error;
}

ZOwnedSocket ZTrackedSocket::Take() noexcept
{
    port->Detach(entry);
    return std::move(socket);
}

ZOwnedSocket ZTrackedSocket::EndOperation() noexcept
{
    --outstanding;
    if (closed && outstanding == 0)
        return Take();
    return {};
}

void ZTrackedSocket::Close()
{
    ZOwnedSocket closing;
    {
        ZSynchLock guard(lock, true);
        if (closed)
            return;
        closed = true;
        if (outstanding == 0)
            closing = Take();
        else
            CancelIoEx(reinterpret_cast<HANDLE>(socket.get()), nullptr);
    }
}
