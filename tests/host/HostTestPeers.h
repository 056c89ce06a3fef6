#pragma once

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "zhost/ZWinsock.h"

// Helpers of the host tests: plain blocking Winsock peers, independent of
// the code under test, and byte streams to send and check.

// How long a test waits for something that must happen; only a guard
// against a lost completion hanging the run, never a measurement.
constexpr DWORD hostTestWaitMs = 60000;

// A recursive lock with a condition on Win32 primitives, which give their
// resources back when destroyed: the toolchain's std::mutex keeps an event
// it creates under contention, which would spoil the handle count.
class Monitor {
public:
    Monitor() noexcept
    {
        InitializeCriticalSection(&section);
        InitializeConditionVariable(&condition);
    }
    ~Monitor() { DeleteCriticalSection(&section); }
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    class Guard {
    public:
        explicit Guard(Monitor& monitor) noexcept : monitor(monitor) { EnterCriticalSection(&monitor.section); }
        ~Guard() { LeaveCriticalSection(&monitor.section); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        Monitor& monitor;
    };

    void NotifyAll() noexcept { WakeAllConditionVariable(&condition); }

    // With the lock held: waits until condition() holds, at most
    // hostTestWaitMs; answers condition() at the end.
    template <class Condition>
    bool WaitUntil(Condition condition);

private:
    CRITICAL_SECTION section;
    CONDITION_VARIABLE condition;
};

// The loopback text of an address family: "127.0.0.1" or "::1".
const char* LoopbackHost(int family);
// A name for test parameters: "IPv4" or "IPv6".
const char* FamilyName(int family);

// A blocking server on the loopback address of family: every connection it
// accepts runs handler on a thread of its own and is closed when the
// handler returns. The destructor stops accepting and joins all threads.
class BlockingPeer {
public:
    using Handler = std::function<void(SOCKET connection)>;

    BlockingPeer(int family, Handler handler);
    ~BlockingPeer();
    BlockingPeer(const BlockingPeer&) = delete;
    BlockingPeer& operator=(const BlockingPeer&) = delete;

    std::uint16_t Port() const { return port; }
    int Accepted() const { return accepted.load(); }

private:
    void AcceptLoop();

    ZWinsockSession winsock;
    ZOwnedSocket listener;
    std::uint16_t port = 0;
    Handler handler;
    std::atomic<int> accepted{0};
    Monitor monitor;
    std::vector<std::thread> connections;
    std::thread acceptor;
};

template <class Condition>
bool Monitor::WaitUntil(Condition ready)
{
    const ULONGLONG deadline = GetTickCount64() + hostTestWaitMs;
    while (!ready()) {
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline)
            return false;
        SleepConditionVariableCS(&condition, &section, static_cast<DWORD>(deadline - now));
    }
    return true;
}

// Handlers for BlockingPeer.
void EchoUntilClosed(SOCKET connection);
// Sends text, then returns (so the peer closes).
BlockingPeer::Handler SendAndClose(std::string text);
// Reads and discards until the other end closes.
void DrainUntilClosed(SOCKET connection);

// A loopback port on which nothing listens (bound once, then released).
std::uint16_t UnusedPort(int family);

// Deterministic pseudo-random bytes.
std::vector<std::uint8_t> RandomBytes(std::size_t count, std::uint32_t seed);

// FNV-1a over a byte stream in order, so that lost, duplicated or moved
// bytes change it.
class StreamChecksum {
public:
    void Add(const std::uint8_t* data, std::size_t length);
    std::uint64_t Value() const { return hash; }
    std::uint64_t Length() const { return length; }

private:
    std::uint64_t hash = 14695981039346656037ull;
    std::uint64_t length = 0;
};

// The number of open handles of this process: GetProcessHandleCount, or
// where that answers 0 (Wine does) this process's entries in the system's
// handle table; 0 when neither is available.
DWORD ProcessHandleCount();
