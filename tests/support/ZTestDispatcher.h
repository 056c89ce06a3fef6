#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "zutils/IDeferredProcedure.h"
#include "zutils/IDispatcher.h"
#include "zutils/ZRef.h"
#include "zutils/ZUnknown.h"

// A dispatcher for tests: one thread that runs posted procedures in the
// order they were posted. It can be paused, so that a test can look at the
// state between a starting call and its deferred completion.
class ZTestDispatcher : public ZUnknown<IDispatcher> {
public:
    ZTestDispatcher();
    // Runs what is still queued, then ends the thread.
    ~ZTestDispatcher() override;
    ZTestDispatcher(const ZTestDispatcher&) = delete;
    ZTestDispatcher& operator=(const ZTestDispatcher&) = delete;

    void Post(IDeferredProcedure* procedure, std::uint64_t argument) override;

    // While paused, posted procedures wait in the queue.
    void Pause();
    void Resume();
    // Waits (up to a generous limit, so that a lost procedure fails the test
    // rather than hanging it) until nothing is queued or running; false on
    // time-out or while paused with work queued.
    bool WaitIdle();
    std::size_t Queued();
    std::uint64_t RunCount();
    std::thread::id ThreadId() const noexcept { return worker.get_id(); }

    // The process's default dispatcher for tests: made and installed through
    // SetDefaultDispatcher on the first call, alive until the process ends.
    // Null if another dispatcher was installed first.
    static ZTestDispatcher* Default();

private:
    struct Item {
        ZRef<IDeferredProcedure> procedure;
        std::uint64_t argument;
    };

    void Loop();

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Item> queue;
    bool paused = false;
    bool running = false;
    bool stopping = false;
    std::uint64_t runs = 0;
    std::thread worker;
};
