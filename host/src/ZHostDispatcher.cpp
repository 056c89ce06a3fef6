#include "zhost/ZHostDispatcher.h"

#include "zutils/IDeferredProcedure.h"

ZHostDispatcher::ZHostDispatcher() = default;

ZHostDispatcher::~ZHostDispatcher() = default;

ZHostDispatcher* ZHostDispatcher::Shared()
{
    static ZHostDispatcher* const shared = new ZHostDispatcher();
    return shared;
}

void ZHostDispatcher::Post(IDeferredProcedure* procedure, std::uint64_t argument)
{
    if (procedure == nullptr)
        return;
    ZRef<IDeferredProcedure> held(procedure, ZAddRef);
    AcquireSRWLockExclusive(&lock);
    if (accepting) {
        queue.push_back(Posted{std::move(held), argument});
        ReleaseSRWLockExclusive(&lock);
        WakeConditionVariable(&wake);
        return;
    }
    ReleaseSRWLockExclusive(&lock);
    held->Run(argument);
}

std::uint32_t ZHostDispatcher::Start()
{
    AcquireSRWLockExclusive(&controlLock);
    std::uint32_t error = 0;
    if (starts == 0 && IsDispatcherThread()) {
        // Told to end later from a procedure it runs, the thread goes on.
        AcquireSRWLockExclusive(&lock);
        stopRequested = false;
        ReleaseSRWLockExclusive(&lock);
    } else if (starts == 0) {
        // A thread told to end later is let finish first.
        if (thread)
            WaitForSingleObject(thread.get(), INFINITE);
        AcquireSRWLockExclusive(&lock);
        accepting = true;
        stopRequested = false;
        ReleaseSRWLockExclusive(&lock);
        // The thread's reference, released by the thread as it ends.
        AddRef();
        DWORD id = 0;
        // Suspended until its id is known, so that every procedure it runs
        // sees IsDispatcherThread() true.
        thread.reset(CreateThread(nullptr, 0, &ZHostDispatcher::ThreadMain, this, CREATE_SUSPENDED, &id));
        if (thread) {
            AcquireSRWLockExclusive(&lock);
            threadId = id;
            ReleaseSRWLockExclusive(&lock);
            ResumeThread(thread.get());
        } else {
            error = GetLastError();
            AcquireSRWLockExclusive(&lock);
            accepting = false;
            ReleaseSRWLockExclusive(&lock);
            Release();
        }
    }
    if (error == 0)
        ++starts;
    ReleaseSRWLockExclusive(&controlLock);
    return error;
}

bool ZHostDispatcher::DropStart(bool& last)
{
    last = false;
    if (starts == 0)
        return false;
    if (--starts > 0)
        return true;
    last = true;
    AcquireSRWLockExclusive(&lock);
    stopRequested = true;
    ReleaseSRWLockExclusive(&lock);
    WakeConditionVariable(&wake);
    return true;
}

std::uint32_t ZHostDispatcher::Stop()
{
    if (IsDispatcherThread())
        return ERROR_POSSIBLE_DEADLOCK;
    AcquireSRWLockExclusive(&controlLock);
    bool last = false;
    const bool matched = DropStart(last);
    if (last) {
        WaitForSingleObject(thread.get(), INFINITE);
        thread.reset();
    }
    ReleaseSRWLockExclusive(&controlLock);
    return matched ? 0 : ERROR_SERVICE_NOT_ACTIVE;
}

std::uint32_t ZHostDispatcher::StopLater()
{
    AcquireSRWLockExclusive(&controlLock);
    bool last = false;
    const bool matched = DropStart(last);
    ReleaseSRWLockExclusive(&controlLock);
    return matched ? 0 : ERROR_SERVICE_NOT_ACTIVE;
}

bool ZHostDispatcher::IsRunning() const
{
    AcquireSRWLockShared(&lock);
    const bool running = accepting;
    ReleaseSRWLockShared(&lock);
    return running;
}

bool ZHostDispatcher::IsDispatcherThread() const
{
    return GetThreadId() == ::GetCurrentThreadId();
}

std::uint32_t ZHostDispatcher::GetThreadId() const
{
    AcquireSRWLockShared(&lock);
    const DWORD id = threadId;
    ReleaseSRWLockShared(&lock);
    return id;
}

DWORD WINAPI ZHostDispatcher::ThreadMain(void* parameter)
{
    // The reference Start took for this thread.
    const ZRef<ZHostDispatcher> self(static_cast<ZHostDispatcher*>(parameter), ZAdopt);
    self->RunQueue();
    return 0;
}

void ZHostDispatcher::RunQueue()
{
    for (;;) {
        AcquireSRWLockExclusive(&lock);
        while (queue.empty() && !stopRequested)
            SleepConditionVariableSRW(&wake, &lock, INFINITE, 0);
        if (queue.empty()) {
            accepting = false;
            threadId = 0;
            ReleaseSRWLockExclusive(&lock);
            return;
        }
        Posted next = std::move(queue.front());
        queue.pop_front();
        ReleaseSRWLockExclusive(&lock);
        next.procedure->Run(next.argument);
    }
}
