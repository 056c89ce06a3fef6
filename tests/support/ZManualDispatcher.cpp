#include "ZManualDispatcher.h"

#include <gtest/gtest.h>

#include "zutils/IDeferredProcedure.h"

ZManualDispatcher::~ZManualDispatcher() = default;

void ZManualDispatcher::Post(IDeferredProcedure* procedure, std::uint64_t argument)
{
    {
        std::lock_guard lock(mutex);
        queue.push_back({ZRef<IDeferredProcedure>(procedure, ZAddRef), argument});
        ++posted;
    }
    if (onPost)
        onPost();
}

bool ZManualDispatcher::RunOne()
{
    Item item;
    {
        std::lock_guard lock(mutex);
        if (queue.empty())
            return false;
        item = std::move(queue.front());
        queue.pop_front();
    }
    item.procedure->Run(item.argument);
    return true;
}

std::size_t ZManualDispatcher::RunAll()
{
    constexpr std::size_t limit = 10'000'000;
    std::size_t ran = 0;
    while (ran < limit && RunOne())
        ++ran;
    EXPECT_LT(ran, limit) << "posted procedures keep posting more";
    return ran;
}

std::size_t ZManualDispatcher::Pending()
{
    std::lock_guard lock(mutex);
    return queue.size();
}

std::uint64_t ZManualDispatcher::PostCount()
{
    std::lock_guard lock(mutex);
    return posted;
}
