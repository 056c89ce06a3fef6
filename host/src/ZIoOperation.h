#pragma once

#include <winsock2.h>
#include <windows.h>

// One overlapped request in flight on the completion port. The port's worker
// finds the operation again from the OVERLAPPED of the dequeued packet and
// hands it the packet; from then on the operation owns its own end.
class ZIoOperation {
public:
    ZIoOperation() noexcept { request.operation = this; }
    virtual ~ZIoOperation() = default;
    ZIoOperation(const ZIoOperation&) = delete;
    ZIoOperation& operator=(const ZIoOperation&) = delete;

    // The packet of this operation, dequeued on a worker thread, or the
    // outcome of a request that succeeded at once. succeeded is what
    // GetQueuedCompletionStatus answered for it.
    virtual void Complete(DWORD bytes, bool succeeded) = 0;

    // Cleared before each use: an OVERLAPPED is reissued only zeroed.
    OVERLAPPED* PrepareOverlapped() noexcept
    {
        request.overlapped = OVERLAPPED{};
        return &request.overlapped;
    }
    OVERLAPPED* GetOverlapped() noexcept { return &request.overlapped; }

    static ZIoOperation* FromOverlapped(OVERLAPPED* overlapped) noexcept
    {
        return reinterpret_cast<Request*>(overlapped)->operation;
    }

    // The Winsock code of the finished request on socket (0 on success):
    // the packet alone only carries the system's form of it.
    DWORD SocketResult(SOCKET socket, bool succeeded) noexcept
    {
        if (succeeded)
            return 0;
        DWORD bytes = 0;
        DWORD flags = 0;
        if (WSAGetOverlappedResult(socket, &request.overlapped, &bytes, FALSE, &flags))
            return 0;
        const int error = WSAGetLastError();
        return error != 0 ? static_cast<DWORD>(error) : static_cast<DWORD>(WSAECONNABORTED);
    }

    // The completion port's queue of requests that succeeded at once and
    // wait for the worker that started them (see ZCompletionPort).
    ZIoOperation* nextAtOnce = nullptr;
    DWORD bytesAtOnce = 0;

private:
    // Standard layout with the OVERLAPPED first, so that the packet's
    // pointer is the request's.
    struct Request {
        OVERLAPPED overlapped{};
        ZIoOperation* operation = nullptr;
    };

    Request request;
};
