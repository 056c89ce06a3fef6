#pragma once

#include <cstdint>
#include <deque>

#include <windows.h>

#include "zutils/IDispatcher.h"
#include "zutils/ZKernelHandle.h"
#include "zutils/ZRef.h"
#include "zutils/ZUnknown.h"

struct IDeferredProcedure;

// A dispatcher with one thread of its own, which runs the posted procedures
// one after another in the order they were posted.
//
// Start and Stop are counted, so that several owners can share one
// dispatcher: the thread starts at the first Start and ends at the Stop that
// matches the last one, after running everything posted before it. While no
// thread runs, Post runs the procedure at once on the calling thread, so a
// completion is never lost; that is the only case in which a procedure runs
// inside Post.
class ZHostDispatcher : public ZUnknown<IDispatcher> {
public:
    ZHostDispatcher();
    // A running thread holds a reference to its dispatcher, which it
    // releases as it ends.
    ~ZHostDispatcher() override;
    ZHostDispatcher(const ZHostDispatcher&) = delete;
    ZHostDispatcher& operator=(const ZHostDispatcher&) = delete;

    // The one host dispatcher of the process, made on first use and kept
    // until the process ends; no reference is added.
    static ZHostDispatcher* Shared();

    void Post(IDeferredProcedure* procedure, std::uint64_t argument) override;

    // 0, or the code of the failure to create the thread.
    std::uint32_t Start();
    // 0; ERROR_SERVICE_NOT_ACTIVE without a matching Start;
    // ERROR_POSSIBLE_DEADLOCK on the dispatcher's own thread, which cannot
    // wait for itself (nothing changes then).
    std::uint32_t Stop();
    // Stop without the wait, for threads that must not wait (the
    // dispatcher's own among them): the thread ends by itself once it has
    // run what is queued. 0, or ERROR_SERVICE_NOT_ACTIVE.
    std::uint32_t StopLater();

    bool IsRunning() const;
    bool IsDispatcherThread() const;
    // The thread's id while it runs, else 0.
    std::uint32_t GetThreadId() const;

private:
    struct Posted {
        ZRef<IDeferredProcedure> procedure;
        std::uint64_t argument;
    };

    static DWORD WINAPI ThreadMain(void* parameter);
    void RunQueue();
    // Under controlLock: the count of starts drops by one; at zero the
    // thread is told to end. False without a start to match.
    bool DropStart(bool& last);

    // Serialises Start and Stop, which wait for the thread they end.
    SRWLOCK controlLock = SRWLOCK_INIT;
    // Guards everything below.
    mutable SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE wake = CONDITION_VARIABLE_INIT;
    std::deque<Posted> queue;
    unsigned starts = 0;
    // The thread takes posts from Start until it has emptied the queue
    // after the last Stop.
    bool accepting = false;
    bool stopRequested = false;
    // Kept until the thread is waited for, by Stop or the next Start.
    ZKernelHandle thread;
    // While the thread runs; it clears this itself when it ends.
    DWORD threadId = 0;
};
