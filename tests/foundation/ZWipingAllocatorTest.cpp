#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

#include "ZFreeRecorder.h"
#include "zutils/ZWipingAllocator.h"

namespace {

// Every block a growing secret leaves behind, and the last one, reach the
// heap wiped.
TEST(ZWipingAllocator, EveryBlockAGrowingStringLeavesIsWiped)
{
    ZFreeRecorder recorder;
    {
        ZWipingWString secret;
        for (int i = 0; i < 5000; ++i)
            secret.push_back(static_cast<wchar_t>(L'a' + i % 26));
        std::vector<unsigned char, ZWipingAllocator<unsigned char>> bytes(100, 0xA5);
        bytes.resize(10000, 0x5A);
    }
    const std::vector<ZFreeRecorder::Freed> freed = recorder.Blocks();
    ASSERT_GE(freed.size(), 4u) << "growth moves to new blocks, so old ones are freed";
    for (const ZFreeRecorder::Freed& block : freed)
        EXPECT_TRUE(block.allZero) << block.bytes << " bytes freed unwiped";
}

TEST(ZWipingAllocator, ASizeThatCannotBeRepresentedIsRefused)
{
    ZWipingAllocator<wchar_t> allocator;
    EXPECT_THROW(allocator.allocate(static_cast<std::size_t>(-1) / sizeof(wchar_t) + 1), std::bad_array_new_length);
}

}
