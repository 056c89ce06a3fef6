/*
 * Checks which access list the library passes to the platform when it creates files and folders.
 * The imports of zutils.dll are redirected to recording functions, which decode the security
 * attributes, append them to the shared call list and forward to the real function. Tests compare
 * these records with a list built by MakeDescriptor or read from an existing file. The real
 * function pointers must be set before the library makes a call through a patched import, and the
 * list has to be emptied before the step of interest.
 */
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ZFileTestSupport.h"
#include "ZImportPatch.h"
#include "zutils/ZFile.h"
#include "zutils/ZFolderOperations.h"
#include "zutils/ZLocalMemory.h"
#include "zutils/ZSecurityDescriptor.h"

namespace {

// Wine accepts file descriptors but neither stores nor enforces them, so
// these tests look at what the library hands to CreateFileW.
struct ZEntry {
    BYTE type;
    DWORD mask;
    std::wstring sid;
    bool operator==(const ZEntry&) const = default;
};

// An unconvertible SID becomes "?", which differs from the SID text in kMadeDacl and so fails the
// comparison there.
std::wstring SidText(const SID* sid)
{
    ZLocalMemory<wchar_t> text;
    if (!ConvertSidToStringSidW(const_cast<SID*>(sid), text.put()))
        return L"?";
    return text.get();
}

// Lists the entries in their stored order. A null list gives an empty result.
std::vector<ZEntry> Entries(const ACL* acl)
{
    std::vector<ZEntry> entries;
    for (DWORD i = 0; acl != nullptr && i < acl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(const_cast<ACL*>(acl), i, &ace))
            break;
        // Allowed and denied entries share one layout of header, mask and SID, so this cast reads
        // both; the type field keeps them apart. The SID lies in place, starting at SidStart.
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        entries.push_back({allowed->Header.AceType, allowed->Mask,
                           SidText(reinterpret_cast<const SID*>(&allowed->SidStart))});
    }
    return entries;
}

// Sets present to false for a null descriptor, a failed query or a descriptor without a DACL. A
// DACL that is present but null gives true with no entries, so callers need both results to tell
// these cases apart.
std::vector<ZEntry> Entries(PSECURITY_DESCRIPTOR descriptor, bool& present)
{
    BOOL hasDacl = FALSE;
    BOOL defaulted = FALSE;
    ACL* dacl = nullptr;
    present = descriptor != nullptr && GetSecurityDescriptorDacl(descriptor, &hasDacl, &dacl, &defaulted) && hasDacl;
    return present ? Entries(dacl) : std::vector<ZEntry>();
}

// The defaults are values the tests do not accept: a call made without attributes keeps length 0,
// inherit TRUE and no DACL. The folder recorder fills in only the path and the DACL.
struct ZCreateCall {
    std::wstring path;
    DWORD length = 0;
    BOOL inherit = TRUE;
    bool daclPresent = false;
    std::vector<ZEntry> dacl;
};

// Shared by both recorders, so files and folders appear in the order in which they were requested.
std::vector<ZCreateCall> calls;
decltype(&CreateFileW) realCreateFile;

// Signature and calling convention must match CreateFileW exactly, because the library calls this
// through its import as if it were the platform function.
HANDLE WINAPI RecordingCreateFile(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES attributes,
                                  DWORD disposition, DWORD flags, HANDLE pattern)
{
    ZCreateCall call;
    call.path = path;
    if (attributes != nullptr) {
        call.length = attributes->nLength;
        call.inherit = attributes->bInheritHandle;
        call.dacl = Entries(attributes->lpSecurityDescriptor, call.daclPresent);
    }
    // Recorded before forwarding, so attempts that the platform then refuses are listed as well.
    calls.push_back(call);
    return realCreateFile(path, access, share, attributes, disposition, flags, pattern);
}

decltype(&CreateDirectoryW) realCreateDirectory;

BOOL WINAPI RecordingCreateDirectory(LPCWSTR path, LPSECURITY_ATTRIBUTES attributes)
{
    ZCreateCall call;
    call.path = path;
    if (attributes != nullptr)
        call.dacl = Entries(attributes->lpSecurityDescriptor, call.daclPresent);
    calls.push_back(call);
    return realCreateDirectory(path, attributes);
}

// Denies Everyone changing the access list and allows it the rest (Wine
// turns a denied write into a read-only file, which the clean-up could not
// delete).
bool MakeDescriptor(ZSecurityDescriptor& descriptor)
{
    ZLocalMemory<> everyone;
    if (!ConvertStringSidToSidW(L"S-1-1-0", everyone.put()))
        return false;
    // An ACL must be aligned to a DWORD. The space is ample: 8 bytes of header and two entries of
    // 20 bytes each make 48 of 128.
    alignas(DWORD) BYTE aclBytes[128];
    auto* acl = reinterpret_cast<ACL*>(aclBytes);
    // The denial goes in first, since entries are evaluated in order; the chain stops at the first
    // step that fails.
    bool built = InitializeAcl(acl, sizeof aclBytes, ACL_REVISION) &&
        AddAccessDeniedAce(acl, ACL_REVISION, WRITE_DAC, everyone.get()) &&
        AddAccessAllowedAce(acl, ACL_REVISION, FILE_GENERIC_READ | FILE_GENERIC_WRITE, everyone.get());
    return built && descriptor.SetDacl(acl);
}

