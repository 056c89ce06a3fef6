/*
 * Runs the path, folder and file functions of zutils against the real file system and checks both
 * their results and the error codes they leave behind. Tests that touch the disk build their own
 * small tree in the fixture's ZTestFolder, call the function under test, then look at what is
 * left. Cases that differ only in their data sit in tables and run through parameterized tests.
 * ZDirectoryLink supplies a link for the deletion test or the reason why there is none, and the
 * last test repeats the main operations on a path beyond MAX_PATH.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "ZFileTestSupport.h"
#include "zutils/ZDirectoryListing.h"
#include "zutils/ZFile.h"
#include "zutils/ZFileInformation.h"
#include "zutils/ZFolderOperations.h"
#include "zutils/ZKernelHandle.h"
#include "zutils/ZTextFile.h"

namespace {

// GoogleTest builds a new fixture object for each test, so no test sees the folder member of
// another. Locals of a test body are destroyed before the fixture, so open files and links are
// gone before the folder's destructor runs.
class ZFolderOperationsTest : public ::testing::Test {
protected:
    ZTestFolder folder;
};

// One row of the table below. The name becomes part of the test's name, so it must be unique and
// made of letters, digits or underscores.
struct ZParentCase {
    const char* name;
    const wchar_t* path;
    const wchar_t* parent;
};

class ZParentPathTest : public ::testing::TestWithParam<ZParentCase> {};

TEST_P(ZParentPathTest, Parent)
{
    EXPECT_EQ(ParentPath(GetParam().path), GetParam().parent);
}

// The rows fix three rules. Trailing separators of both kinds are dropped first: "C:\a\b\/"
// becomes "C:\a\b" and its parent is "C:\a". A path with no separator left has an empty parent,
// which is why "C:\" gives "" while "C:\a" gives "C:" without a backslash. A name directly below a
// leading backslash keeps that backslash, so "\x" gives "\", but the lone "\" has no parent.
const ZParentCase kParents[] = {
    {"Nested", L"C:\\a\\b", L"C:\\a"},
    {"BelowTheRoot", L"C:\\a", L"C:"},
    {"DriveRoot", L"C:\\", L""},
    {"BareDrive", L"C:", L""},
    {"RootedName", L"\\x", L"\\"},
    {"LoneBackslash", L"\\", L""},
    {"LoneSlash", L"/", L""},
    {"NoSeparator", L"name", L""},
    {"Empty", L"", L""},
    {"TrailingSeparator", L"a\\b\\", L"a"},
    {"TrailingSeparators", L"C:\\a\\b\\/", L"C:\\a"},
    {"ForwardSlashes", L"a/b/c", L"a/b"},
    {"Unc", L"\\\\server\\share", L"\\\\server"},
    {"Relative", L"a\\b", L"a"},
};

INSTANTIATE_TEST_SUITE_P(Paths, ZParentPathTest, ::testing::ValuesIn(kParents),
                         [](const ::testing::TestParamInfo<ZParentCase>& info) { return std::string(info.param.name); });

TEST_F(ZFolderOperationsTest, CreateDirectoryTreeCreatesEveryMissingLevel)
{
    const std::wstring deepest = folder / L"one\\two\\three";
    ASSERT_TRUE(CreateDirectoryTree(deepest.c_str(), nullptr)) << GetLastError();
    for (const wchar_t* level : {L"one", L"one\\two", L"one\\two\\three"}) {
        ZFileInformation info((folder / level).c_str());
        EXPECT_TRUE(info.Exists() && info.IsDirectory()) << level;
    }
    EXPECT_TRUE(CreateDirectoryTree(deepest.c_str(), nullptr)) << "an existing folder is success";
}

// Covers three ways to fail: the last level is a file, a level on the way is a file, and the path
// is empty. Only the first is tied to a particular error code.
TEST_F(ZFolderOperationsTest, CreateDirectoryTreeRefusesFilesInTheWay)
{
    const std::wstring file = folder / L"file.txt";
    ASSERT_TRUE(ZWriteFileBytes(file, "x"));
    EXPECT_FALSE(CreateDirectoryTree(file.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(CreateDirectoryTree((file + L"\\below").c_str(), nullptr));
    EXPECT_FALSE(CreateDirectoryTree(L"", nullptr));
}

// RemoveDirectoryW takes empty folders only, so the tree has files at three depths and one empty
// folder: each level must be emptied before it can go.
TEST_F(ZFolderOperationsTest, DeleteTreeRemovesEverythingInside)
{
    const std::wstring root = folder / L"tree";
    ASSERT_TRUE(CreateDirectoryTree((root + L"\\a\\b").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryTree((root + L"\\empty").c_str(), nullptr));
    for (const wchar_t* file : {L"\\top.ini", L"\\a\\mid.ini", L"\\a\\b\\low.ini"})
        ASSERT_TRUE(ZWriteFileBytes(root + file, "data"));
    EXPECT_TRUE(DeleteTree(root.c_str())) << GetLastError();
    EXPECT_FALSE(ZPathExists(root));
}

TEST_F(ZFolderOperationsTest, DeleteTreeOfAMissingFolderFailsAsRemoveDirectoryDoes)
{
    const std::wstring missing = folder / L"missing";
    EXPECT_FALSE(DeleteTree(missing.c_str()));
    // Saved at once, because the RemoveDirectoryW call below sets the last error again for the
    // comparison.
    const DWORD error = GetLastError();
    RemoveDirectoryW(missing.c_str());
    EXPECT_EQ(error, GetLastError());
    // Without this, two zero codes would count as a match.
    EXPECT_NE(error, 0u);
}

TEST_F(ZFolderOperationsTest, DeleteTreeStopsAtAnEntryItCannotRemove)
{
    const std::wstring root = folder / L"tree";
    ASSERT_TRUE(CreateDirectoryTree(root.c_str(), nullptr));
    // Held open across DeleteTree with the share mode ZFile has by default. The expected sharing
    // violation depends on that mode not allowing deletion.
    ZFile held;
    ASSERT_TRUE(held.Open((root + L"\\held.ini").c_str(), GENERIC_WRITE, CREATE_NEW));
    EXPECT_FALSE(DeleteTree(root.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(ZPathExists(root + L"\\held.ini"));
}

// A directory link made by the platform or, under Wine (whose
// CreateSymbolicLinkW creates nothing), a Unix symbolic link, which Wine
// presents as a directory reparse point.
class ZDirectoryLink {
public:
    // Tries the platform call first and believes it only if IsLink confirms the result. Otherwise
    // it starts ln and waits for the link to appear. An empty reason means the link is usable;
    // callers must check Unavailable() before relying on it.
    ZDirectoryLink(const std::wstring& linkPath, const std::wstring& target) : link(linkPath)
    {
        if (CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY | 0x2) && IsLink())
            return;
        if (!RunUnix(L"/bin/ln -s", target, link) || !Await(true)) {
            reason = "neither CreateSymbolicLinkW nor a Unix link produced a directory link here";
            return;
        }
        // Set before the last check, so that the destructor removes the link with rm even when it
        // turns out not to be usable.
        unixLink = true;
        if (!IsLink())
            reason = "the Unix link is not shown as a directory reparse point";
    }

    // Does nothing if the test has already deleted the link. Otherwise the link is removed by the
    // same means that made it, and for rm the destructor waits until the link is gone, since
    // RunUnix returns before the command has finished.
    ~ZDirectoryLink()
    {
        if (!ZPathExists(link))
            return;
        if (unixLink) {
            if (RunUnix(L"/bin/rm -f", link, L""))
                Await(false);
        } else {
            RemoveDirectoryW(link.c_str());
        }
    }

    const std::string& Unavailable() const { return reason; }

private:
    bool IsLink() const
    {
        DWORD attributes = GetFileAttributesW(link.c_str());
        const DWORD wanted = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
        // INVALID_FILE_ATTRIBUTES has all bits set and would pass the mask test, so it is ruled
        // out first. Both bits are needed: an ordinary folder has only the directory bit.
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & wanted) == wanted;
    }

    static std::wstring UnixName(const std::wstring& path)
    {
        using ToUnix = char*(CDECL*)(const wchar_t*);
        // The function is looked up at run time because only Wine's kernel32 exports it. On
        // Windows the lookup gives null, the name comes back empty and RunUnix fails, which ends
        // as a skipped test.
        auto toUnix = reinterpret_cast<ToUnix>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
        if (toUnix == nullptr)
            return std::wstring();
        char* unix = toUnix(path.c_str());
        if (unix == nullptr)
            return std::wstring();
        wchar_t wide[MAX_PATH * 4] = {};
        MultiByteToWideChar(CP_UTF8, 0, unix, -1, wide, MAX_PATH * 4);
        // Wine allocates the returned name on the process heap and leaves it to the caller to
        // free.
        HeapFree(GetProcessHeap(), 0, unix);
        return wide;
    }

    // Appends the Unix form of each non-empty path in quotes, so rm can pass an empty second path.
    // True means that the process was started, not that it has finished or succeeded; callers use
    // Await to see the effect.
    static bool RunUnix(const wchar_t* command, const std::wstring& first, const std::wstring& second)
    {
        std::wstring line = command;
        for (const std::wstring* path : {&first, &second}) {
            if (path->empty())
                continue;
            std::wstring unix = UnixName(*path);
            if (unix.empty())
                return false;
            line += L" \"" + unix + L"\"";
        }
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        // CreateProcessW may write to its command line, so it gets the string's own buffer instead
        // of a constant.
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
            return false;
        // Wine hands out no waitable handle for a Unix process.
        const ZKernelHandle thread(process.hThread);
        const ZKernelHandle started(process.hProcess);
        return true;
    }

    // Polls for a Unix command's effect.
    bool Await(bool linked) const
    {
        // 500 rounds of 10 ms give the command about five seconds before the wait counts as
        // failed.
        for (int i = 0; i < 500; ++i) {
            if (ZPathExists(link) == linked)
                return true;
            Sleep(10);
        }
        return false;
    }

    std::wstring link;
    bool unixLink = false;
    std::string reason;
};

TEST_F(ZFolderOperationsTest, DeleteTreeRemovesALinkWithoutEnteringIt)
{
    // The target lies beside the tree, not in it, so keep.ini can only be lost if the deletion
    // follows the link.
    const std::wstring outside = folder / L"outside";
    ASSERT_TRUE(CreateDirectoryTree(outside.c_str(), nullptr));
    ASSERT_TRUE(ZWriteFileBytes(outside + L"\\keep.ini", "precious"));
    const std::wstring root = folder / L"tree";
    ASSERT_TRUE(CreateDirectoryTree(root.c_str(), nullptr));
    ZDirectoryLink link(root + L"\\link", outside);
    if (!link.Unavailable().empty())
        GTEST_SKIP() << link.Unavailable();

    bool deleted = DeleteTree(root.c_str());
    EXPECT_EQ(ZReadFileBytes(outside + L"\\keep.ini"), "precious") << "the walk went through the link";
    if (ZPathExists(root + L"\\link")) {
        // Wine cannot remove a Unix link through RemoveDirectoryW; the walk
        // must then fail rather than claim the tree is gone.
        EXPECT_FALSE(deleted);
    } else {
        EXPECT_TRUE(deleted) << GetLastError();
        EXPECT_FALSE(ZPathExists(root));
    }
}

// source and target say which files exist before the call, targetHeld whether the target is open
// during it, and moved whether the call should succeed.
struct ZMoveCase {
    const char* name;
    bool source;
    bool target;
    bool targetHeld;
    bool moved;
};

// Adds the parameter through WithParamInterface because the fixture already derives from Test;
// TestWithParam would bring in a second Test base.
class ZMoveFileReplacingTest : public ZFolderOperationsTest, public ::testing::WithParamInterface<ZMoveCase> {};

TEST_P(ZMoveFileReplacingTest, ReplacesInOneStep)
{
    const ZMoveCase& c = GetParam();
    const std::wstring source = folder / L"new.ini";
    const std::wstring target = folder / L"old.ini";
    if (c.source) {
        ASSERT_TRUE(ZWriteFileBytes(source, "source"));
    }
    if (c.target) {
        ASSERT_TRUE(ZWriteFileBytes(target, "target"));
    }
    ZFile held;
    // Sharing for reading only blocks the replacement of the target but still lets the test read
    // its bytes while the handle is open.
    held.SetShareMode(FILE_SHARE_READ);
    if (c.targetHeld) {
        ASSERT_TRUE(held.Open(target.c_str(), GENERIC_READ, OPEN_EXISTING));
    }

    EXPECT_EQ(MoveFileReplacing(source.c_str(), target.c_str()), c.moved);
    if (c.moved) {
        EXPECT_EQ(ZReadFileBytes(target), "source");
        EXPECT_FALSE(ZPathExists(source));
        return;
    }
    EXPECT_NE(GetLastError(), 0u);
    EXPECT_EQ(ZReadFileBytes(target), "target") << "a failed move must keep the target";
    EXPECT_EQ(ZPathExists(source), c.source);
    if (!c.source) {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    }
}

// A row with targetHeld needs target as well, since the file is opened with OPEN_EXISTING. A row
// that is expected to fail also needs target, because the failure branch compares the target's old
// contents.
const ZMoveCase kMoves[] = {
    {"OntoAnExistingTarget", true, true, false, true},
    {"OntoAMissingTarget", true, false, false, true},
    {"MissingSourceKeepsTheTarget", false, true, false, false},
    {"HeldTargetKeepsBoth", true, true, true, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, ZMoveFileReplacingTest, ::testing::ValuesIn(kMoves),
                         [](const ::testing::TestParamInfo<ZMoveCase>& info) { return std::string(info.param.name); });

// The order matters: the folder is refused while f.ini is in it, the second removal of f.ini finds
// nothing, and only then can the folder go.
TEST_F(ZFolderOperationsTest, RemoveFileAndFolderReportThePlatformError)
{
    const std::wstring sub = folder / L"sub";
    ASSERT_TRUE(CreateDirectoryTree(sub.c_str(), nullptr));
    ASSERT_TRUE(ZWriteFileBytes(sub + L"\\f.ini", "x"));
    EXPECT_FALSE(RemoveFolder(sub.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
    EXPECT_TRUE(RemoveFile((sub + L"\\f.ini").c_str()));
    EXPECT_FALSE(RemoveFile((sub + L"\\f.ini").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(RemoveFolder(sub.c_str()));
    EXPECT_FALSE(ZPathExists(sub));
}

TEST_F(ZFolderOperationsTest, DirectoryListingGivesEveryEntryOnce)
{
    ASSERT_TRUE(CreateDirectoryTree((folder / L"Hosts").c_str(), nullptr));
    ASSERT_TRUE(ZWriteFileBytes(folder / L"hosts.ini", "x"));
    ASSERT_TRUE(ZWriteFileBytes(folder / L"a.ini", "x"));
    ZDirectoryListing listing;
    ASSERT_EQ(listing.Begin(folder.Path().c_str()), 0u);
    std::set<std::wstring> files;
    std::set<std::wstring> folders;
    ZUnicodeString name;
    // IsDirectory speaks of the entry that Next has just returned, so it is asked before the next
    // step. The "." and ".." entries are delivered too and count as folders.
    while (listing.Next(name))
        (listing.IsDirectory() ? folders : files).insert(static_cast<const wchar_t*>(name));
    EXPECT_EQ(folders, (std::set<std::wstring>{L".", L"..", L"Hosts"}));
    EXPECT_EQ(files, (std::set<std::wstring>{L"a.ini", L"hosts.ini"}));
    EXPECT_FALSE(listing.Next(name));

    // Begin returns the error code itself, with 0 for success. The same object is used again here,
    // and after a failed Begin there must be nothing left to list.
    EXPECT_EQ(listing.Begin((folder / L"missing").c_str()), static_cast<unsigned>(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(listing.Next(name));
}

TEST_F(ZFolderOperationsTest, FileInformationDescribesFilesAndFolders)
{
    const std::wstring file = folder / L"f.ini";
    const std::wstring locked = folder / L"ro.ini";
    ASSERT_TRUE(ZWriteFileBytes(file, "12345"));
    ASSERT_TRUE(ZWriteFileBytes(locked, ""));
    ASSERT_TRUE(SetFileAttributesW(locked.c_str(), FILE_ATTRIBUTE_READONLY));
    struct Case {
        std::wstring path;
        bool exists;
        bool directory;
        bool writable;
    };
    const Case cases[] = {
        {file, true, false, true},
        {locked, true, false, false},
        {folder.Path(), true, true, true},
        {folder / L"missing.ini", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
        ZFileInformation info(c.path.c_str());
        ASSERT_EQ(info.Exists(), c.exists);
        if (!c.exists)
            continue;
        EXPECT_EQ(info.IsDirectory(), c.directory);
        EXPECT_EQ(info.IsWritable(), c.writable);
    }
    EXPECT_EQ(ZFileInformation(file.c_str()).GetSize(), 5u);
    // Windows refuses to delete a read-only file, so the attribute is cleared before the folder is
    // cleaned up.
    SetFileAttributesW(locked.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Paths beyond MAX_PATH, with the limit Windows enforces put back in place:
// every operation gets there through its extended-length retry.
TEST_F(ZFolderOperationsTest, DeepTreeIsCreatedWrittenListedAndDeleted)
{
    ZLongPathLimit limit;
    ASSERT_TRUE(limit.Ok());
    const std::wstring top = folder / std::wstring(60, L't');
    std::wstring deep = top;
    // Each turn adds 61 characters, a separator and 60 letters, until the path exceeds 300. It
    // therefore ends at 301 to 361 characters unless the test folder's own path is longer, while
    // each added name stays far below the 255 characters a single name may have.
    while (deep.size() <= MAX_PATH + 40)
        deep += L"\\" + std::wstring(60, L'd');

    ASSERT_TRUE(CreateDirectoryTree(deep.c_str(), nullptr)) << GetLastError();
    const std::wstring file = deep + L"\\values.ini";
    {
        ZTextFile text;
        text.SetEncoding(ZTextFile::Utf8);
        ASSERT_TRUE(text.Open(file.c_str(), GENERIC_READ | GENERIC_WRITE, CREATE_NEW)) << GetLastError();
        ASSERT_TRUE(text.WriteLine(ZUnicodeString(L"D:Port=22")));
    }
    // Three bytes of UTF-8 mark, nine characters of "D:Port=22" and two for CR LF make 14. The
    // block above has closed the file by now.
    EXPECT_EQ(ZFileInformation(file.c_str()).GetSize(), 3u + 11u);

    ZDirectoryListing listing;
    ASSERT_EQ(listing.Begin(deep.c_str()), 0u);
    std::set<std::wstring> names;
    ZUnicodeString name;
    while (listing.Next(name))
        names.insert(static_cast<const wchar_t*>(name));
    EXPECT_EQ(names.count(L"values.ini"), 1u);

    const std::wstring moved = deep + L"\\moved.ini";
    EXPECT_TRUE(MoveFileReplacing(file.c_str(), moved.c_str())) << GetLastError();
    EXPECT_TRUE(ZFileInformation(moved.c_str()).Exists());
    EXPECT_TRUE(DeleteTree(top.c_str())) << GetLastError();
    EXPECT_FALSE(ZFileInformation(top.c_str()).Exists());
    // Shows that the limit was really met. Without this check the test would also pass if no call
    // had ever been refused.
    EXPECT_GT(ZLongPathLimit::Refused(), 0u);
}

}
