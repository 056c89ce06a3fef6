/*
 * Checks the byte-range locks of ZFile by letting two handles on one small file compete for its
 * first bytes. The fixture opens both handles with full sharing, so what one can do is decided by
 * the locks and not by the open mode. A table covers requests that return at once, and tests with
 * a second thread cover those that wait. The last test puts a ZTextFile reader against a writer
 * that holds the lock.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "ZFileTestSupport.h"
#include "zutils/ZFile.h"
#include "zutils/ZTextFile.h"

namespace {

// Two handles on one file stand for two cooperating processes: the platform
// treats locks of different handles alike in both cases.
class ZFileLockTest : public ::testing::Test {
protected:
    ZTestFolder folder;
    std::wstring name = folder / L"locked.ini";
    ZFile first;
    ZFile second;

    void SetUp() override
    {
        // Eight bytes: the byte order mark at 0 to 2, "S" at 3, "=" at 4, "1" at 5 and the line
        // end at 6 and 7.
        ASSERT_TRUE(ZWriteFileBytes(name, "\xEF\xBB\xBFS=1\r\n"));
        for (ZFile* file : {&first, &second}) {
            // Must come before Open; without shared write access the second handle could not be
            // opened beside the first.
            file->SetShareMode(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
            ASSERT_TRUE(file->Open(name.c_str(), GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING)) << GetLastError();
        }
    }
};

// The first lock covers bytes 0 to 3 and the second covers four bytes from secondOffset.
struct ZLockCase {
    const char* name;
    bool firstExclusive;
    std::uint64_t secondOffset;
    bool secondExclusive;
    bool granted;
};

class ZFileLockTableTest : public ZFileLockTest, public ::testing::WithParamInterface<ZLockCase> {};

TEST_P(ZFileLockTableTest, SecondLockWithoutWaiting)
{
    const ZLockCase& c = GetParam();
    ASSERT_TRUE(first.Lock(0, 4, c.firstExclusive, false)) << GetLastError();
    EXPECT_EQ(second.Lock(c.secondOffset, 4, c.secondExclusive, false), c.granted);
    if (!c.granted) {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
    } else {
        // A granted shared lock left in place would block the exclusive lock at the end.
        EXPECT_TRUE(second.Unlock(c.secondOffset, 4));
    }
    EXPECT_TRUE(first.Unlock(0, 4));
    // Once released, the range is free for anyone.
    EXPECT_TRUE(second.Lock(0, 4, true, false)) << GetLastError();
}

// Offset 3 shares just byte 3 with the first lock, while offset 4 shares none. The last offset has
// zero in its low 32 bits, so if the high half were lost the lock would land on byte 0 and be
// refused.
const ZLockCase kLockCases[] = {
    {"SharedThenShared", false, 0, false, true},
    {"SharedThenExclusive", false, 0, true, false},
    {"ExclusiveThenShared", true, 0, false, false},
    {"ExclusiveThenExclusive", true, 0, true, false},
    {"ExclusiveThenOverlapping", true, 3, true, false},
    {"ExclusiveThenAdjacent", true, 4, true, true},
    {"ExclusiveThenBeyondFourGiB", true, 0x100000000ull, true, true},
};

INSTANTIATE_TEST_SUITE_P(Ranges, ZFileLockTableTest, ::testing::ValuesIn(kLockCases),
                         [](const ::testing::TestParamInfo<ZLockCase>& info) { return std::string(info.param.name); });

TEST_F(ZFileLockTest, WaitingLockIsGrantedWhenTheHolderReleases)
{
    ASSERT_TRUE(first.Lock(0, 4, true));
    // One flag tells that the call returned, the other what it returned, so a wait that ends early
    // with a failure is noticed too.
    std::atomic<bool> granted{false};
    std::atomic<bool> result{false};
    std::thread waiter([&] {
        result = second.Lock(0, 4, true);
        granted = true;
    });
    Sleep(200);
    EXPECT_FALSE(granted.load()) << "the waiting lock was granted while the range was held";
    ASSERT_TRUE(first.Unlock(0, 4));
    waiter.join();
    EXPECT_TRUE(result.load());
    // The waiter holds it now.
    EXPECT_FALSE(first.Lock(0, 4, false, false));
    EXPECT_TRUE(second.Unlock(0, 4));
    EXPECT_TRUE(first.Lock(0, 4, false, false));
}

// The second handle does not wait, so it gets the lock only if opening again has already closed
// the earlier handle.
TEST_F(ZFileLockTest, ReopeningReleasesTheEarlierHandleAndItsLocks)
{
    ASSERT_TRUE(first.Lock(0, 4, true));
    ASSERT_TRUE(first.Open(name.c_str(), GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING));
    EXPECT_TRUE(second.Lock(0, 4, true, false)) << GetLastError();
}

// A reader with region locking waits for a writer that holds the first
// bytes, as the configuration store's reader and writer do.
TEST_F(ZFileLockTest, RegionLockedReadWaitsForTheWriter)
{
    ASSERT_TRUE(first.Lock(0, 4, true));
    std::atomic<bool> opened{false};
    ZUnicodeString line;
    bool read = false;
    std::thread reader([&] {
        ZTextFile text;
        text.SetShareMode(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
        text.SetLockRegions(true);
        opened = text.Open(name.c_str(), GENERIC_READ, OPEN_EXISTING);
        read = text.ReadLine(line);
    });
    Sleep(200);
    // Changes "1" to "2" before the unlock; in the reverse order the reader could still see the
    // old value.
    ASSERT_TRUE(first.WriteAt("2", 1, 5, nullptr));
    ASSERT_TRUE(first.Unlock(0, 4));
    // The line and the read flag are not atomic, so they are looked at only after the join.
    reader.join();
    EXPECT_TRUE(opened.load());
    EXPECT_TRUE(read);
    EXPECT_EQ(line, L"S=2");
}

}
