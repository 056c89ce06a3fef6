#pragma once

#include <cstdint>

#include <windows.h>

#include "zutils/ZRef.h"

class ZCompletionPort;
class ZHostDispatcher;
struct IHostListener;
struct ISocket;

// The destinations the raw sockets of a ZHostServices may connect to.
enum class ZHostDestinations {
    // 127.0.0.1 and ::1 only (any port). Any other address is refused with
    // the code of WSAEACCES before a socket is made, so nothing is sent; a
    // name connects to the first of those two addresses its lookup gives.
    // The default, so that test programs and examples cannot reach beyond
    // the machine by mistake.
    LoopbackOnly,
    // Any IPv4 or IPv6 address; a name connects to the first address its
    // lookup gives, in the order the resolver lists them.
    Any,
};

// The host side of a program in one object: the I/O completion port with its
// worker threads, on which the raw sockets and listeners made here complete,
// and the dispatcher thread. The constructor starts them and installs the
// dispatcher as the library's default (the first installation in a process
// wins); Stop, or the destructor, ends them.
//
// The dispatcher is the process's shared ZHostDispatcher, so that several
// ZHostServices in turn (or at once) keep one default dispatcher working.
//
// The raw sockets connect to loopback destinations only unless the program
// asks for any destination (see ZHostDestinations); the listeners always
// listen on loopback.
class ZHostServices {
public:
    explicit ZHostServices(unsigned workerThreads = 2,
                           ZHostDestinations destinations = ZHostDestinations::LoopbackOnly);
    // Stop; on one of the host's own threads, which cannot wait for
    // themselves, what is outstanding is ended without waiting, and the
    // threads end once the last socket and listener have let go of them.
    ~ZHostServices();
    ZHostServices(const ZHostServices&) = delete;
    ZHostServices& operator=(const ZHostServices&) = delete;

    // 0 when the constructor started everything; otherwise the failure's
    // code, and nothing runs.
    std::uint32_t GetStartError() const { return startError; }
    bool IsRunning() const;
    ZHostDestinations GetDestinations() const { return destinations; }

    // Ends every operation still outstanding on the sockets and listeners
    // made here (995), waits until their completions have been delivered and
    // the dispatcher has run everything posted, then ends the threads. The
    // sockets stay valid objects; what they start afterwards fails with 995.
    // 0, or ERROR_POSSIBLE_DEADLOCK on one of the host's own threads, which
    // cannot wait for themselves (nothing is stopped then).
    std::uint32_t Stop();

    // A new raw TCP socket (see ISocket) that connects to the destinations
    // chosen at construction, one reference owned by the caller; null when
    // not running.
    ISocket* CreateSocket();
    // A new loopback listener, not yet listening, one reference owned by the
    // caller; null when not running.
    IHostListener* CreateListener();

    // No reference is added.
    ZHostDispatcher* GetDispatcher() const { return dispatcher.get(); }

private:
    bool OnOwnThread() const;
    // Stops everything once; without waiting, what is outstanding is ended
    // and the threads end by themselves once nothing holds them.
    void End(bool wait);

    // Serialises Stop (an SRW lock holds no handle).
    SRWLOCK stopping = SRWLOCK_INIT;
    const ZRef<ZCompletionPort> port;
    const ZRef<ZHostDispatcher> dispatcher;
    const ZHostDestinations destinations;
    bool dispatcherStarted = false;
    bool stopped = false;
    std::uint32_t startError = 0;
};
