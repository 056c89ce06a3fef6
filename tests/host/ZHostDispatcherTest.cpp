#include <atomic>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "HostTestPeers.h"
#include "HostTestSupport.h"
#include "zhost/ZHostDispatcher.h"
#include "zutils/ZKernelHandle.h"
#include "zhost/ZHostServices.h"
#include "zutils/IDeferredProcedure.h"

namespace {

ULONG References(IUnknown* object)
{
    object->AddRef();
    return object->Release();
}

// Records each run: the thread, whether Post had already returned, and the
// order among all procedures of a test.
class ProbeProcedure : public ZUnknown<IDeferredProcedure> {
public:
    explicit ProbeProcedure(std::vector<int>* order = nullptr, int number = 0)
        : order(order), number(number)
    {
    }

    void Run(std::uint64_t argument) override
    {
        runs.fetch_add(1);
        lastArgument = argument;
        thread = GetCurrentThreadId();
        ranInsidePost = insidePost.load();
        if (order != nullptr)
            order->push_back(number);
        if (onRun)
            onRun();
    }

    std::atomic<int> runs{0};
    std::atomic<bool> insidePost{false};
    bool ranInsidePost = false;
    std::uint64_t lastArgument = 0;
    DWORD thread = 0;
    std::vector<int>* order;
    int number;
    std::function<void()> onRun;
};

// Posts probe to dispatcher, marking the time inside Post.
void PostProbe(IDispatcher* dispatcher, ProbeProcedure* probe, std::uint64_t argument)
{
    probe->insidePost = true;
    dispatcher->Post(probe, argument);
    probe->insidePost = false;
}

}

