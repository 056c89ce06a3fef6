#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cwchar>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ZChildProcess.h"
#include "ZFileTestSupport.h"
#include "zutils/ZFile.h"

// Locks held by a second, real process: this program started again with
// "--file-child lock-holder <path> <exclusive> <parent id>".
namespace {

constexpr DWORD kPatience = 30000;

bool OpenShared(ZFile& file, const std::wstring& path)
{
    file.SetShareMode(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    return file.Open(path.c_str(), GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
}

// The other process: takes the lock it was told to, says so, and holds it
// until the parent lets go (or gives up after a bounded wait). 1: no lock
// file, 2: the lock was refused, 3: the parent never released it, 4: the
// unlock failed.
int HoldBytesZeroToThree(const std::vector<std::wstring>& arguments)
{
    if (arguments.size() < 3)
        return 90;
    const DWORD parent = std::wcstoul(arguments[2].c_str(), nullptr, 10);
    ZFile file;
    if (!OpenShared(file, arguments[0]))
        return 1;
    if (!file.Lock(0, 4, arguments[1] == L"1", false))
        return 2;
    ZSharedEvent held(L"held", parent);
    ZSharedEvent release(L"release", parent);
    held.Set();
    if (!release.Wait(kPatience))
        return 3;
    return file.Unlock(0, 4) ? 0 : 4;
}

const ZChildModes modes(L"--file-child", {{L"lock-holder", HoldBytesZeroToThree}});

class ZFileLockBetweenProcesses : public ::testing::Test {
protected:
    ZTestFolder folder;
    std::wstring path = folder / L"shared.ini";
    std::unique_ptr<ZChildProcess> holder;
    ZSharedEvent held{L"held"};
    ZSharedEvent release{L"release"};
    ZFile mine;

    // Starts the holder with the lock of the given kind on bytes 0 to 3 and
    // waits until it has it.
    void StartHolder(bool exclusive)
    {
        ASSERT_TRUE(ZWriteFileBytes(path, "\xEF\xBB\xBFS=1\r\n"));
        ASSERT_TRUE(OpenShared(mine, path)) << GetLastError();
        holder = std::make_unique<ZChildProcess>(
            L"--file-child", std::vector<std::wstring>{L"lock-holder", path, exclusive ? L"1" : L"0",
                                                       std::to_wstring(GetCurrentProcessId())});
        ASSERT_TRUE(holder->Started()) << GetLastError();
        ASSERT_TRUE(held.Wait(kPatience)) << "the holder never took its lock; it ended with " << holder->Wait(0);
    }

    void ReleaseHolder()
    {
        release.Set();
        EXPECT_EQ(holder->Wait(kPatience), 0) << "the holder failed or hung";
    }
};

TEST_F(ZFileLockBetweenProcesses, SharedLocksCoexist)
{
    StartHolder(false);
    EXPECT_TRUE(mine.Lock(0, 4, false, false)) << GetLastError();
    EXPECT_TRUE(mine.Unlock(0, 4));
    ReleaseHolder();
}

TEST_F(ZFileLockBetweenProcesses, ExclusiveHolderRefusesOthersAtOnce)
{
    StartHolder(true);
    for (bool exclusive : {false, true}) {
        SCOPED_TRACE(exclusive ? "exclusive" : "shared");
        EXPECT_FALSE(mine.Lock(0, 4, exclusive, false));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
    }
    // A range the holder does not cover stays free.
    EXPECT_TRUE(mine.Lock(4, 4, true, false)) << GetLastError();
    EXPECT_TRUE(mine.Unlock(4, 4));
    ReleaseHolder();
}

TEST_F(ZFileLockBetweenProcesses, SharedHolderRefusesAnExclusiveLock)
{
    StartHolder(false);
    EXPECT_FALSE(mine.Lock(0, 4, true, false));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
    ReleaseHolder();
}

TEST_F(ZFileLockBetweenProcesses, WaitingLockIsGrantedWhenTheHolderReleases)
{
    StartHolder(true);
    std::atomic<bool> granted{false};
    std::thread waiter([&] { granted = mine.Lock(0, 4, true, true); });
    Sleep(200);
    EXPECT_FALSE(granted.load()) << "the lock was granted while the other process held it";
    ReleaseHolder();
    waiter.join();
    EXPECT_TRUE(granted.load()) << GetLastError();
    EXPECT_TRUE(mine.Unlock(0, 4));
}

}  // namespace
