#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "zutils/IDispatcher.h"
#include "zutils/ZRef.h"
#include "zutils/ZUnknown.h"

// A dispatcher whose procedures run only when the test says, on the
// thread that asks: a test sees every state between a starting call and
// its deferred completion, and nothing runs behind its back. Posting is
// safe from any thread.
class ZManualDispatcher : public ZUnknown<IDispatcher> {
public:
    // Procedures never run are released unrun.
    ~ZManualDispatcher() override;

    void Post(IDeferredProcedure* procedure, std::uint64_t argument) override;

    // Runs the oldest posted procedure; false when none is waiting.
    bool RunOne();
    // Runs procedures, those they post included, until none is left, and
    // returns how many ran. A chain that never ends fails the test.
    std::size_t RunAll();
    std::size_t Pending();
    // Procedures posted since construction.
    std::uint64_t PostCount();

    // Called after each post on the posting thread, outside the queue's
    // lock.
    std::function<void()> onPost;

private:
    struct Item {
        ZRef<IDeferredProcedure> procedure;
        std::uint64_t argument;
    };

    std::mutex mutex;
    std::deque<Item> queue;
    std::uint64_t posted = 0;
};
