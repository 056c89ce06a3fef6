/*
 * Checks that saving an INI-backed key is all or nothing: after a failed write, a killed writer or
 * a race between processes, a reader must find one complete set of values. A test puts known bytes
 * or a value set in the fixture's folder, changes it through a ZIniFileKey, disturbs the save, and
 * then judges the files through a new read-only key or as raw bytes. A key saves when it is
 * destroyed as well as on Save(), so the inner blocks decide when the files change. Replaced API
 * functions and the free observer keep their state in globals or statics, which each test sets
 * before use.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ZImportPatch.h"
#include "ZIniTestSupport.h"
#include "zutils/IReportMessageParams.h"
#include "zseam/ZFileWriteFault.h"
#include "zseam/ZFreeObserver.h"
#include "zutils/ZUtf8.h"
#include "zutils/ZIniFileKey.h"
#include "zutils/ZKernelHandle.h"

namespace {

// The UTF-8 byte-order mark. Contents compared through ZReadFileBytes must include it, while
// IniFileText has already removed it.
const std::string kMark = "\xEF\xBB\xBF";
// About 130 bytes a value: 60 values span two 4096-byte reads.
constexpr int kValues = 60;
// Bounds the wait for children that are expected to end by themselves; the killed writer is not
// waited for this way.
constexpr DWORD kChildTimeoutMs = 90000;

// The folder member must stay declared first, because base and ini are initialised from it in that
// order. A key is given base without an extension, and the file it works on is ini.
class ZIniSaveTest : public ::testing::Test {
protected:
    ZTestFolder folder;
    const std::wstring base = folder / L"K";
    const std::wstring ini = base + L".ini";

    // Each call makes a new key object, so a reader made here while a writer is alive sees what is
    // on disk and not the writer's pending changes.
    std::unique_ptr<ZIniFileKey> Key(bool readOnly = false)
    {
        return std::make_unique<ZIniFileKey>(base.c_str(), nullptr, readOnly, nullptr, false);
    }

    // The set a fresh reader sees, or "torn" / "missing".
    std::wstring Seen(int count = kValues)
    {
        std::wstring token;
        // The temporary reader is destroyed as soon as the condition is evaluated, so it is gone
        // before a result is returned.
        switch (ReadIniValueSet(*Key(true), count, token)) {
        case ZIniValueSet::Whole:
            return token;
        case ZIniValueSet::Torn:
            return L"torn";
        default:
            return L"missing";
        }
    }

    // The bytes a save of the set with token writes, made in another folder.
    std::string BytesOf(const std::wstring& token)
    {
        const std::wstring other = folder / L"Template";
        // Values left from an earlier call would otherwise be in the key before the new set is
        // written. On the first call there is nothing to delete and the failure is ignored.
        DeleteFileW((other + L".ini").c_str());
        {
            // There is no Save() here: the key writes its file when this block ends, so the bytes
            // may only be read after it.
            ZIniFileKey key(other.c_str(), nullptr, false, nullptr, false);
            SetIniValueSet(key, kValues, token);
        }
        return ZReadFileBytes(other + L".ini");
    }
};

// Moves the fault one step later each round until a save finishes with the fault still pending. By
// then each earlier step has failed once, and the limit of 32 only stops a loop that would not
// end.
TEST_F(ZIniSaveTest, SaveFailingAtAnyWriteLeavesOldOrNewContentsWhole)
{
    // A line that is no record. It must still be the tail of the file after the rewrite, whichever
    // write failed before.
    const std::string stray = "a stray line\r\n";
    const std::string oldBytes = BytesOf(L"old") + stray;
    bool sawOld = false;
    bool sawNew = false;
    bool completed = false;
    for (unsigned step = 0; step < 32 && !completed; ++step) {
        SCOPED_TRACE(step);
        ASSERT_TRUE(ZWriteFileBytes(ini, oldBytes));
        // A companion beside the ".ini" would be read in place of it, so each round starts without
        // one.
        DeleteFileW((ini + L".new").c_str());
        {
            auto writer = Key();
            SetIniValueSet(*writer, kValues, L"new");
            ZSetFileWriteFault(step, ERROR_DISK_FULL);
            const bool saved = writer->Save();
            // Must be asked before the fault is reset below, since afterwards it no longer tells
            // whether the save ran into it.
            const bool fired = !ZFileWriteFaultPending();
            ZSetFileWriteFault(0, 0);
            if (!fired) {
                EXPECT_TRUE(saved);
                completed = true;
            } else {
                EXPECT_FALSE(saved);
                EXPECT_EQ(writer->GetError()->GetCode(), static_cast<unsigned>(ERROR_DISK_FULL));
                // Read while the writer is still alive. Its destructor would save again and hide
                // what the failed save left behind.
                const std::wstring seen = Seen();
                EXPECT_TRUE(seen == L"old" || seen == L"new") << std::string(seen.begin(), seen.end());
                sawOld = sawOld || seen == L"old";
                sawNew = sawNew || seen == L"new";
            }
            // Destroying the writer saves again, without a fault.
        }
        // Holds for failed rounds too: the failed save kept the change, and the destructor's save
        // wrote it.
        EXPECT_EQ(Seen(), L"new");
        const std::string text = IniFileText(ini);
        EXPECT_EQ(text.substr(text.size() - stray.size()), stray);
        EXPECT_FALSE(ZPathExists(ini + L".new"));
        EXPECT_FALSE(ZPathExists(ini + L".tmp"));
    }
    // False if the 32 rounds ran out before a save got past the fault, which would mean that some
    // writes were not tested.
    EXPECT_TRUE(completed);
    // Early failures leave the old contents, late ones the new.
    EXPECT_TRUE(sawOld);
    EXPECT_TRUE(sawNew);
}

// A secret whose old record sits in the primary tree moves to the secondary
// tree when it changes. Whichever write fails (and a process dying there
// leaves the files as they are then), the new secret never reaches a file of
// the primary tree, and a reader sees the old or the new value.
TEST_F(ZIniSaveTest, ChangedSecretNeverReachesThePrimaryTree)
{
    const std::wstring primary = folder / L"R";
    const std::wstring secondary = folder / L"S";
    // Plain ASCII, so widening it one char at a time below gives the same text.
    const std::string secret = "n3w-s3cr3t";
    const std::wstring wideSecret(secret.begin(), secret.end());
    ASSERT_TRUE(CreateDirectoryW(primary.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(secondary.c_str(), nullptr));
    // Both trees are given to every key, so a reader finds the password in whichever of them holds
    // it at that moment.
    const auto keyOf = [&](bool readOnly) {
        return std::make_unique<ZIniFileKey>((primary + L"\\K").c_str(), (secondary + L"\\K").c_str(), readOnly,
                                             nullptr, false);
    };
    bool completed = false;
    for (unsigned step = 0; step < 32 && !completed; ++step) {
        SCOPED_TRACE(step);
        // The starting point is a password in the primary file although a secondary tree is in
        // use. The port beside it must stay in the primary file when the password moves.
        ASSERT_TRUE(ZWriteFileBytes(primary + L"\\K.ini", kMark + "S:\"Password\"=old\r\nD:\"Port\"=00000001\r\n"));
        DeleteFileW((secondary + L"\\K.ini").c_str());
        {
            auto writer = keyOf(false);
            ASSERT_TRUE(writer->SetString(L"Password", wideSecret.c_str()));
            ASSERT_TRUE(writer->SetDword(L"Port", 2));
            ZSetFileWriteFault(step, ERROR_DISK_FULL);
            const bool saved = writer->Save();
            // A fault still pending means that the save made fewer writes than step needs, so this
            // is the one round in which Save() must succeed.
            completed = ZFileWriteFaultPending();
            ZSetFileWriteFault(0, 0);
            EXPECT_EQ(saved, completed);
            // Searches every file below the primary folder, so a companion or temporary file
            // holding the secret counts too. An empty result means none, and otherwise the failure
            // message shows the path.
            EXPECT_EQ(IniFileHolding(primary, secret), L"");
            ZUnicodeString seen;
            EXPECT_TRUE(keyOf(true)->GetString(L"Password", seen));
            EXPECT_TRUE(seen == L"old" || seen == wideSecret.c_str()) << std::wstring(seen, seen.GetLength());
            // Destroying the writer saves again, without a fault.
        }
        EXPECT_EQ(IniFileHolding(primary, secret), L"");
        // The old record must be gone altogether, name included, and not just have its value
        // replaced.
        EXPECT_EQ(IniFileHolding(primary, "Password"), L"");
        EXPECT_EQ(IniFileText(secondary + L"\\K.ini"), "S:\"Password\"=" + secret + "\r\n");
        EXPECT_EQ(IniFileText(primary + L"\\K.ini"), "D:\"Port\"=00000002\r\n");
    }
    EXPECT_TRUE(completed);
}

// Pieces of a secret in the two forms a save holds it in, and whether a
// block freed by the library still held one.
struct SecretWatch {
    static inline std::wstring wide;
    static inline std::string utf8;
    // Atomic, so that blocks freed on different threads are counted correctly.
    static inline std::atomic<int> found{0};

    // Searches for the first 16 wide characters (32 bytes) or the first 8 characters in UTF-8 (24
    // bytes, three for each). The text repeats every 97 characters, so a leftover piece is found
    // without holding the start of the secret: any 112 characters in a row (97 + 15) contain the
    // wide pattern whole. Only views are used, so the search itself allocates and frees nothing.
    static void Observe(const void* block, size_t bytes)
    {
        const std::string_view seen(static_cast<const char*>(block), bytes);
        const std::string_view wideBytes(reinterpret_cast<const char*>(wide.data()), 32);
        if (seen.find(wideBytes) != std::string_view::npos || seen.find(std::string_view(utf8).substr(0, 24)) !=
                                                                      std::string_view::npos)
            ++found;
    }
};

// The text of every record passes through growing buffers while a key is
// saved; a secret value must not be left behind in one of them unwiped.
TEST_F(ZIniSaveTest, NoUnwipedCopyOfASecretIsFreedWhileSaving)
{
    // Values of the secret's alphabet, each long enough, together, that the
    // save's text buffer grows while it holds them.
    SecretWatch::wide.clear();
    // Gives 3000 bytes as wide text and 4500 as UTF-8, so the ten values below come to about 45000
    // bytes of UTF-8 in one save.
    for (int i = 0; i < 1500; ++i)
        SecretWatch::wide += static_cast<wchar_t>(0x4E00 + i % 97);
    ZEncodeUTF8(SecretWatch::wide.c_str(), SecretWatch::wide.size(), SecretWatch::utf8);
    SecretWatch::found = 0;
    {
        auto writer = Key();
        for (int i = 0; i < 10; ++i)
            ASSERT_TRUE(writer->SetString((L"Secret" + std::to_wstring(i)).c_str(), SecretWatch::wide.c_str()));
        // Installed after the values are set and removed straight after Save(), so only blocks
        // freed during the save count. The previous observer is put back before the assertion,
        // which may leave the test.
        const ZFreeObserver previous = ZSetFreeObserver(SecretWatch::Observe);
        const bool saved = writer->Save();
        ZSetFreeObserver(previous);
        ASSERT_TRUE(saved);
    }
    EXPECT_EQ(SecretWatch::found.load(), 0);
    // Shows that the secret really went through the save. Without this, a save that wrote nothing
    // would also give a count of zero.
    EXPECT_NE(ZReadFileBytes(ini).find(SecretWatch::utf8), std::string::npos);
}

// Builds by hand what an interrupted save can leave: an ".ini" cut off inside a record, a complete
// ".new" and a half-written ".tmp". The reader must take the ".new" contents, and the next writer
// must finish the job.
TEST_F(ZIniSaveTest, CompanionOfAnInterruptedSaveIsReadAndCompleted)
{
    const std::string complete = kMark + "D:\"Port\"=00000002\r\nS:\"Host\"=new\r\nstray\r\n";
    ASSERT_TRUE(ZWriteFileBytes(ini, kMark + "D:\"Port\"=0000"));
    ASSERT_TRUE(ZWriteFileBytes(ini + L".new", complete));
    ASSERT_TRUE(ZWriteFileBytes(ini + L".tmp", kMark + "S:\"Host\"=half"));
    unsigned long port = 0;
    ZUnicodeString host;
    {
        // The port must be 2 from the companion, not the cut-off record of the ".ini". A read-only
        // key changes no files, so the companion is still there afterwards.
        auto reader = Key(true);
        EXPECT_TRUE(reader->GetDword(L"Port", &port));
        EXPECT_EQ(port, 2u);
    }
    EXPECT_TRUE(ZPathExists(ini + L".new"));
    {
        // The host must be "new" from the companion, not "half" from the temporary file. The
        // changed port makes the destructor write the file.
        auto writer = Key();
        EXPECT_TRUE(writer->GetString(L"Host", host));
        writer->SetDword(L"Port", 3);
    }
    // Only the port's record differs from the companion: order, host and stray line are carried
    // over.
    EXPECT_EQ(ZReadFileBytes(ini), kMark + "D:\"Port\"=00000003\r\nS:\"Host\"=new\r\nstray\r\n");
    EXPECT_FALSE(ZPathExists(ini + L".new"));
    // A companion without its ".ini" (removed by hand) is not read.
    ASSERT_TRUE(DeleteFileW(ini.c_str()));
    ASSERT_TRUE(ZWriteFileBytes(ini + L".new", complete));
    EXPECT_FALSE(Key(true)->GetDword(L"Port", &port));
}

TEST_F(ZIniSaveTest, KilledWriterLeavesOldOrNewContentsWhole)
{
    // At about 130 bytes a value this is some 39000 bytes, which makes a save longer and a kill in
    // the middle of one more likely.
    constexpr int kKilledValues = 300;
    // The fixed seed gives the same series of delays on every run, though where in a save the kill
    // lands still varies.
    std::mt19937 random(1222);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        // A new name each round, so the marker of an earlier child cannot end the wait below too
        // soon.
        const std::wstring marker = folder / (L"started" + std::to_wstring(round));
        ZIniChildProcess child({L"write-until-killed", base, std::to_wstring(kKilledValues), marker});
        ASSERT_TRUE(child.Started());
        for (int wait = 0; wait < 3000 && !ZPathExists(marker); ++wait)
            ASSERT_TRUE(child.StillRunning(10)) << "the writer ended early";
        ASSERT_TRUE(ZPathExists(marker));
        // Waits 0 to 59 ms, so that the kills fall at different points of the writer's work.
        Sleep(random() % 60);
        child.Kill();
        // The files are not reset between rounds, so the next child starts from whatever the
        // killed one left.
        const std::wstring seen = Seen(kKilledValues);
        EXPECT_TRUE(seen == L"even" || seen == L"odd") << std::string(seen.begin(), seen.end());
    }
}

// Fails the first `failures` calls with `error`, then calls the original.
struct ZFlakyCall {
    int failures = 0;
    DWORD error = 0;
    void* original = nullptr;

    // With failures at 3, three calls return true and leave 2, 1 and 0 behind; the fourth returns
    // false and goes to the original. The last error is set because the caller reads it after a
    // FALSE result.
    bool Fails()
    {
        if (failures <= 0)
            return false;
        --failures;
        SetLastError(error);
        return true;
    }
};

// Globals, because a function standing in for an API call must have that call's exact signature
// and cannot be passed any state.
ZFlakyCall flakyMove;
ZFlakyCall flakyDelete;

// The original must be filled in before the first call, since every call that is not failed goes
// through it.
BOOL WINAPI FlakyMoveFileEx(LPCWSTR source, LPCWSTR target, DWORD flags)
{
    if (flakyMove.Fails())
        return FALSE;
    return reinterpret_cast<decltype(&MoveFileExW)>(flakyMove.original)(source, target, flags);
}

BOOL WINAPI FlakyDeleteFile(LPCWSTR path)
{
    if (flakyDelete.Fails())
        return FALSE;
    return reinterpret_cast<decltype(&DeleteFileW)>(flakyDelete.original)(path);
}

// Opens path with no sharing at all, as a scanner may, and closes it again
// after `hold` ms.
class ZExclusiveHolder {
public:
    // The file is opened here and not on the thread, so it is already held when the constructor
    // returns. If the open fails, Holding() is false and the thread still sleeps out its time.
    ZExclusiveHolder(const std::wstring& path, DWORD hold)
    {
        ZKernelHandle file(CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                       nullptr));
        holding = file.valid();
        // The handle moves into the thread, so holding has to be read before this. The lambda is
        // mutable because reset() changes the captured handle.
        thread = std::thread([held = std::move(file), hold]() mutable {
            Sleep(hold);
            held.reset();
        });
    }
    // Blocks until the hold time is over, so the file is free again once the holder is gone.
    // Destroying a thread that was not joined would end the process.
    ~ZExclusiveHolder() { thread.join(); }
    bool Holding() const { return holding; }

private:
    bool holding = false;
    std::thread thread;
};

// A scanner or indexer holding a file for a moment must not make a save
// fail: each step that meets a sharing, access or lock violation is tried
// again for about a second.
TEST_F(ZIniSaveTest, MomentaryViolationsDuringASaveAreRetried)
{
    const std::string newBytes = BytesOf(L"new");
    HMODULE library = GetModuleHandleW(L"zutils.dll");
    const auto saveOnce = [&](const char* label, const std::function<void()>& arm) {
        SCOPED_TRACE(label);
        ASSERT_TRUE(ZWriteFileBytes(ini, BytesOf(L"old")));
        auto writer = Key();
        SetIniValueSet(*writer, kValues, L"new");
        // Armed last: BytesOf above saves a key of its own and would use up the failures meant for
        // the save under test.
        arm();
        EXPECT_TRUE(writer->Save()) << writer->GetError()->GetCode();
        // A step beyond the save's last write leaves the fault pending, and it would then hit the
        // save made by the writer's destructor.
        ZSetFileWriteFault(0, 0);
        // Compared inside EXPECT_TRUE so that a mismatch does not print two files of about 8 KB.
        EXPECT_TRUE(ZReadFileBytes(ini) == newBytes) << "the file does not hold the new contents";
        EXPECT_FALSE(ZPathExists(ini + L".new"));
        EXPECT_FALSE(ZPathExists(ini + L".tmp"));
    };
    // Three errors at four steps each make twelve saves, and each must succeed in spite of its one
    // failed write.
    for (DWORD error : {ERROR_SHARING_VIOLATION, ERROR_ACCESS_DENIED, ERROR_LOCK_VIOLATION}) {
        for (unsigned step = 0; step < 4; ++step) {
            const std::string label = "write " + std::to_string(step) + " fails with " + std::to_string(error);
            saveOnce(label.c_str(), [&] { ZSetFileWriteFault(step, error); });
        }
    }
    {
        ZImportPatch move(library, "MoveFileExW", reinterpret_cast<void*>(&FlakyMoveFileEx));
        ZImportPatch remove(library, "DeleteFileW", reinterpret_cast<void*>(&FlakyDeleteFile));
        ASSERT_TRUE(move.Valid() && remove.Valid());
        // Both originals must be known before the first save, as calls that are not failed are
        // passed on to them.
        flakyMove.original = move.Original();
        flakyDelete.original = remove.Original();
        // The whole struct is assigned, so the original has to be carried over; left out, it would
        // become null and the fourth call would jump to it.
        saveOnce("rename", [] { flakyMove = {3, ERROR_SHARING_VIOLATION, flakyMove.original}; });
        saveOnce("rename replacing", [] { flakyMove = {2, ERROR_ACCESS_DENIED, flakyMove.original}; });
        saveOnce("companion removal", [] { flakyDelete = {3, ERROR_SHARING_VIOLATION, flakyDelete.original}; });
        flakyMove.failures = 0;
        flakyDelete.failures = 0;
    }
    std::unique_ptr<ZExclusiveHolder> holder;
    saveOnce("file held open without sharing", [&] {
        // 300 ms is well inside the second or so of retrying, so the save must outlast the holder.
        // The pointer lives outside the lambda, or the holder would be joined before Save()
        // starts.
        holder = std::make_unique<ZExclusiveHolder>(ini, 300);
        ASSERT_TRUE(holder->Holding());
    });
    holder.reset();
}

TEST_F(ZIniSaveTest, LastingViolationFailsTheSaveAndKeepsTheChange)
{
    ASSERT_TRUE(ZWriteFileBytes(ini, BytesOf(L"old")));
    const std::string oldBytes = ZReadFileBytes(ini);
    auto writer = Key();
    SetIniValueSet(*writer, kValues, L"new");
    {
        // 2500 ms is longer than the retries last, so the save must give up. The end of the block
        // joins the holder, which frees the file for the reads and the save that follow.
        ZExclusiveHolder holder(ini, 2500);
        ASSERT_TRUE(holder.Holding());
        EXPECT_FALSE(writer->Save());
        EXPECT_EQ(writer->GetError()->GetCode(), static_cast<unsigned>(ERROR_SHARING_VIOLATION));
    }
    EXPECT_TRUE(ZReadFileBytes(ini) == oldBytes) << "the file changed";
    // Nothing was lost: the next save writes the change.
    EXPECT_TRUE(writer->Save());
    EXPECT_EQ(Seen(), L"new");
}

struct ZFileCall {
    char kind;  // L lock, U unlock, R read
    HANDLE file;
    // Taken from the OVERLAPPED argument, so it is 0 for a read that uses the file pointer.
    std::uint64_t offset;
    // For a read, the size asked for, not the number of bytes delivered.
    std::uint64_t length;
    bool exclusive;
};

// In order of the calls, so comparing two indexes tells which call came first. The recorders add
// to it without a lock.
std::vector<ZFileCall> calls;
decltype(&LockFileEx) realLock = nullptr;
decltype(&UnlockFileEx) realUnlock = nullptr;
decltype(&ReadFile) realRead = nullptr;

// Joins the two halves: OffsetHigh 1 with Offset 0 gives 4294967296. A null pointer counts as
// offset 0.
std::uint64_t OffsetOf(const OVERLAPPED* overlapped)
{
    return overlapped ? (static_cast<std::uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset : 0;
}

// Records the call before passing it on, so it is listed even if it blocks or fails.
BOOL WINAPI RecordingLock(HANDLE file, DWORD flags, DWORD reserved, DWORD low, DWORD high, LPOVERLAPPED overlapped)
{
    calls.push_back({'L', file, OffsetOf(overlapped), (static_cast<std::uint64_t>(high) << 32) | low,
                     (flags & LOCKFILE_EXCLUSIVE_LOCK) != 0});
    return realLock(file, flags, reserved, low, high, overlapped);
}

BOOL WINAPI RecordingUnlock(HANDLE file, DWORD reserved, DWORD low, DWORD high, LPOVERLAPPED overlapped)
{
    calls.push_back({'U', file, OffsetOf(overlapped), (static_cast<std::uint64_t>(high) << 32) | low, false});
    return realUnlock(file, reserved, low, high, overlapped);
}

BOOL WINAPI RecordingRead(HANDLE file, LPVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped)
{
    calls.push_back({'R', file, OffsetOf(overlapped), size, false});
    return realRead(file, buffer, size, done, overlapped);
}

TEST_F(ZIniSaveTest, ReaderLocksBeforeReadingAnyContent)
{
    ASSERT_TRUE(ZWriteFileBytes(ini, BytesOf(L"old")));
    HMODULE library = GetModuleHandleW(L"zutils.dll");
    std::wstring token;
    {
        ZImportPatch lock(library, "LockFileEx", reinterpret_cast<void*>(&RecordingLock));
        ZImportPatch unlock(library, "UnlockFileEx", reinterpret_cast<void*>(&RecordingUnlock));
        ZImportPatch read(library, "ReadFile", reinterpret_cast<void*>(&RecordingRead));
        ASSERT_TRUE(lock.Valid() && unlock.Valid() && read.Valid());
        // The recorders forward through these pointers, which start as null, so they are set
        // before the key below makes its first call.
        realLock = reinterpret_cast<decltype(&LockFileEx)>(lock.Original());
        realUnlock = reinterpret_cast<decltype(&UnlockFileEx)>(unlock.Original());
        realRead = reinterpret_cast<decltype(&ReadFile)>(read.Original());
        calls.clear();
        EXPECT_EQ(ReadIniValueSet(*Key(true), kValues, token), ZIniValueSet::Whole);
    }
    // The size of the list stands for "not found", being one past the last valid index.
    size_t locked = calls.size();
    size_t released = calls.size();
    for (size_t i = 0; i < calls.size(); ++i) {
        const ZFileCall& call = calls[i];
        // Only the lock on the first 4 bytes matters here; it is the same range that the next test
        // locks by hand.
        if (call.offset != 0 || call.length != 4)
            continue;
        if (call.kind == 'L' && locked == calls.size()) {
            // A shared lock lets several readers in together while still keeping out a writer that
            // locks exclusively.
            EXPECT_FALSE(call.exclusive);
            locked = i;
        }
        // Takes the first unlock after the lock. If there is none, released stays at the size of
        // the list and every read counts as before it.
        if (call.kind == 'U' && locked != calls.size() && released == calls.size())
            released = i;
    }
    ASSERT_LT(locked, calls.size());
    size_t reads = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].kind != 'R')
            continue;
        ++reads;
        EXPECT_GT(i, locked) << "read at offset " << calls[i].offset << " before the lock";
        EXPECT_LT(i, released) << "read at offset " << calls[i].offset << " after the lock";
    }
    // The set is larger than 4096 bytes, so a single read would mean that its contents were not
    // all read under the lock.
    EXPECT_GE(reads, 2u);
}

TEST_F(ZIniSaveTest, ReaderInAnotherProcessWaitsForTheWriterAndSeesNoSplice)
{
    const std::string oldBytes = BytesOf(L"old");
    const std::string newBytes = BytesOf(L"new");
    // More than two 4096-byte reads, so a reader that did not wait could mix old and new contents.
    ASSERT_GT(oldBytes.size(), 8192u);
    ASSERT_TRUE(ZWriteFileBytes(ini, oldBytes));
    // Shares everything, so the child can open the file and is held up by the lock alone.
    ZKernelHandle file(CreateFileW(ini.c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file.valid());
    // All zero, so the lock starts at offset 0. The unlock must name the same range.
    OVERLAPPED at{};
    ASSERT_TRUE(LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 4, 0, &at));
    ZIniChildProcess reader({L"load-once", base, std::to_wstring(kValues)});
    ASSERT_TRUE(reader.Started());
    // The reader cannot finish while the lock is held.
    EXPECT_TRUE(reader.StillRunning(1500));
    // Rewritten in place, as a writer of the store does.
    SetFilePointer(file.get(), 0, nullptr, FILE_BEGIN);
    // From here until the write is done the file is empty or incomplete, and only the lock keeps
    // the reader from seeing that.
    ASSERT_TRUE(SetEndOfFile(file.get()));
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(file.get(), newBytes.data(), static_cast<DWORD>(newBytes.size()), &done, nullptr));
    ASSERT_TRUE(UnlockFileEx(file.get(), 0, 4, 0, &at));
    file.reset();
    EXPECT_EQ(reader.Wait(kChildTimeoutMs), 10) << "10 new, 11 old, 2 torn, 3 missing";
}

TEST_F(ZIniSaveTest, TwoProcessesReadWhatTheOtherWrote)
{
    {
        auto key = Key();
        key->SetString(L"Question", L"ping");
    }
    ZIniChildProcess child({L"answer", base, L"ping"});
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(child.Wait(kChildTimeoutMs), 0) << "1 question not found, 2 save failed";
    auto key = Key(true);
    ZUnicodeString text;
    EXPECT_TRUE(key->GetString(L"Answer", text));
    EXPECT_EQ(std::wstring(text, text.GetLength()), L"ping answered");
    // The child's save must have added its answer without dropping the question it read.
    EXPECT_TRUE(key->GetString(L"Question", text));
}

TEST_F(ZIniSaveTest, ConcurrentSaversNeverLeaveATornOrEmptyFile)
{
    constexpr int kWriters = 8;
    constexpr int kSaves = 15;
    std::vector<std::unique_ptr<ZIniChildProcess>> writers;
    for (int id = 0; id < kWriters; ++id) {
        writers.push_back(std::make_unique<ZIniChildProcess>(std::vector<std::wstring>{
            L"save-loop", base, L"w" + std::to_wstring(id), std::to_wstring(kSaves), std::to_wstring(kValues)}));
        // All writers are started before the first wait, so that their saves overlap.
        ASSERT_TRUE(writers.back()->Started());
    }
    for (int id = 0; id < kWriters; ++id)
        EXPECT_EQ(writers[id]->Wait(kChildTimeoutMs), 0) << "writer " << id << ": 3 torn set read, 4 save failed";
    // Tokens end in the number of the save, and 15 saves counted from 0 end at 14. "torn" and
    // "missing" end in "orn" and "ing", so they fail the check too.
    const std::wstring seen = Seen();
    // The last save of all is some writer's last save.
    EXPECT_EQ(seen.substr(seen.size() - 3), L"-14") << std::string(seen.begin(), seen.end());
    EXPECT_FALSE(ZPathExists(ini + L".new"));
    EXPECT_FALSE(ZPathExists(ini + L".tmp"));
}

} // namespace
