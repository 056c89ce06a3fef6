#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <latch>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "zutils/ZBasicBuffer.h"
#include "zutils/ZBufferSequencer.h"
#include "zutils/ZCriticalSection.h"
#include "zutils/ZRef.h"
#include "zutils/ZSynchLock.h"

namespace {

using Desc = ZBufferSequencer::BufferDesc;

// Counts its destructions into a counter the test owns.
struct CountedDesc : Desc {
    CountedDesc(IBuffer* buffer, int* destroyed) : Desc(buffer), destroyed(destroyed) {}
    ~CountedDesc() override { ++*destroyed; }
    int* destroyed;
};

ULONG CountOf(IUnknown* object)
{
    object->AddRef();
    return object->Release();
}

// Issues `count` descriptors, completes them in `order` and takes out
// whatever is ready after each completion. Returns the sequence numbers in
// the order they came out, and checks that nothing waited longer than it
// had to.
std::vector<std::uint64_t> CompleteInOrder(const std::vector<int>& order)
{
    ZBufferSequencer sequencer;
    std::vector<std::unique_ptr<Desc>> issued;
    for (std::size_t i = 0; i < order.size(); ++i) {
        issued.push_back(std::make_unique<Desc>(nullptr));
        sequencer.Assign(issued.back().get());
    }
    std::vector<bool> completed(order.size(), false);
    std::vector<std::uint64_t> delivered;
    for (int index : order) {
        Desc* desc = issued[index].release();
        desc->status = static_cast<std::uint32_t>(index) * 3 + 1;
        sequencer.Insert(desc);
        completed[index] = true;
        while (Desc* ready = sequencer.PopNext()) {
            EXPECT_EQ(ready->status, ready->sequence * 3 + 1);
            delivered.push_back(ready->sequence);
            delete ready;
        }
        EXPECT_FALSE(sequencer.IsNextReady());
        std::size_t prefix = 0;
        while (prefix < completed.size() && completed[prefix])
            ++prefix;
        EXPECT_EQ(delivered.size(), prefix);
    }
    return delivered;
}

}

TEST(ZBufferSequencer, EveryCompletionOrderComesOutInIssueOrder)
{
    std::vector<int> order = {0, 1, 2, 3, 4, 5};
    std::vector<std::uint64_t> expected(order.begin(), order.end());
    do {
        SCOPED_TRACE(testing::PrintToString(order));
        EXPECT_EQ(CompleteInOrder(order), expected);
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST(ZBufferSequencer, NothingIsReadyUntilTheNextNumberArrives)
{
    ZBufferSequencer sequencer;
    Desc* descs[4];
    for (Desc*& desc : descs) {
        desc = new Desc(nullptr);
        sequencer.Assign(desc);
    }
    EXPECT_EQ(descs[3]->sequence, 3u);
    EXPECT_EQ(sequencer.PopNext(), nullptr);
    sequencer.Insert(descs[3]);
    sequencer.Insert(descs[1]);
    EXPECT_FALSE(sequencer.IsNextReady());
    EXPECT_EQ(sequencer.PopNext(), nullptr);
    sequencer.Insert(descs[0]);
    EXPECT_TRUE(sequencer.IsNextReady());
    for (int expected : {0, 1}) {
        Desc* ready = sequencer.PopNext();
        ASSERT_EQ(ready, descs[expected]);
        EXPECT_EQ(ready->next, nullptr);
        delete ready;
    }
    EXPECT_EQ(sequencer.PopNext(), nullptr);
    sequencer.Insert(descs[2]);
    for (int expected : {2, 3}) {
        Desc* ready = sequencer.PopNext();
        ASSERT_EQ(ready, descs[expected]);
        delete ready;
    }
}

TEST(ZBufferSequencer, DescriptorsHoldTheirBufferAndTheSequencerFreesWhatIsQueued)
{
    auto* buffer = new ZBasicBuffer(16, false);
    int destroyed = 0;
    {
        ZBufferSequencer sequencer;
        std::vector<CountedDesc*> descs;
        for (int i = 0; i < 4; ++i) {
            descs.push_back(new CountedDesc(buffer, &destroyed));
            sequencer.Assign(descs.back());
        }
        EXPECT_EQ(CountOf(buffer), 5u);
        for (int i : {3, 0, 2})
            sequencer.Insert(descs[i]);
        delete sequencer.PopNext();
        EXPECT_EQ(destroyed, 1);
        EXPECT_EQ(CountOf(buffer), 4u);
        delete descs[1]; // never completed: still its issuer's
        EXPECT_EQ(destroyed, 2);
    }
    EXPECT_EQ(destroyed, 4);
    EXPECT_EQ(buffer->Release(), 0u);
}

// Completions race in from several threads at once, as reads overtaking
// each other on a socket's worker threads do: each thread fills its buffers
// on its own, as the read's data arrives, and takes the owner's lock only
// around the sequencer's calls, as a socket layer does; whichever thread
// completes the next number takes out everything ready, and checks what it
// took after letting the lock go.
TEST(ZBufferSequencer, CompletionsFromSeveralThreadsComeOutInIssueOrderOnce)
{
    constexpr int Threads = 4;
    constexpr int PerThread = 2000;
    ZBufferSequencer sequencer;
    const ZRef<ZCriticalSection> lock = ZAdoptRef(new ZCriticalSection);
    std::vector<std::vector<Desc*>> work(Threads);
    for (int i = 0; i < Threads * PerThread; ++i) {
        Desc* desc = new Desc(ZAdoptRef<IBuffer>(new ZBasicBuffer(sizeof(std::uint64_t), false)).get());
        sequencer.Assign(desc);
        work[i % Threads].push_back(desc);
    }
    std::mt19937 random(20240611);
    for (auto& list : work) {
        // Nearby numbers complete out of order, as reads overtaking each other do.
        for (std::size_t at = 0; at + 8 <= list.size(); at += 8)
            std::shuffle(list.begin() + at, list.begin() + at + 8, random);
    }

    std::vector<std::uint64_t> delivered;
    std::atomic<int> wrongData{0};
    std::latch start(Threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (Desc* desc : work[t]) {
                // The read's data: its own number.
                std::memcpy(desc->buffer->GetBuffer(), &desc->sequence, sizeof desc->sequence);
                desc->buffer->SetDataLength(sizeof desc->sequence);
                std::vector<Desc*> taken;
                {
                    ZSynchLock guard(lock.get(), true);
                    sequencer.Insert(desc);
                    while (Desc* ready = sequencer.PopNext()) {
                        delivered.push_back(ready->sequence);
                        taken.push_back(ready);
                    }
                }
                for (Desc* ready : taken) {
                    std::uint64_t data = 0;
                    std::memcpy(&data, ready->buffer->GetData(), sizeof data);
                    if (data != ready->sequence)
                        wrongData.fetch_add(1);
                    delete ready;
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(wrongData.load(), 0);
    ASSERT_EQ(delivered.size(), static_cast<std::size_t>(Threads * PerThread));
    for (std::size_t i = 0; i < delivered.size(); ++i)
        ASSERT_EQ(delivered[i], i);
}
