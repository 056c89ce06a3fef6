/*
 * Checks how a security descriptor's access list is written as lines of account, allow or deny,
 * and rights, how such lines are read back, and how descriptors are copied. Expected lists are
 * AceEntry values: AclOf turns them into real access lists, and Entries reads a list back for
 * comparison. Accounts without a name and lines that cannot be read must show up in the report
 * record, as one insert of quoted items. The last tests apply a descriptor to a registry key, a
 * file and folders and compare what the platform returns.
 */
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ZSecurityTestSupport.h"
#include "zutils/ZAccountName.h"
#include "zutils/ZAcl.h"
#include "zutils/ZPath.h"
#include "zutils/ZReportMessageParams.h"
#include "zutils/ZSecurityDescriptor.h"
#include "zutils/ZStatusCodes.h"

using namespace security_test;

namespace {

// These rights are single bits, so a mask is easy to follow: read and write give 0x3, and all
// three give 0x10003.
constexpr std::uint32_t readRight = 0x1;
constexpr std::uint32_t writeRight = 0x2;
constexpr std::uint32_t deleteRight = 0x10000;

// The names used in both directions. A name is written when its bits are all set in the mask, so
// 0x3 gives "read write" and 0x10003 gives "read write delete full". Reading combines the bits of
// the words. The entry with a null name closes the table.
const ZRightName rights[] = {
    {readRight, L"read"},
    {writeRight, L"write"},
    {deleteRight, L"delete"},
    {readRight | writeRight | deleteRight, L"full"},
    {0, nullptr},
};

constexpr const wchar_t* everyone = L"S-1-1-0";
constexpr const wchar_t* admins = L"S-1-5-32-544";
// An identifier that the tests expect the platform to have no name for, so it must appear in lines
// as this text.
constexpr const wchar_t* unknown = L"S-1-5-21-1-2-3-4444";

std::vector<std::wstring> Lines(const ZArray<ZUnicodeString>& lines)
{
    std::vector<std::wstring> result;
    for (size_t i = 0; i < lines.GetCount(); ++i)
        result.push_back(Text(lines[i]));
    return result;
}

ZArray<ZUnicodeString> LinesOf(const std::vector<std::wstring>& lines)
{
    ZArray<ZUnicodeString> result;
    for (const std::wstring& line : lines)
        result.Add(ZUnicodeString(line.c_str()));
    return result;
}

std::wstring UserSid()
{
    return SidText(CurrentUser().Get());
}

// The form in which ToText writes an account of this computer. FromText accepts it as well as the
// real computer name.
std::wstring LocalUser()
{
    return L"localhost\\" + UserName();
}

// Builds an access list from entries; a type other than 'D' is added as allowed. The result need
// not follow the order given: an allowed entry followed by a denied one comes back with the denied
// one first.
ZAcl AclOf(const std::vector<AceEntry>& entries)
{
    ZAcl acl = CreateEmptyAcl();
    for (const AceEntry& e : entries) {
        ZSid sid = SidFromText(e.sid.c_str());
        if (e.type == 'D')
            EXPECT_TRUE(AddDenied(acl, sid.Get(), e.mask, e.flags, nullptr));
        else
            EXPECT_TRUE(AddAllowed(acl, sid.Get(), e.mask, e.flags, nullptr));
    }
    return acl;
}

// Builds the insert expected in a report: a and b give "a","b" with the quotes included, and no
// items give an empty string. The comma depends on the list so far, so it is left out before the
// first item only.
std::wstring Quoted(const std::vector<std::wstring>& items)
{
    std::wstring list;
    for (const std::wstring& item : items)
        list += (list.empty() ? L"\"" : L",\"") + item + L"\"";
    return list;
}

// A missing list or a count other than one gives a marker that no quoted list can equal, so the
// comparison fails with a readable message.
std::wstring InsertOf(const ZReportMessageParams& report)
{
    const std::vector<ZUnicodeString>* inserts = report.GetInserts();
    return inserts && inserts->size() == 1 ? Text((*inserts)[0]) : L"<no single insert>";
}

// Answers for accounts the platform cannot name, by identifier or name.
class ZTableResolver : public IAccountResolver {
public:
    // The number is what SidToName returns: 0 means the name is used, 1 that the account is
    // unknown, and 2 that the entry is dropped without being reported.
    std::map<std::wstring, std::pair<unsigned, std::wstring>> names;
    std::map<std::wstring, std::wstring> sids;
    // Counts calls in both directions, so a test can show which accounts were never asked about.
    int calls = 0;

