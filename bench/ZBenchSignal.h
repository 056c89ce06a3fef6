#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ZBench {

// A one-time event between the threads a benchmark's completions arrive on
// and the thread that waits for them.
class Signal {
public:
    void Set()
    {
        {
            std::lock_guard lock(mutex);
            set = true;
        }
        changed.notify_all();
    }
    // False when the event did not come within two minutes.
    bool Wait()
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::minutes(2), [&] { return set; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool set = false;
};

}
