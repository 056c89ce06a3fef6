#pragma once

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "zhost/ZWinsock.h"
#include "zutils/ZKernelHandle.h"
#include "zutils/ZUnknown.h"

class ZIoOperation;

// The I/O completion port of the host side and the worker threads that
// dequeue it. Sockets and listeners attach their handles to it and issue
// their requests through an IssueScope; Stop cancels whatever is still in
// flight, waits until every completion has been handled, then ends the
// workers. Reference-counted: every socket keeps the port (and with it
// Winsock) alive until it is gone. When the last reference goes on one of
// the workers, which cannot wait for themselves, every worker is told to
// quit and the last one out frees the port.
//
// Where the platform allows it, a request that succeeds at once queues no
// packet: its completion is handed to CompletedAtOnce, which delivers it
// after the starting call has returned, on the worker that started it once
// that worker is done with what it is handling (so completions that start
// new requests run one after another, never nested; after a bounded run of
// them the next goes through the port, so that other work gets its turn),
// elsewhere through the port.
class ZCompletionPort : public ZUnknown<IUnknown> {
public:
    // One attached handle on the port's list, which Stop walks; owned by the
    // socket or listener it belongs to, attached at most once at a time.
    struct Entry {
        SOCKET socket = INVALID_SOCKET;
        // Requests that succeed at once queue no packet.
        bool skipsPortOnSuccess = false;
        bool attached = false;
        Entry* previous = nullptr;
        Entry* next = nullptr;
    };

    ZCompletionPort();
    ~ZCompletionPort() override;
    ZCompletionPort(const ZCompletionPort&) = delete;
    ZCompletionPort& operator=(const ZCompletionPort&) = delete;

    // Creates the port and its workers: 0, or the failure's code.
    std::uint32_t Start(unsigned workerThreads);
    // 0; ERROR_POSSIBLE_DEADLOCK on one of the port's own workers, which
    // cannot wait for themselves (nothing is stopped then, see BeginStop).
    std::uint32_t Stop();
    // The part of Stop that needs no waiting: nothing may be started from
    // now on, and what is outstanding is cancelled.
    void BeginStop();
    bool IsRunning() const;
    bool IsWorkerThread() const;

    // Associates socket with the port and puts entry on the list for Stop;
    // 0 or the failure's code. Detach must come before the socket is closed;
    // it does nothing for an entry that is not attached.
    std::uint32_t Attach(SOCKET socket, Entry& entry);
    void Detach(Entry& entry);

    // Held while a request is started, so that Stop's cancelling sees every
    // request that got past Allowed(). BeginOperation counts a request
    // whose completion will be handled; a request that fails at once is
    // uncounted with EndOperation, and the worker ends every other one the
    // same way.
    class IssueScope {
    public:
        explicit IssueScope(ZCompletionPort* port) noexcept;
        ~IssueScope();
        IssueScope(const IssueScope&) = delete;
        IssueScope& operator=(const IssueScope&) = delete;
        // False once Stop has begun: nothing may be started then.
        bool Allowed() const noexcept { return allowed; }

    private:
        ZCompletionPort* port;
        bool allowed;
    };
    void BeginOperation() noexcept;
    void EndOperation() noexcept;

    // A counted request that succeeded at once on a handle whose entry skips
    // the port: its completion, delivered later as described above.
    void CompletedAtOnce(ZIoOperation* operation, DWORD bytes);

    void DeleteThis() override;

private:
    struct AtOnceQueue;

    static DWORD WINAPI WorkerMain(void* parameter);
    void RunWorker();
    void Handle(ZIoOperation* operation, DWORD bytes, bool succeeded);
    void StopWorkers();

    ZWinsockSession winsock;
    ZKernelHandle port;
    std::vector<ZKernelHandle> workers;
    // Written before any worker runs.
    std::vector<DWORD> workerIds;
    std::atomic<unsigned> runningWorkers{0};
    // Set when the last reference went on a worker.
    std::atomic<bool> freeOnLastExit{false};
    // Guards stopping and the entry list; shared while requests are issued.
    mutable SRWLOCK issueLock = SRWLOCK_INIT;
    bool stopping = false;
    Entry* entries = nullptr;
    // Requests whose completions have not been handled yet; the lock and
    // the condition only serve Stop's wait for zero.
    std::atomic<std::int64_t> inFlight{0};
    SRWLOCK drainLock = SRWLOCK_INIT;
    CONDITION_VARIABLE drained = CONDITION_VARIABLE_INIT;
};
