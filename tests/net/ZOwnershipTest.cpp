#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zutils/ZKernelHandle.h"
#include "zutils/ZOwned.h"
#include "zutils/ZRef.h"
#include "zutils/ZUnknown.h"

namespace {

struct IProbe : IUnknown {
    virtual int Value() = 0;
};

// Logs every release and its destruction, and what a holder it names
// points at while it is being destroyed.
class Probe : public ZUnknown<IProbe> {
public:
    Probe(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {}
    ~Probe() override
    {
        log.push_back("destroy " + name);
        if (watched)
            log.push_back("holder sees " + std::string(watched->get() == this ? "me" : "other"));
    }
    int Value() override { return 7; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        log.push_back("release " + name);
        return ZUnknown<IProbe>::Release();
    }

    ZRef<Probe>* watched = nullptr;

private:
    std::vector<std::string>& log;
    std::string name;
};

TEST(ZRef, AdoptKeepsTheCountAndAddRefTakesOneMore)
{
    std::vector<std::string> log;
    Probe* raw = new Probe(log, "a");
    {
        ZRef<Probe> adopted(raw, ZAdopt);
        {
            ZRef<Probe> shared(raw, ZAddRef);
            EXPECT_EQ(shared->Value(), 7);
        }
        EXPECT_EQ(log, (std::vector<std::string>{"release a"}));
    }
    EXPECT_EQ(log, (std::vector<std::string>{"release a", "release a", "destroy a"}));
}

TEST(ZRef, CopyMoveAndConversionKeepExactlyOneReferenceEach)
{
    std::vector<std::string> log;
    {
        ZRef<Probe> first = ZAdoptRef(new Probe(log, "a"));
        ZRef<Probe> copy = first;
        ZRef<Probe> moved = std::move(first);
        EXPECT_FALSE(first);
        ZRef<IProbe> base = moved;
        ZRef<IUnknown> farther = std::move(base);
        EXPECT_FALSE(base);
        EXPECT_EQ(farther.get(), static_cast<IUnknown*>(copy.get()));
        EXPECT_TRUE(log.empty());
        // Self-assignment takes the new reference before dropping the old.
        copy = copy;
        EXPECT_EQ(copy->Value(), 7);
    }
    EXPECT_EQ(log, (std::vector<std::string>{"release a", "release a", "release a", "release a",
                                             "destroy a"}));
}

TEST(ZRef, ReplacingHoldsTheNewObjectBeforeTheOldIsReleased)
{
    std::vector<std::string> log;
    ZRef<Probe> holder = ZAdoptRef(new Probe(log, "old"));
    holder->watched = &holder;
    holder.reset(new Probe(log, "new"), ZAdopt);
    EXPECT_EQ(log, (std::vector<std::string>{"release old", "destroy old", "holder sees other"}));
}

TEST(ZRef, DetachShareAndPutHandReferencesOver)
{
    std::vector<std::string> log;
    ZRef<Probe> holder = ZAdoptRef(new Probe(log, "a"));
    Probe* extra = holder.share();
    extra->Release();
    EXPECT_EQ(log.size(), 1u);

    Probe* taken = holder.detach();
    EXPECT_FALSE(holder);
    Probe** slot = holder.put();
    *slot = taken;
    EXPECT_EQ(holder.get(), taken);

    ZRef<Probe> other = ZAdoptRef(new Probe(log, "b"));
    Probe** replaced = other.put();
    EXPECT_EQ(*replaced, nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"release a", "release b", "destroy b"}));
}

struct CountingTraits {
    using Handle = int;
    static int closed;
    static Handle Invalid() noexcept { return -1; }
    static void Close(Handle) noexcept { ++closed; }
};
int CountingTraits::closed = 0;

TEST(ZOwned, ClosesOwnedHandlesOnceAndNeverTheInvalidValue)
{
    CountingTraits::closed = 0;
    {
        ZOwned<CountingTraits> empty;
        EXPECT_FALSE(empty);
        ZOwned<CountingTraits> owner(3);
        EXPECT_TRUE(owner);
        ZOwned<CountingTraits> moved = std::move(owner);
        EXPECT_FALSE(owner.valid());
        moved.reset(4);
        EXPECT_EQ(CountingTraits::closed, 1);
        int* slot = moved.put();
        EXPECT_EQ(CountingTraits::closed, 2);
        *slot = 5;
        EXPECT_EQ(moved.detach(), 5);
    }
    EXPECT_EQ(CountingTraits::closed, 2);
}

TEST(ZOwned, KernelHandlesTreatNullAndInvalidHandleValueAsNothing)
{
    ZKernelHandle none(INVALID_HANDLE_VALUE);
    EXPECT_FALSE(none);
    ZKernelHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(event);
    HANDLE raw = event.get();
    event.reset();
    EXPECT_FALSE(SetEvent(raw)) << "the event must be closed";
}

}
