#include "ZTestDispatcher.h"

#include <chrono>

#include "zutils/IDeferredProcedure.h"

ZTestDispatcher::ZTestDispatcher() : worker([this] { Loop(); }) {}

ZTestDispatcher::~ZTestDispatcher()
{
    {
        std::lock_guard lock(mutex);
        stopping = true;
        paused = false;
    }
    changed.notify_all();
    // The last reference may go from inside a procedure the thread runs.
    if (std::this_thread::get_id() == worker.get_id())
        worker.detach();
    else
        worker.join();
}

void ZTestDispatcher::Post(IDeferredProcedure* procedure, std::uint64_t argument)
{
    {
        std::lock_guard lock(mutex);
        queue.push_back({ZShareRef(procedure), argument});
    }
    changed.notify_all();
}

void ZTestDispatcher::Pause()
{
    std::lock_guard lock(mutex);
    paused = true;
}

void ZTestDispatcher::Resume()
{
    {
        std::lock_guard lock(mutex);
        paused = false;
    }
    changed.notify_all();
}

bool ZTestDispatcher::WaitIdle()
{
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [this] {
        return !running && (queue.empty() || paused);
    }) && queue.empty();
}

std::size_t ZTestDispatcher::Queued()
{
    std::lock_guard lock(mutex);
    return queue.size();
}

std::uint64_t ZTestDispatcher::RunCount()
{
    std::lock_guard lock(mutex);
    return runs;
}

void ZTestDispatcher::Loop()
{
    std::unique_lock lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return stopping || (!paused && !queue.empty()); });
        if (queue.empty())
            return;
        Item item = std::move(queue.front());
        queue.pop_front();
        running = true;
        lock.unlock();
        item.procedure->Run(item.argument);
        item.procedure.reset();
        lock.lock();
        running = false;
        ++runs;
        changed.notify_all();
    }
}

ZTestDispatcher* ZTestDispatcher::Default()
{
    static ZTestDispatcher* const installed = [] {
        // The library keeps a reference of its own when it takes this one.
        const ZRef<ZTestDispatcher> dispatcher = ZAdoptRef(new ZTestDispatcher);
        SetDefaultDispatcher(dispatcher.get());
        return GetDefaultDispatcher() == dispatcher.get() ? dispatcher.get() : nullptr;
    }();
    return installed;
}
