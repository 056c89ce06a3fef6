/*
 * Exercises ZFile against real files in a folder of its own: pointer-based and positioned access,
 * open outcomes, mapping, copying and deletion. Besides the return value, many tests check
 * GetLastError, since callers rely on it to learn why an operation failed. Failures that are hard
 * to provoke come from a global write fault that is armed just before the call under test, and
 * from a path limit object. Results are mostly confirmed by reading the file back through separate
 * helpers.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ZFileTestSupport.h"
#include "zutils/ZFile.h"
#include "zseam/ZFileWriteFault.h"
#include "zutils/ZString.h"

namespace {

class ZFileTest : public ::testing::Test {
protected:
    ZTestFolder folder;
    std::wstring name = folder / L"data.bin";

    // Empties an existing file, so repeated passes start afresh. A failing ASSERT leaves only this
    // helper, not the test that called it.
    void OpenNew(ZFile& file)
    {
        ASSERT_TRUE(file.Open(name.c_str(), GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS)) << GetLastError();
    }

    // Asks for size bytes and cuts the string to the number delivered, so a short read shows as a
    // shorter string.
    static std::string Read(ZFile& file, unsigned long size)
    {
        std::string bytes(size, '\0');
        unsigned long done = 0;
        EXPECT_TRUE(file.Read(bytes.data(), size, &done)) << GetLastError();
        bytes.resize(done);
        return bytes;
    }
};

TEST_F(ZFileTest, WritesReadsAndSeeksAtTheFilePointer)
{
    ZFile file;
    OpenNew(file);
    unsigned long done = 0;
    ASSERT_TRUE(file.Write("hello world", 11, &done));
    EXPECT_EQ(done, 11u);
    EXPECT_EQ(file.Tell(), 11u);
    EXPECT_EQ(file.GetSize(), 11u);

    // The pointer goes from 11 to 6, and reading "world" brings it back to 11. Five before the end
    // is 6 again, and six back from there is 0, where "hello" starts.
    ASSERT_TRUE(file.Seek(6, FILE_BEGIN));
    EXPECT_EQ(Read(file, 5), "world");
    ASSERT_TRUE(file.Seek(-5, FILE_END));
    EXPECT_EQ(file.Tell(), 6u);
    ASSERT_TRUE(file.Seek(-6, FILE_CURRENT));
    EXPECT_EQ(Read(file, 5), "hello");
    EXPECT_FALSE(file.Seek(-1, FILE_BEGIN));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
    EXPECT_EQ(file.GetPath(), name.c_str());
}

TEST_F(ZFileTest, PositionedIoIgnoresTheFilePointerAndReadsNothingPastTheEnd)
{
    ZFile file;
    OpenNew(file);
    // Writing 4 bytes at offset 100 of an empty file extends it to 104.
    ASSERT_TRUE(file.WriteAt("tail", 4, 100, nullptr));
    EXPECT_EQ(file.GetSize(), 104u);

    char bytes[8] = {};
    unsigned long done = 99;
    ASSERT_TRUE(file.ReadAt(bytes, 4, 100, &done));
    EXPECT_EQ(std::string(bytes, done), "tail");
    // Only bytes 102 and 103 exist, so two of the four requested arrive and the call still
    // succeeds.
    ASSERT_TRUE(file.ReadAt(bytes, 4, 102, &done));
    EXPECT_EQ(std::string(bytes, done), "il");
    // Preset to a wrong value, so the 0 below must have been stored by ReadAt. Reading wholly past
    // the end counts as success with no bytes.
    done = 99;
    EXPECT_TRUE(file.ReadAt(bytes, 4, 1u << 20, &done));
    EXPECT_EQ(done, 0u);
    // A position beyond 4 GiB goes in both halves of the offset.
    ASSERT_TRUE(file.WriteAt("x", 1, 0x100000002ull, nullptr));
    EXPECT_EQ(file.GetSize(), 0x100000003ull);
}

// The size drops to 0 instead of being cut at the pointer. The pointer then stands 4 bytes past
// the end, so a caller that wants to rewrite from the start has to seek first.
TEST_F(ZFileTest, TruncateEmptiesTheFileAndKeepsThePointer)
{
    ZFile file;
    OpenNew(file);
    ASSERT_TRUE(file.Write("0123456789", 10, nullptr));
    ASSERT_TRUE(file.Seek(4, FILE_BEGIN));
    ASSERT_TRUE(file.Truncate());
    EXPECT_EQ(file.GetSize(), 0u);
    EXPECT_EQ(file.Tell(), 4u);
}

TEST_F(ZFileTest, OpenReportsThePlatformOutcome)
{
    // The error is the last error after Open, and it matters on success too: ERROR_ALREADY_EXISTS
    // with a successful open tells that the file was there before, 0 that it was created.
    struct Case {
        const char* label;
        bool exists;
        DWORD disposition;
        bool opened;
        DWORD error;
    };
    const Case cases[] = {
        {"missing, open existing", false, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND},
        {"existing, create new", true, CREATE_NEW, false, ERROR_FILE_EXISTS},
        {"existing, open always", true, OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS},
        {"missing, open always", false, OPEN_ALWAYS, true, 0},
        {"existing, create always", true, CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // On a missing file this sets a last error of its own, which must not show through in the
        // row that expects 0.
        DeleteFileW(name.c_str());
        if (c.exists) {
            ASSERT_TRUE(ZWriteFileBytes(name, "x"));
        }
        ZFile file;
        EXPECT_EQ(file.Open(name.c_str(), GENERIC_READ, c.disposition), c.opened);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(file.IsOpen(), c.opened);
    }
}

TEST_F(ZFileTest, EightBitPathIsConvertedFromTheThreadCodePage)
{
    // U+00E9 is 0xE9 in the 8-bit code page of the test setup.
    if (GetACP() != 1252)
        GTEST_SKIP() << "needs code page 1252 to name the file";
    ZFile file;
    // Takes one narrow character for each wide one, which holds only while the folder path is
    // plain ASCII. The byte E9 has to be converted to U+00E9 for the wide lookup below to find the
    // file.
    ZString narrow((std::string(folder.Path().begin(), folder.Path().end()) + "\\caf\xE9.txt").c_str());
    ASSERT_TRUE(file.Open(narrow, GENERIC_WRITE, CREATE_NEW)) << GetLastError();
    EXPECT_TRUE(ZPathExists(folder / L"caf\u00E9.txt"));
}

TEST_F(ZFileTest, MapForReadMapsTheWholeFile)
{
    // More than 64 KiB, so the comparison runs over many pages of the view and not just the first.
    const std::string content(70000, 'm');
    ASSERT_TRUE(ZWriteFileBytes(name, content));
    ZFile file;
    ASSERT_TRUE(file.MapForRead(name.c_str())) << GetLastError();
    ASSERT_NE(file.GetView(), nullptr);
    EXPECT_EQ(std::memcmp(file.GetView(), content.data(), content.size()), 0);
    file.Close();
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.GetView(), nullptr);
}

// The platform cannot map a file of length zero. Callers must therefore read success with a null
// view as an empty file, not as an error.
TEST_F(ZFileTest, MapForReadOfAnEmptyFileSucceedsWithoutAView)
{
    ASSERT_TRUE(ZWriteFileBytes(name, ""));
    ZFile file;
    ASSERT_TRUE(file.MapForRead(name.c_str())) << GetLastError();
    EXPECT_EQ(file.GetView(), nullptr);
    EXPECT_TRUE(file.IsOpen());
}

TEST_F(ZFileTest, MapForReadOfAMissingFileFailsClosed)
{
    ZFile file;
    EXPECT_FALSE(file.MapForRead((folder / L"missing").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(file.IsOpen());
}

TEST_F(ZFileTest, CopyToTakesEverythingFromTheViewOrTheFilePointer)
{
    std::string content;
    for (int i = 0; i < 3000; ++i)
        content += static_cast<char>('a' + i % 26);
    content += content; // more than one 4096-byte block
    ASSERT_TRUE(ZWriteFileBytes(name, content));
    // The first pass copies from the mapped view, the second through reads from the file pointer,
    // which is at 0 after opening. The 6000 bytes take the second pass beyond one block.
    for (bool mapped : {true, false}) {
        SCOPED_TRACE(mapped ? "mapped" : "read");
        ZFile source;
        if (mapped) {
            ASSERT_TRUE(source.MapForRead(name.c_str()));
        } else {
            ASSERT_TRUE(source.Open(name.c_str(), GENERIC_READ, OPEN_EXISTING));
        }
        ZFile target;
        const std::wstring copy = folder / (mapped ? L"mapped.bin" : L"read.bin");
        ASSERT_TRUE(target.Open(copy.c_str(), GENERIC_WRITE, CREATE_NEW));
        ASSERT_TRUE(source.CopyTo(target)) << GetLastError();
        // Closed before the read-back, so that it does not depend on the share mode of the target.
        target.Close();
        EXPECT_EQ(ZReadFileBytes(copy), content);
    }
}

TEST_F(ZFileTest, CopyToFileWithoutOverwriteLeavesAnExistingFileUntouched)
{
    ASSERT_TRUE(ZWriteFileBytes(name, "new content"));
    const std::wstring existing = folder / L"existing.bin";
    ASSERT_TRUE(ZWriteFileBytes(existing, "old content"));
    ZFile source;
    ASSERT_TRUE(source.Open(name.c_str(), GENERIC_READ, OPEN_EXISTING));

    EXPECT_FALSE(source.CopyToFile(existing.c_str(), false));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_EQ(ZReadFileBytes(existing), "old content");

    // The same call with overwriting allowed replaces the content, so the flag alone caused the
    // refusal.
    EXPECT_TRUE(source.CopyToFile(existing.c_str(), true)) << GetLastError();
    EXPECT_EQ(ZReadFileBytes(existing), "new content");
}

TEST_F(ZFileTest, CopyToFileThatFailsPartWayLeavesNoCopy)
{
    ASSERT_TRUE(ZWriteFileBytes(name, std::string(10000, 'c')));
    ZFile source;
    ASSERT_TRUE(source.Open(name.c_str(), GENERIC_READ, OPEN_EXISTING));
    const std::wstring copy = folder / L"copy.bin";
    // The index counts from 0: the first write of the copy succeeds and the second fails, leaving
    // a partial file to be removed. The error must survive that removal. The source was written
    // before arming, so its write cannot use up the fault.
    ZSetFileWriteFault(1, ERROR_DISK_FULL);
    EXPECT_FALSE(source.CopyToFile(copy.c_str(), false));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_FALSE(ZPathExists(copy));
}

// Lets a caller clean up after a failure and still report the original error, although closing and
// deleting can change the last error themselves.
TEST_F(ZFileTest, CloseAndDeleteKeepsTheCallersError)
{
    ZFile file;
    OpenNew(file);
    SetLastError(ERROR_DISK_FULL);
    file.CloseAndDelete(name.c_str());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_FALSE(file.IsOpen());
    EXPECT_FALSE(ZPathExists(name));
}

// The seam lets a chosen write fail: each kind of write counts, the fault
// fires once, and the file holds exactly what went before it.
TEST_F(ZFileTest, WriteFaultFailsTheChosenWriteOnly)
{
    // With pass 1, for example, "a" lands at 0, "b" fails and "c" lands at 2, so the file holds a,
    // zero, c and the visible text is "ac".
    for (unsigned pass = 0; pass < 4; ++pass) {
        SCOPED_TRACE(pass);
        ZFile file;
        OpenNew(file);
        ZSetFileWriteFault(pass, ERROR_DISK_FULL);
        // Braced initializers are evaluated from left to right, so the index in this array is also
        // the number of the write.
        const bool results[] = {
            file.Write("a", 1, nullptr),
            file.WriteAt("b", 1, 1, nullptr),
            file.Flush(),
            file.WriteAt("c", 1, 2, nullptr),
        };
        EXPECT_FALSE(ZFileWriteFaultPending());
        std::string expected;
        for (unsigned step = 0; step < 4; ++step) {
            EXPECT_EQ(results[step], step != pass) << step;
            // Step 2 is the flush, which adds no byte; the "x" only fills its place in the string.
            if (step != 2 && step != pass)
                expected += "abxc"[step];
        }
        file.Close();
        // The failed write left a hole that reads as a zero.
        std::string bytes = ZReadFileBytes(name);
        std::string visible;
        for (char ch : bytes)
            if (ch != 0)
                visible += ch;
        EXPECT_EQ(visible, expected);
    }
}

// An error code of 0 removes the armed fault, and the next write goes through.
TEST_F(ZFileTest, WriteFaultCanBeDisarmed)
{
    ZSetFileWriteFault(0, ERROR_DISK_FULL);
    EXPECT_TRUE(ZFileWriteFaultPending());
    ZSetFileWriteFault(0, 0);
    EXPECT_FALSE(ZFileWriteFaultPending());
    ZFile file;
    OpenNew(file);
    EXPECT_TRUE(file.Write("a", 1, nullptr));
}

TEST_F(ZFileTest, OpenRetriesATooLongPathInItsExtendedForm)
{
    ZLongPathLimit limit;
    ASSERT_TRUE(limit.Ok());
    std::wstring deep = folder.Path();
    // Each round adds 61 characters. A folder path of 40 grows to 101, 162, 223 and 284, where it
    // passes MAX_PATH (260) and the loop ends.
    while (deep.size() <= MAX_PATH)
        deep += L"\\" + std::wstring(60, L'd');
    // Build the folders with the platform directly, outside the limit.
    for (size_t at = folder.Path().size() + 1; at <= deep.size(); ++at) {
        // CreateDirectoryW makes one level at a time, so each prefix ending at a separator is
        // created from the top down. The prefix with the question mark lifts the platform's own
        // length limit.
        if (at == deep.size() || deep[at] == L'\\')
            CreateDirectoryW((L"\\\\?\\" + deep.substr(0, at)).c_str(), nullptr);
    }
    const std::wstring longName = deep + L"\\file.bin";
    ZFile file;
    ASSERT_TRUE(file.Open(longName.c_str(), GENERIC_READ | GENERIC_WRITE, CREATE_NEW)) << GetLastError();
    // At least one refusal proves that the plain path was tried first. The path reported
    // afterwards is the one the caller gave, without the extended prefix.
    EXPECT_GE(ZLongPathLimit::Refused(), 1u);
    EXPECT_EQ(file.GetPath(), longName.c_str());
    EXPECT_TRUE(file.Write("x", 1, nullptr));
}

}