// What MakeDescriptor produces, as Entries reads it back. The comparison depends on the order.
const std::vector<ZEntry> kMadeDacl = {
    {ACCESS_DENIED_ACE_TYPE, WRITE_DAC, L"S-1-1-0"},
    {ACCESS_ALLOWED_ACE_TYPE, FILE_GENERIC_READ | FILE_GENERIC_WRITE, L"S-1-1-0"},
};

class ZFileSecurityTest : public ::testing::Test {
protected:
    // Declared before the patch, so the folder is set up before the import is redirected and
    // removed after the patch object is gone.
    ZTestFolder folder;
    // GetModuleHandleW finds only modules already loaded, so the DLL must be in the process by
    // now; SetUp checks that the patch took hold.
    ZImportPatch patch{GetModuleHandleW(L"zutils.dll"), "CreateFileW", reinterpret_cast<void*>(&RecordingCreateFile)};

    void SetUp() override
    {
        ASSERT_TRUE(patch.Valid());
        realCreateFile = reinterpret_cast<decltype(&CreateFileW)>(patch.Original());
        calls.clear();
    }
};

TEST_F(ZFileSecurityTest, CreatedFileGetsTheDescriptorItWasGiven)
{
    ZSecurityDescriptor descriptor;
    ASSERT_TRUE(MakeDescriptor(descriptor));

    ZFile file;
    file.SetSecurity(descriptor);
    const std::wstring name = folder / L"guarded.ini";
    ASSERT_TRUE(file.Open(name.c_str(), GENERIC_WRITE, CREATE_NEW)) << GetLastError();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].length, sizeof(SECURITY_ATTRIBUTES));
    EXPECT_FALSE(calls[0].inherit);
    EXPECT_TRUE(calls[0].daclPresent);
    EXPECT_EQ(calls[0].dacl, kMadeDacl);
}

TEST_F(ZFileSecurityTest, EveryFolderOfATreeGetsTheDescriptor)
{
    ZImportPatch folders(GetModuleHandleW(L"zutils.dll"), "CreateDirectoryW",
                         reinterpret_cast<void*>(&RecordingCreateDirectory));
    ASSERT_TRUE(folders.Valid());
    realCreateDirectory = reinterpret_cast<decltype(&CreateDirectoryW)>(folders.Original());
    ZSecurityDescriptor descriptor;
    ASSERT_TRUE(MakeDescriptor(descriptor));
    const std::wstring deepest = folder / L"a\\b\\c";
    ASSERT_TRUE(CreateDirectoryTree(deepest.c_str(), &descriptor)) << GetLastError();
    std::vector<std::wstring> created;
    // Attempts that fail because the parent is missing are in the list too, and they must carry
    // the same descriptor. A level can therefore occur more than once, which is why the levels are
    // searched for instead of compared with a fixed list.
    for (const ZCreateCall& call : calls) {
        EXPECT_TRUE(call.daclPresent);
        EXPECT_EQ(call.dacl, kMadeDacl);
        created.push_back(call.path);
    }
    // Each level is tried, found missing below, and made once its parent is.
    EXPECT_EQ(created.back(), deepest);
    for (const wchar_t* level : {L"a", L"a\\b"})
        EXPECT_NE(std::find(created.begin(), created.end(), folder / level), created.end()) << level;
}

TEST_F(ZFileSecurityTest, CopyToFileCarriesTheSourceAccessList)
{
    const std::wstring source = folder / L"source.ini";
    ASSERT_TRUE(ZWriteFileBytes(source, "values"));
    DWORD needed = 0;
    // Expected to fail: with no buffer it only reports the size needed.
    GetFileSecurityW(source.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    ASSERT_GT(needed, 0u);
    std::vector<BYTE> stored(needed);
    ASSERT_TRUE(GetFileSecurityW(source.c_str(), DACL_SECURITY_INFORMATION, stored.data(), needed, &needed));
    bool present = false;
    const std::vector<ZEntry> sourceDacl = Entries(stored.data(), present);
    ASSERT_TRUE(present);
    // Keeps the later comparison from passing on two empty lists.
    ASSERT_FALSE(sourceDacl.empty());

    ZFile file;
    ASSERT_TRUE(file.Open(source.c_str(), GENERIC_READ, OPEN_EXISTING));
    // Drops the record of opening the source, so that the first entry is the creation of the copy.
    calls.clear();
    const std::wstring copy = folder / L"copy.ini";
    ASSERT_TRUE(file.CopyToFile(copy.c_str(), false)) << GetLastError();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, copy);
    EXPECT_TRUE(calls[0].daclPresent);
    EXPECT_EQ(calls[0].dacl, sourceDacl);
    EXPECT_EQ(ZReadFileBytes(copy), "values");
}

}
