#include "ZCompletionPort.h"

#include <algorithm>

#include "ZIoOperation.h"

namespace {

// The key of the packets that end a worker; attached sockets use key 0.
constexpr ULONG_PTR quitKey = 1;

// How many completions a worker delivers from its own queue after one
// packet before the next ones go through the port, so that a stream that
// never waits cannot keep the worker from everything else.
constexpr unsigned longestRunAtOnce = 64;

// The thread's slot for its AtOnceQueue; TLS_OUT_OF_INDEXES when none could
// be had, and every completion then goes through the port.
DWORD QueueSlot()
{
    static const DWORD slot = TlsAlloc();
    return slot;
}

// Whether requests on socket may complete without a packet: only for
// providers whose sockets are plain kernel handles, where the platform
// reports an immediate success reliably.
bool SkipPortOnSuccess(SOCKET socket)
{
    WSAPROTOCOL_INFOW info{};
    int length = sizeof info;
    if (getsockopt(socket, SOL_SOCKET, SO_PROTOCOL_INFOW, reinterpret_cast<char*>(&info), &length) != 0 ||
        (info.dwServiceFlags1 & XP1_IFS_HANDLES) == 0)
        return false;
    return SetFileCompletionNotificationModes(reinterpret_cast<HANDLE>(socket),
                                              FILE_SKIP_COMPLETION_PORT_ON_SUCCESS | FILE_SKIP_SET_EVENT_ON_HANDLE) !=
           FALSE;
}

}

// The requests a worker started that succeeded at once, in the order they
// were started; the worker delivers them after the completion it handles.
struct ZCompletionPort::AtOnceQueue {
    ZCompletionPort* port;
    ZIoOperation* head = nullptr;
    ZIoOperation* tail = nullptr;
    // Queued since the last packet.
    unsigned run = 0;

    void Push(ZIoOperation* operation)
    {
        ++run;
        operation->nextAtOnce = nullptr;
        if (tail != nullptr)
            tail->nextAtOnce = operation;
        else
            head = operation;
        tail = operation;
    }

    ZIoOperation* Pop()
    {
        ZIoOperation* first = head;
        if (first == nullptr)
            return nullptr;
        head = first->nextAtOnce;
        if (head == nullptr)
            tail = nullptr;
        return first;
    }
};

ZCompletionPort::ZCompletionPort() = default;

ZCompletionPort::~ZCompletionPort()
{
    // On the last worker out the others have quit already.
    if (!freeOnLastExit.load())
        Stop();
}

void ZCompletionPort::DeleteThis()
{
    if (!IsWorkerThread()) {
        delete this;
        return;
    }
    BeginStop();
    freeOnLastExit.store(true);
    for (std::size_t i = 0; i < workers.size(); ++i)
        PostQueuedCompletionStatus(port.get(), 0, quitKey, nullptr);
}

std::uint32_t ZCompletionPort::Start(unsigned workerThreads)
{
    if (winsock.GetError() != 0)
        return winsock.GetError();
    if (port)
        return ERROR_ALREADY_INITIALIZED;
    const unsigned count = std::max(workerThreads, 1u);
    port.reset(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, count));
    if (!port)
        return GetLastError();
    // Suspended until every id is known, so that IsWorkerThread never reads
    // the list while it grows.
    DWORD error = 0;
    for (unsigned i = 0; i < count && error == 0; ++i) {
        DWORD id = 0;
        ZKernelHandle thread(CreateThread(nullptr, 0, &ZCompletionPort::WorkerMain, this, CREATE_SUSPENDED, &id));
        if (!thread) {
            error = GetLastError();
            break;
        }
        workers.push_back(std::move(thread));
        workerIds.push_back(id);
    }
    runningWorkers.store(static_cast<unsigned>(workers.size()));
    for (ZKernelHandle& worker : workers)
        ResumeThread(worker.get());
    if (error != 0)
        Stop();
    return error;
}

std::uint32_t ZCompletionPort::Stop()
{
    if (IsWorkerThread())
        return ERROR_POSSIBLE_DEADLOCK;
    BeginStop();
    AcquireSRWLockExclusive(&drainLock);
    while (inFlight.load() != 0)
        SleepConditionVariableSRW(&drained, &drainLock, INFINITE, 0);
    ReleaseSRWLockExclusive(&drainLock);
    StopWorkers();
    return 0;
}

void ZCompletionPort::BeginStop()
{
    AcquireSRWLockExclusive(&issueLock);
    if (!stopping) {
        stopping = true;
        for (Entry* entry = entries; entry != nullptr; entry = entry->next)
            CancelIoEx(reinterpret_cast<HANDLE>(entry->socket), nullptr);
    }
    ReleaseSRWLockExclusive(&issueLock);
}

void ZCompletionPort::StopWorkers()
{
    for (std::size_t i = 0; i < workers.size(); ++i)
        PostQueuedCompletionStatus(port.get(), 0, quitKey, nullptr);
    for (ZKernelHandle& worker : workers)
        WaitForSingleObject(worker.get(), INFINITE);
    workers.clear();
}

