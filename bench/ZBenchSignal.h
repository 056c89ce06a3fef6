#pragma once

#include <condition_variable>
#include <mutex>

namespace ZBench {

// Set once by one thread, waited for by another (a run's end).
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
    void Wait()
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return set; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool set = false;
};

}
