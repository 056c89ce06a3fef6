#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>

#include "zhost/ZWinsock.h"
#include "zutils/ZRef.h"

#include "ZCompletionPort.h"

class ZCriticalSection;

// The socket of a host object whose overlapped requests complete on the
// completion port. Close cancels what is still outstanding, but the socket
// is closed only once the last of those requests has ended: until then a
// completion may still refer to it.
//
// Close takes the owner's lock itself and closes the socket after
// unlocking; every other member is called with that lock held, and the
// sockets they hand back are closed by the caller after unlocking.
class ZTrackedSocket {
public:
    // The lock is the owner's and must outlive this.
    ZTrackedSocket(ZCompletionPort* port, ZCriticalSection* lock);
    // The owner is gone, so nothing is outstanding any more.
    ~ZTrackedSocket();
    ZTrackedSocket(const ZTrackedSocket&) = delete;
    ZTrackedSocket& operator=(const ZTrackedSocket&) = delete;

    SOCKET Get() const noexcept { return socket.get(); }
    bool IsClosed() const noexcept { return closed; }
    // Requests that succeed at once queue no packet (see ZCompletionPort).
    bool SkipsPortOnSuccess() const noexcept { return entry.skipsPortOnSuccess; }

    // Attaches handle to the port and tracks it from now on: 0, or the
    // failure's code, with handle left to the caller.
    std::uint32_t Attach(ZOwnedSocket& handle);
    // Gives the socket up, detached from the port.
    ZOwnedSocket Take() noexcept;

    // Counts a request whose completion will arrive.
    void BeginOperation() noexcept { ++outstanding; }
    // Counts a completed request as ended; after Close the last one hands
    // the socket back for closing.
    [[nodiscard]] ZOwnedSocket EndOperation() noexcept;
    // Marks the socket closed: at once when nothing is outstanding, else
    // once the last request (cancelled here) has ended. Later calls do
    // nothing.
    void Close();

private:
    ZRef<ZCompletionPort> port;
    ZCriticalSection* lock;
    // Guarded by lock.
    ZCompletionPort::Entry entry;
    ZOwnedSocket socket;
    bool closed = false;
    unsigned outstanding = 0;
};