bool ZCompletionPort::IsRunning() const
{
    AcquireSRWLockShared(&issueLock);
    const bool running = port && !stopping;
    ReleaseSRWLockShared(&issueLock);
    return running;
}

bool ZCompletionPort::IsWorkerThread() const
{
    // Once the workers have ended, their ids may name other threads.
    if (runningWorkers.load() == 0)
        return false;
    const DWORD self = GetCurrentThreadId();
    return std::find(workerIds.begin(), workerIds.end(), self) != workerIds.end();
}

std::uint32_t ZCompletionPort::Attach(SOCKET socket, Entry& entry)
{
    if (!port)
        return ERROR_OPERATION_ABORTED;
    if (CreateIoCompletionPort(reinterpret_cast<HANDLE>(socket), port.get(), 0, 0) == nullptr)
        return GetLastError();
    const bool skips = SkipPortOnSuccess(socket);
    AcquireSRWLockExclusive(&issueLock);
    const bool allowed = !stopping;
    if (allowed) {
        entry.socket = socket;
        entry.skipsPortOnSuccess = skips;
        entry.attached = true;
        entry.previous = nullptr;
        entry.next = entries;
        if (entries != nullptr)
            entries->previous = &entry;
        entries = &entry;
    }
    ReleaseSRWLockExclusive(&issueLock);
    return allowed ? 0 : ERROR_OPERATION_ABORTED;
}

void ZCompletionPort::Detach(Entry& entry)
{
    AcquireSRWLockExclusive(&issueLock);
    if (entry.attached) {
        if (entry.previous != nullptr)
            entry.previous->next = entry.next;
        else
            entries = entry.next;
        if (entry.next != nullptr)
            entry.next->previous = entry.previous;
        entry = Entry{};
    }
    ReleaseSRWLockExclusive(&issueLock);
}

ZCompletionPort::IssueScope::IssueScope(ZCompletionPort* port) noexcept : port(port)
{
    AcquireSRWLockShared(&port->issueLock);
    allowed = !port->stopping && port->port;
}

ZCompletionPort::IssueScope::~IssueScope()
{
    ReleaseSRWLockShared(&port->issueLock);
}

void ZCompletionPort::BeginOperation() noexcept
{
    inFlight.fetch_add(1);
}

void ZCompletionPort::EndOperation() noexcept
{
    if (inFlight.fetch_sub(1) != 1)
        return;
    // Taking the lock orders this wake after a waiter's check.
    AcquireSRWLockExclusive(&drainLock);
    ReleaseSRWLockExclusive(&drainLock);
    WakeAllConditionVariable(&drained);
}

void ZCompletionPort::CompletedAtOnce(ZIoOperation* operation, DWORD bytes)
{
    operation->bytesAtOnce = bytes;
    const DWORD slot = QueueSlot();
    auto* queue = slot != TLS_OUT_OF_INDEXES ? static_cast<AtOnceQueue*>(TlsGetValue(slot)) : nullptr;
    if (queue != nullptr && queue->port == this && queue->run < longestRunAtOnce) {
        queue->Push(operation);
        return;
    }
    if (PostQueuedCompletionStatus(port.get(), bytes, 0, operation->GetOverlapped()))
        return;
    // The port refuses packets only when the system is out of resources;
    // nothing else could deliver this completion.
    Handle(operation, bytes, true);
}

DWORD WINAPI ZCompletionPort::WorkerMain(void* parameter)
{
    static_cast<ZCompletionPort*>(parameter)->RunWorker();
    return 0;
}

void ZCompletionPort::Handle(ZIoOperation* operation, DWORD bytes, bool succeeded)
{
    operation->Complete(bytes, succeeded);
    EndOperation();
}

void ZCompletionPort::RunWorker()
{
    AtOnceQueue queue{this};
    const DWORD slot = QueueSlot();
    if (slot != TLS_OUT_OF_INDEXES)
        TlsSetValue(slot, &queue);
    for (;;) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        const BOOL succeeded = GetQueuedCompletionStatus(port.get(), &bytes, &key, &overlapped, INFINITE);
        if (overlapped == nullptr) {
            // A quit packet, or the port itself failed: either way no packet
            // of ours can come any more.
            if (key == quitKey || !succeeded)
                break;
            continue;
        }
        queue.run = 0;
        Handle(ZIoOperation::FromOverlapped(overlapped), bytes, succeeded != FALSE);
        while (ZIoOperation* next = queue.Pop())
            Handle(next, next->bytesAtOnce, true);
    }
    if (slot != TLS_OUT_OF_INDEXES)
        TlsSetValue(slot, nullptr);
    // Nothing of the port is touched after this, unless this is the last
    // worker out of a port that has to free itself.
    if (runningWorkers.fetch_sub(1) == 1 && freeOnLastExit.load())
        delete this;
}