TEST(ZHostDispatcher, RunsEachProcedureOnceOnItsThreadAfterPostReturnedThenReleasesIt)
{
    auto* dispatcher = new ZHostDispatcher;
    ASSERT_EQ(dispatcher->Start(), 0u);
    ASSERT_TRUE(dispatcher->IsRunning());

    // The dispatcher is blocked inside the first procedure while the second
    // is posted, so the second cannot run before its Post has returned.
    const ZKernelHandle gate(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    auto* blocker = new ProbeProcedure;
    blocker->onRun = [&gate] { WaitForSingleObject(gate.get(), hostTestWaitMs); };
    auto* probe = new ProbeProcedure;
    PostProbe(dispatcher, blocker, 1);
    PostProbe(dispatcher, probe, 42);
    EXPECT_EQ(References(probe), 2u) << "Post must take its own reference";
    SetEvent(gate.get());
    FlushDispatcher(dispatcher);

    EXPECT_EQ(probe->runs.load(), 1);
    EXPECT_EQ(probe->lastArgument, 42u);
    EXPECT_EQ(probe->thread, dispatcher->GetThreadId());
    EXPECT_NE(probe->thread, GetCurrentThreadId());
    EXPECT_FALSE(probe->ranInsidePost);
    EXPECT_EQ(References(probe), 1u) << "the dispatcher must release what it ran";

    EXPECT_EQ(dispatcher->Stop(), 0u);
    EXPECT_EQ(probe->runs.load(), 1);
    blocker->Release();
    probe->Release();
    dispatcher->Release();
}

TEST(ZHostDispatcher, RunsInPostingOrderAndStopRunsWhatWasQueued)
{
    auto* dispatcher = new ZHostDispatcher;
    ASSERT_EQ(dispatcher->Start(), 0u);
    std::vector<int> order;
    std::vector<ProbeProcedure*> probes;
    for (int i = 0; i < 200; ++i) {
        probes.push_back(new ProbeProcedure(&order, i));
        dispatcher->Post(probes.back(), 0);
    }
    // Posted from inside a procedure while Stop is draining: still run by
    // the dispatcher, not lost.
    auto* chained = new ProbeProcedure;
    probes.back()->onRun = [dispatcher, chained] { dispatcher->Post(chained, 7); };
    ASSERT_EQ(dispatcher->Stop(), 0u);

    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(order[static_cast<size_t>(i)], i);
    EXPECT_EQ(chained->runs.load(), 1);
    EXPECT_NE(chained->thread, GetCurrentThreadId());
    EXPECT_FALSE(dispatcher->IsRunning());
    for (ProbeProcedure* probe : probes) {
        EXPECT_EQ(References(probe), 1u);
        probe->Release();
    }
    chained->Release();
    dispatcher->Release();
}

TEST(ZHostDispatcher, StartAndStopAreCountedAndRefusedWhereTheyCannotWork)
{
    auto* dispatcher = new ZHostDispatcher;
    EXPECT_EQ(dispatcher->Stop(), static_cast<std::uint32_t>(ERROR_SERVICE_NOT_ACTIVE));
    ASSERT_EQ(dispatcher->Start(), 0u);
    ASSERT_EQ(dispatcher->Start(), 0u);
    const std::uint32_t thread = dispatcher->GetThreadId();
    EXPECT_EQ(dispatcher->Stop(), 0u);
    EXPECT_TRUE(dispatcher->IsRunning()) << "one Start is still unmatched";
    EXPECT_EQ(dispatcher->GetThreadId(), thread);

    // Stopping from its own thread would wait for itself.
    auto* selfStop = new ProbeProcedure;
    std::uint32_t selfResult = 0;
    selfStop->onRun = [dispatcher, &selfResult] { selfResult = dispatcher->Stop(); };
    dispatcher->Post(selfStop, 0);
    FlushDispatcher(dispatcher);
    EXPECT_EQ(selfResult, static_cast<std::uint32_t>(ERROR_POSSIBLE_DEADLOCK));
    EXPECT_TRUE(dispatcher->IsRunning());

    EXPECT_EQ(dispatcher->Stop(), 0u);
    EXPECT_FALSE(dispatcher->IsRunning());
    EXPECT_EQ(dispatcher->GetThreadId(), 0u);
    EXPECT_EQ(References(dispatcher), 1u) << "the thread's reference must be gone";
    selfStop->Release();
    dispatcher->Release();
}

// A thread that must not wait, the dispatcher's own among them, stops it
// with StopLater: the thread runs what is queued, then ends by itself and
// lets go of its reference; a later Start makes a new one.
TEST(ZHostDispatcher, StopLaterFromItsOwnThreadEndsItOnceItsQueueIsRun)
{
    auto* dispatcher = new ZHostDispatcher;
    ASSERT_EQ(dispatcher->Start(), 0u);
    const std::uint32_t firstThread = dispatcher->GetThreadId();
    auto* after = new ProbeProcedure;
    auto* stopper = new ProbeProcedure;
    std::uint32_t stopResult = 1;
    stopper->onRun = [&] {
        stopResult = dispatcher->StopLater();
        dispatcher->Post(after, 0);
    };
    dispatcher->Post(stopper, 0);
    const ULONGLONG deadline = GetTickCount64() + hostTestWaitMs;
    while ((dispatcher->IsRunning() || References(dispatcher) != 1) && GetTickCount64() < deadline)
        Sleep(1);
    EXPECT_EQ(stopResult, 0u);
    EXPECT_FALSE(dispatcher->IsRunning());
    EXPECT_EQ(References(dispatcher), 1u) << "the thread's reference must be gone";
    EXPECT_EQ(after->runs.load(), 1) << "what was posted before the thread ended still runs";
    EXPECT_EQ(after->thread, firstThread);
    EXPECT_EQ(dispatcher->StopLater(), static_cast<std::uint32_t>(ERROR_SERVICE_NOT_ACTIVE));

    ASSERT_EQ(dispatcher->Start(), 0u);
    FlushDispatcher(dispatcher);
    EXPECT_EQ(dispatcher->Stop(), 0u);
    after->Release();
    stopper->Release();
    dispatcher->Release();
}

// Without a thread there is nobody to run it later: the procedure runs at
// once on the caller rather than being lost.
TEST(ZHostDispatcher, PostWithoutARunningThreadRunsAtOnceOnTheCaller)
{
    auto* dispatcher = new ZHostDispatcher;
    auto* probe = new ProbeProcedure;
    PostProbe(dispatcher, probe, 5);
    EXPECT_EQ(probe->runs.load(), 1);
    EXPECT_TRUE(probe->ranInsidePost);
    EXPECT_EQ(probe->thread, GetCurrentThreadId());
    EXPECT_EQ(References(probe), 1u);
    dispatcher->Post(nullptr, 0);
    probe->Release();
    dispatcher->Release();
}

TEST(ZHostServices, InstallsTheSharedDispatcherAsTheDefaultAndKeepsItWorkingAcrossOwners)
{
    {
        ZHostServices first;
        ASSERT_EQ(first.GetStartError(), 0u);
        EXPECT_TRUE(first.IsRunning());
        EXPECT_EQ(first.GetDispatcher(), ZHostDispatcher::Shared());
        EXPECT_EQ(GetDefaultDispatcher(), ZHostDispatcher::Shared());
    }
    EXPECT_FALSE(ZHostDispatcher::Shared()->IsRunning());
    ZHostServices second;
    ZHostServices third;
    ASSERT_EQ(second.GetStartError(), 0u);
    EXPECT_EQ(second.Stop(), 0u);
    EXPECT_FALSE(second.IsRunning());
    EXPECT_EQ(second.CreateSocket(), nullptr);
    EXPECT_TRUE(third.IsRunning()) << "one owner stopping must not stop the other's dispatcher";

    auto* probe = new ProbeProcedure;
    GetDefaultDispatcher()->Post(probe, 0);
    FlushDispatcher(ZHostDispatcher::Shared());
    EXPECT_EQ(probe->runs.load(), 1);
    EXPECT_EQ(probe->thread, ZHostDispatcher::Shared()->GetThreadId());
    EXPECT_NE(probe->thread, GetCurrentThreadId());
    probe->Release();
}