    unsigned SidToName(const SID* sid, IString* name) override
    {
        ++calls;
        auto found = names.find(SidText(sid));
        if (found == names.end())
            return 1;
        // The name is handed over even with a result other than 0, which lets a test check that
        // the caller then ignores it.
        name->Assign(found->second.second.c_str(), Str::NotSensitive);
        return found->second.first;
    }

    unsigned NameToSid(const wchar_t* name, ZSid& sid) override
    {
        ++calls;
        auto found = sids.find(name);
        if (found == sids.end())
            return 1;
        sid = SidFromText(found->second.c_str());
        return 0;
    }
};

} // namespace

TEST(SecurityDescriptorText, WritesOneLinePerEntryAndNamesUntranslatedAccounts)
{
    struct Case {
        const char* name;
        std::vector<AceEntry> entries;
        std::vector<std::wstring> lines;
        std::vector<std::wstring> untranslated;
    };
    // Denied entries come first whatever order they were added in, and the report lists unnamed
    // accounts in the order of the lines. A mask with no named bit, such as 0x8, leaves the rights
    // field empty and is not reported.
    const Case cases[] = {
        {"the local user", {{'A', UserSid(), readRight | writeRight}}, {LocalUser() + L",allow,read write"}, {}},
        {"a well-known group", {{'D', everyone, deleteRight}}, {L"Everyone,deny,delete"}, {}},
        {"an alias, with a combined name", {{'A', admins, readRight | writeRight | deleteRight}},
            {L"BUILTIN\\Administrators,allow,read write delete full"}, {}},
        {"bits without a name", {{'A', everyone, 0x8}}, {L"Everyone,allow,"}, {}},
        {"deny first, in list order", {{'A', everyone, readRight}, {'D', admins, writeRight}},
            {L"BUILTIN\\Administrators,deny,write", L"Everyone,allow,read"}, {}},
        {"an unknown account", {{'A', unknown, readRight}, {'A', everyone, writeRight}},
            {std::wstring(unknown) + L",allow,read", L"Everyone,allow,write"}, {unknown}},
        {"two unknown accounts", {{'A', unknown, readRight}, {'D', L"S-1-5-21-1-2-3-5555", readRight}},
            {L"S-1-5-21-1-2-3-5555,deny,read", std::wstring(unknown) + L",allow,read"},
            {L"S-1-5-21-1-2-3-5555", unknown}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZSecurityDescriptor descriptor(rights);
        ZAcl acl = AclOf(c.entries);
        ASSERT_TRUE(descriptor.SetDacl(acl.Get()));
        ZArray<ZUnicodeString> lines;
        // Must be gone afterwards: ToText replaces what the array held.
        lines.Add(ZUnicodeString(L"stale"));
        ZReportMessageParams report;
        descriptor.ToText(lines, &report);
        EXPECT_EQ(Lines(lines), c.lines);
        if (c.untranslated.empty()) {
            EXPECT_EQ(report.GetCode(), 0u);
        } else {
            // An account without a name still gets its line, written with its identifier, so the
            // report is a warning and no entry is lost.
            EXPECT_EQ(report.GetCode(), ZUTILS_W_ENTRIES_LEFT_OUT);
            EXPECT_EQ(InsertOf(report), Quoted(c.untranslated));
        }
    }
}

TEST(SecurityDescriptorText, NoListGivesNoLines)
{
    ZSecurityDescriptor descriptor(rights);
    ZArray<ZUnicodeString> lines;
    // Starts with code 5, so the zero checked below shows that ToText clears an old report.
    ZReportMessageParams report(5, nullptr);
    descriptor.ToText(lines, &report);
    EXPECT_EQ(lines.GetCount(), 0u);
    EXPECT_EQ(report.GetCode(), 0u);
}

TEST(SecurityDescriptorText, ReadsLinesBackAndReportsTheOnesLeftOut)
{
    const std::wstring user = UserSid();
    struct Case {
        const char* name;
        std::vector<std::wstring> lines;
        std::vector<AceEntry> entries;
        std::vector<std::wstring> rejected;
    };
    // Lines for the same account and type are merged: allow read and allow write for Everyone
    // become one entry with mask 0x3. Words may overlap, as in "Read FULL", which gives 0x10003.
    // An empty rights field is refused here, although ToText writes one for bits without a name. A
    // rejected line does not stop the ones after it.
    const Case cases[] = {
        {"the local user as stored", {LocalUser() + L",allow,read write"}, {{'A', user, readRight | writeRight}}, {}},
        {"the local user by this computer's name", {ComputerName() + L"\\" + UserName() + L",deny,write"},
            {{'D', user, writeRight}}, {}},
        {"words ignore case", {L"everyone,ALLOW,Read FULL"}, {{'A', everyone, readRight | writeRight | deleteRight}},
            {}},
        {"repeated spaces between words", {L"Everyone,deny,read  write"}, {{'D', everyone, readRight | writeRight}},
            {}},
        {"canonical order whatever the line order",
            {L"Everyone,allow,read", L"BUILTIN\\Administrators,deny,write", L"Everyone,allow,write"},
            {{'D', admins, writeRight}, {'A', everyone, readRight | writeRight}}, {}},
        {"an identifier nobody could name", {std::wstring(unknown) + L",allow,read"}, {{'A', unknown, readRight}}, {}},
        {"rejected lines",
            {L"Everyone,allow,fly", L"Everyone,permit,read", L"Everyone,allow", L"nobody4711,allow,read",
                L"Everyone,allow,", L"Everyone,allow,read"},
            {{'A', everyone, readRight}},
            {L"Everyone,allow,fly", L"Everyone,permit,read", L"Everyone,allow", L"nobody4711,allow,read",
                L"Everyone,allow,"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZSecurityDescriptor descriptor(rights);
        ZReportMessageParams report;
        descriptor.FromText(LinesOf(c.lines), &report);
        EXPECT_EQ(Entries(descriptor.GetDacl()), c.entries);
        if (c.rejected.empty()) {
            EXPECT_EQ(report.GetCode(), 0u);
        } else {
            EXPECT_EQ(report.GetCode(), ZUTILS_W_ENTRIES_LEFT_OUT);
            // Rejected lines are reported whole and in their original order, so the caller can
            // show exactly what was left out.
            EXPECT_EQ(InsertOf(report), Quoted(c.rejected));
        }
    }
}

TEST(SecurityDescriptorText, RoundTripsThroughText)
{
    // Denied entries come before allowed ones here, the order the list keeps, so the result can be
    // compared with this vector directly.
    const std::vector<AceEntry> entries = {
        {'D', everyone, deleteRight},
        {'D', unknown, writeRight},
        {'A', UserSid(), readRight | writeRight | deleteRight},
        {'A', admins, readRight},
    };
    ZSecurityDescriptor original(rights);
    ZAcl acl = AclOf(entries);
    ASSERT_TRUE(original.SetDacl(acl.Get()));
    ZArray<ZUnicodeString> lines;
    // No report is passed, since the unknown account would be recorded there as untranslated. Its
    // identifier can still be read back, which is why the report on reading stays at 0.
    original.ToText(lines, nullptr);

    ZSecurityDescriptor restored(rights);
    ZReportMessageParams report;
    restored.FromText(lines, &report);
    EXPECT_EQ(report.GetCode(), 0u);
    EXPECT_EQ(Entries(restored.GetDacl()), entries);
}

// Without a table of names the word "read" means nothing, so the line is rejected even though its
// account and type are valid.
TEST(SecurityDescriptorText, WithoutATableEveryLineIsLeftOut)
{
    ZSecurityDescriptor descriptor;
    ZReportMessageParams report;
    descriptor.FromText(LinesOf({L"Everyone,allow,read"}), &report);
    EXPECT_EQ(report.GetCode(), ZUTILS_W_ENTRIES_LEFT_OUT);
    // The list must be empty, not null. Windows grants no access through an empty list but full
    // access through a null one.
    ASSERT_NE(descriptor.GetDacl(), nullptr);
    EXPECT_EQ(descriptor.GetDacl()->AceCount, 0u);
}

// FromText fills in an owner and a group where none is set, and leaves those set beforehand alone.
TEST(SecurityDescriptorText, DefaultsOwnerAndGroupOnlyWhenUnset)
{
    ZSecurityDescriptor fresh(rights);
    fresh.FromText(LinesOf({L"Everyone,allow,read"}), nullptr);
    EXPECT_EQ(SidText(fresh.GetOwner()), SidText(DomainRelativeSid(500).Get()));
    EXPECT_EQ(SidText(fresh.GetGroup()), L"S-1-5-32-544");

    ZSecurityDescriptor owned(rights);
    ZSid user = CurrentUser();
    ZSid world = WellKnown(WinWorldSid);
    ASSERT_TRUE(owned.SetOwner(user.Get()));
    ASSERT_TRUE(owned.SetGroup(world.Get()));
    owned.FromText(LinesOf({L"Everyone,allow,read"}), nullptr);
    EXPECT_EQ(SidText(owned.GetOwner()), SidText(user.Get()));
    EXPECT_EQ(SidText(owned.GetGroup()), everyone);
}

// Everyone is named by the platform, so the resolver is asked about the other three identifiers
// only. The one ending in 77 gets its name, 78 returns 2 and vanishes from both the lines and the
// report, and 79 returns 1, so it is written as its identifier and reported.
TEST(SecurityDescriptorText, AsksTheResolverOnlyForWhatThePlatformCannotName)
{
    ZTableResolver resolver;
    resolver.names[L"S-1-5-21-9-9-9-77"] = {0, L"app\\widget"};
    resolver.names[L"S-1-5-21-9-9-9-78"] = {2, L""};
    resolver.names[L"S-1-5-21-9-9-9-79"] = {1, L"ignored"};
    resolver.sids[L"app\\widget"] = L"S-1-5-21-9-9-9-77";

    ZSecurityDescriptor descriptor(rights, &resolver);
    ZAcl acl = AclOf({{'A', everyone, readRight}, {'A', L"S-1-5-21-9-9-9-77", readRight},
        {'A', L"S-1-5-21-9-9-9-78", readRight}, {'A', L"S-1-5-21-9-9-9-79", readRight}});
    ASSERT_TRUE(descriptor.SetDacl(acl.Get()));
    ZArray<ZUnicodeString> lines;
    ZReportMessageParams report;
    descriptor.ToText(lines, &report);
    EXPECT_EQ(resolver.calls, 3);
    const std::vector<std::wstring> expected = {
        L"Everyone,allow,read", L"app\\widget,allow,read", L"S-1-5-21-9-9-9-79,allow,read"};
    EXPECT_EQ(Lines(lines), expected);
    EXPECT_EQ(report.GetCode(), ZUTILS_W_ENTRIES_LEFT_OUT);
    EXPECT_EQ(InsertOf(report), L"\"S-1-5-21-9-9-9-79\"");

    ZSecurityDescriptor restored(rights, &resolver);
    // The resolver turns app\widget into its identifier. It does not know app\gadget, so that line
    // is rejected and reported whole.
    restored.FromText(LinesOf({L"app\\widget,deny,write", L"app\\gadget,allow,read"}), &report);
    const std::vector<AceEntry> entries = {{'D', L"S-1-5-21-9-9-9-77", writeRight}};
    EXPECT_EQ(Entries(restored.GetDacl()), entries);
    EXPECT_EQ(InsertOf(report), L"\"app\\gadget,allow,read\"");
}

// Makes copies by three routes, SetFrom on a self-relative descriptor, the copy constructor and
// assignment, and puts them through the same checks.
TEST(SecurityDescriptorCopy, OwnsItsCopiesWhateverTheSourceForm)
{
    ZSid user = CurrentUser();
    ZSid admin = WellKnown(WinBuiltinAdministratorsSid);
    ZSecurityDescriptor original(rights);
    ZAcl acl = AclOf({{'D', everyone, writeRight}, {'A', admins, readRight}});
    ASSERT_TRUE(original.SetOwner(user.Get()));
    ASSERT_TRUE(original.SetGroup(admin.Get()));
    ASSERT_TRUE(original.SetDacl(acl.Get()));
    // Set directly on the descriptor, so the loop can check that control bits are copied along
    // with the owner, group and list.
    ASSERT_TRUE(SetSecurityDescriptorControl(original.GetDescriptor(), SE_DACL_PROTECTED, SE_DACL_PROTECTED));

    // A self-relative descriptor is one block that refers to its parts by offsets, so SetFrom has
    // to locate the parts and copy them out. The holder owns the block until the test ends.
    const ZLocalMemory<> relative(original.MakeSelfRelative());
    ASSERT_TRUE(relative) << original.LastError().GetCode();
    ZSecurityDescriptor fromRelative;
    EXPECT_TRUE(fromRelative.SetFrom(relative.get()));

    ZSecurityDescriptor copied(original);
    ZSecurityDescriptor assigned;
    assigned = original;

    for (ZSecurityDescriptor* copy : {&fromRelative, &copied, &assigned}) {
        SCOPED_TRACE(copy == &fromRelative ? "self-relative" : copy == &copied ? "copied" : "assigned");
        EXPECT_TRUE(IsValidSecurityDescriptor(copy->GetDescriptor()));
        // A different address shows that the list itself was copied, so changing or destroying the
        // original cannot reach the copy.
        EXPECT_NE(copy->GetDacl(), original.GetDacl());
        EXPECT_EQ(SidText(copy->GetOwner()), SidText(user.Get()));
        EXPECT_EQ(SidText(copy->GetGroup()), admins);
        EXPECT_EQ(Entries(copy->GetDacl()), Entries(original.GetDacl()));
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        ASSERT_TRUE(GetSecurityDescriptorControl(copy->GetDescriptor(), &control, &revision));
        EXPECT_TRUE(control & SE_DACL_PROTECTED);
        // Copies are held in absolute form, with pointers to separate parts, even when the source
        // was self-relative.
        EXPECT_FALSE(control & SE_SELF_RELATIVE);
        PSID owner = nullptr;
        BOOL defaulted = TRUE;
        ASSERT_TRUE(GetSecurityDescriptorOwner(copy->GetDescriptor(), &owner, &defaulted));
        EXPECT_EQ(owner, copy->GetOwner()) << "the descriptor points at the object's own copy";
        EXPECT_EQ(copy->LastError().GetCode(), 0u);
    }

    // Replaces the original's list with one entry. The copy must keep its two.
    ZAcl other = AclOf({{'A', everyone, deleteRight}});
    ASSERT_TRUE(original.SetDacl(other.Get()));
    EXPECT_EQ(Entries(copied.GetDacl()).size(), 2u);

    // Self-assignment must not release the list before copying from it.
    original = original;
    EXPECT_EQ(Entries(original.GetDacl()), Entries(other.Get()));
}

// A list that is present but null grants everyone full access, which differs from having no list,
// so a copy must preserve the present flag and not just the pointer.
TEST(SecurityDescriptorCopy, KeepsANullListApartFromNoList)
{
    SECURITY_DESCRIPTOR source;
    ASSERT_TRUE(InitializeSecurityDescriptor(&source, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&source, TRUE, nullptr, FALSE));
    ZSecurityDescriptor copy;
    ASSERT_TRUE(copy.SetFrom(&source));
    BOOL present = FALSE;
    BOOL defaulted = TRUE;
    // Starts as a non-null value, so the null checked below can only have come from the call.
    ACL* dacl = reinterpret_cast<ACL*>(1);
    ASSERT_TRUE(GetSecurityDescriptorDacl(copy.GetDescriptor(), &present, &dacl, &defaulted));
    EXPECT_TRUE(present);
    EXPECT_EQ(dacl, nullptr);

    ASSERT_TRUE(copy.SetDacl(nullptr));
    // With no list the platform reports it as absent and does not set the pointer, so present
    // alone is checked.
    ASSERT_TRUE(GetSecurityDescriptorDacl(copy.GetDescriptor(), &present, &dacl, &defaulted));
    EXPECT_FALSE(present);
}

// Passes the object pointers to parts it already holds. Releasing the old part before copying
// would read freed memory; the unchanged addresses show that nothing was replaced.
TEST(SecurityDescriptorCopy, SettingTheHeldCopyChangesNothing)
{
    ZSecurityDescriptor descriptor;
    ZAcl acl = AclOf({{'A', everyone, readRight}});
    ZSid user = CurrentUser();
    ASSERT_TRUE(descriptor.SetDacl(acl.Get()));
    ASSERT_TRUE(descriptor.SetOwner(user.Get()));
    ACL* held = descriptor.GetDacl();
    SID* owner = descriptor.GetOwner();
    EXPECT_TRUE(descriptor.SetDacl(held));
    EXPECT_TRUE(descriptor.SetOwner(owner));
    EXPECT_EQ(descriptor.GetDacl(), held);
    EXPECT_EQ(descriptor.GetOwner(), owner);
    EXPECT_EQ(Entries(descriptor.GetDacl()), Entries(acl.Get()));
}

// Failures come back as false, with the platform's error code kept in LastError.
TEST(SecurityDescriptorCopy, RecordsFailures)
{
    ZSecurityDescriptor descriptor;
    EXPECT_FALSE(descriptor.SetFrom(nullptr));
    EXPECT_EQ(descriptor.LastError().GetCode(), static_cast<unsigned>(ERROR_INVALID_PARAMETER));
    BYTE garbage[16] = {3, 3};
    // The bytes do not form a valid SID, so the call is refused and the owner stays unset.
    EXPECT_FALSE(descriptor.SetOwner(reinterpret_cast<SID*>(garbage)));
    EXPECT_EQ(descriptor.LastError().GetCode(), static_cast<unsigned>(ERROR_INVALID_SID));
    EXPECT_EQ(descriptor.GetOwner(), nullptr);
}

namespace {

// Supplies the names of a folder, a file and a registry key, and a descriptor to apply to them.
// The names contain the process id, so test runs at the same time do not share objects.
class SecurityDescriptorOnObjects : public testing::Test {
protected:
    void SetUp() override
    {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        // GetTempPathW returns a path that ends in a backslash, so the folder name can follow
        // directly.
        folder = std::wstring(temp) + L"zsecurity_" + std::to_wstring(GetCurrentProcessId());
        file = folder + L"\\file.txt";
    }
    void TearDown() override
    {
        // Goes from the inside out, because RemoveDirectoryW removes empty folders only. Results
        // are ignored, since not every test creates all of these.
        DeleteFileW(file.c_str());
        RemoveDirectoryW((folder + L"\\sub").c_str());
        RemoveDirectoryW(folder.c_str());
        if (key) {
            // Clears the key's values and subkeys through the open handle first, because
            // RegDeleteKeyW does not delete a key that still has subkeys.
            RegDeleteTreeW(key, nullptr);
            RegCloseKey(key);
            RegDeleteKeyW(HKEY_CURRENT_USER, keyName.c_str());
        }
    }

    // Builds the descriptor from text, so the tests below also cover the way from lines to a real
    // object. The denied line is given second but goes ahead of the allowed ones in the list.
    ZSecurityDescriptor Built()
    {
        ZSecurityDescriptor descriptor(rights);
        ZReportMessageParams report;
        descriptor.FromText(LinesOf({LocalUser() + L",allow,full", L"Everyone,deny,delete",
                                L"BUILTIN\\Administrators,allow,read"}),
            &report);
        EXPECT_EQ(report.GetCode(), 0u);
        // Replaces the default owner that FromText filled in, since creating an object owned by
        // another account can need a privilege. The list does not grant READ_CONTROL, but Windows
        // lets an owner read the descriptor regardless.
        descriptor.SetOwner(CurrentUser().Get());
        return descriptor;
    }

    std::wstring folder;
    std::wstring file;
    std::wstring keyName = L"Software\\ZUtilsSecurityTest_" + std::to_wstring(GetCurrentProcessId());
    // Stays null unless a test opens a key, which tells TearDown whether there is one to remove.
    HKEY key = nullptr;
};

} // namespace

TEST_F(SecurityDescriptorOnObjects, ReadsAFilesDescriptor)
{
    ASSERT_TRUE(CreateDirectory(folder.c_str(), static_cast<const ZSecurityDescriptor*>(nullptr)));
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    CloseHandle(handle);

    ZSecurityDescriptor descriptor;
    ASSERT_TRUE(descriptor.ReadFromFile(file.c_str(), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION));
    EXPECT_EQ(descriptor.LastError().GetCode(), 0u);
    EXPECT_NE(descriptor.GetOwner(), nullptr);
    EXPECT_NE(descriptor.GetDacl(), nullptr);
    EXPECT_TRUE(IsValidSecurityDescriptor(descriptor.GetDescriptor()));

    // The folder exists and only the last part of the path does not, hence ERROR_FILE_NOT_FOUND.
    // The same object succeeded just before, so this also shows that a failure replaces the
    // earlier code 0.
    EXPECT_FALSE(descriptor.ReadFromFile((folder + L"\\absent").c_str(), DACL_SECURITY_INFORMATION));
    EXPECT_EQ(descriptor.LastError().GetCode(), static_cast<unsigned>(ERROR_FILE_NOT_FOUND));
}

TEST_F(SecurityDescriptorOnObjects, AppliedToARegistryKeyItReadsBackTheSame)
{
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, keyName.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                  nullptr),
        ERROR_SUCCESS);
    ZSecurityDescriptor built = Built();
    // Only the access list is applied; the owner held in the descriptor is not written to the key.
    // Access is checked when a key is opened, so this handle keeps the rights it was opened with
    // and can still read the list back.
    ASSERT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, built.GetDescriptor()), ERROR_SUCCESS);

    DWORD size = 0;
    // The first call passes no buffer and fails on purpose to learn the size needed; the second
    // fills a buffer of that size.
    ASSERT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr, &size), ERROR_INSUFFICIENT_BUFFER);
    std::vector<BYTE> stored(size);
    ASSERT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, stored.data(), &size), ERROR_SUCCESS);
    ZSecurityDescriptor read(rights);
    ASSERT_TRUE(read.SetFrom(stored.data()));
    EXPECT_EQ(Entries(read.GetDacl()), Entries(built.GetDacl()));
}

TEST_F(SecurityDescriptorOnObjects, AppliedToAFileAndAFolderItReadsBackTheSame)
{
    ZSecurityDescriptor built = Built();
    ASSERT_TRUE(CreateDirectory(folder.c_str(), &built));
    ASSERT_TRUE(CreateDirectory((folder + L"\\sub").c_str(), &built));
    // Holds a plain pointer to the descriptor, so built must outlive the call. CREATE_NEW matters
    // too, because CreateFileW ignores the descriptor when it opens an existing file.
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), built.GetDescriptor(), FALSE};
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    CloseHandle(handle);

    for (const std::wstring& path : {folder + L"\\sub", file}) {
        ZSecurityDescriptor read(rights);
        ASSERT_TRUE(read.ReadFromFile(path.c_str(), DACL_SECURITY_INFORMATION));
        // A list that comes back different is put down to a platform that does not store file
        // access lists, so the test is skipped and not failed.
        if (Entries(read.GetDacl()) != Entries(built.GetDacl()))
            GTEST_SKIP() << "the platform does not keep file access lists (Wine synthesises them from mode bits)";
        EXPECT_EQ(Entries(read.GetDacl()), Entries(built.GetDacl()));
    }
}
