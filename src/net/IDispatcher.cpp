#include "zutils/IDispatcher.h"

#include <atomic>

#include "zutils/IDeferredProcedure.h"
#include "zutils/ZRef.h"

namespace {

std::atomic<IDispatcher*> defaultDispatcher{nullptr};

}

void SetDefaultDispatcher(IDispatcher* dispatcher)
{
    if (dispatcher == nullptr || defaultDispatcher.load() != nullptr)
        return;
    // The installed one keeps its reference until the process ends.
    ZRef<IDispatcher> installed(dispatcher, ZAddRef);
    IDispatcher* expected = nullptr;
    if (defaultDispatcher.compare_exchange_strong(expected, dispatcher))
        static_cast<void>(installed.detach());
}

IDispatcher* GetDefaultDispatcher()
{
    return defaultDispatcher.load();
}

IDispatcher* ZDispatcherFor(IDispatcher* own)
{
    return own != nullptr ? own : defaultDispatcher.load();
}

void ZPostDeferredProcedure(IDispatcher* own, IDeferredProcedure* procedure,
                            std::uint64_t argument)
{
    if (procedure == nullptr)
        return;
    IDispatcher* dispatcher = ZDispatcherFor(own);
    if (dispatcher != nullptr) {
        dispatcher->Post(procedure, argument);
        return;
    }
    const ZRef<IDeferredProcedure> running(procedure, ZAddRef);
    running->Run(argument);
}
