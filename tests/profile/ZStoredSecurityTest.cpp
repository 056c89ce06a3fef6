#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "zutils/ZLocalMemory.h"
#include "zutils/ZReportMessageParams.h"
#include "zutils/ZSecurityDescriptor.h"
#include "zutils/ZStoredSecurity.h"

namespace {

const ZRightName rights[] = {{0x1, L"read"}, {0x2, L"write"}, {0, nullptr}};

ZArray<ZUnicodeString> List(std::initializer_list<const wchar_t*> texts)
{
    ZArray<ZUnicodeString> list;
    for (const wchar_t* text : texts)
        list.Add(text);
    return list;
}

std::vector<BYTE> SelfRelative(std::initializer_list<const wchar_t*> lines)
{
    ZSecurityDescriptor descriptor(rights);
    descriptor.FromText(List(lines), nullptr);
    const ZLocalMemory<> relative(descriptor.MakeSelfRelative());
    EXPECT_TRUE(relative.valid());
    if (!relative)
        return {};
    const BYTE* bytes = static_cast<const BYTE*>(relative.get());
    return std::vector<BYTE>(bytes, bytes + GetSecurityDescriptorLength(relative.get()));
}

std::uint32_t Field(const std::vector<BYTE>& data, size_t at)
{
    std::uint32_t value;
    std::memcpy(&value, data.data() + at, sizeof(value));
    return value;
}

void SetWord(std::vector<BYTE>& data, size_t at, std::uint16_t value)
{
    std::memcpy(data.data() + at, &value, sizeof(value));
}

void SetDword(std::vector<BYTE>& data, size_t at, std::uint32_t value)
{
    std::memcpy(data.data() + at, &value, sizeof(value));
}

// Offsets in the self-relative header.
constexpr size_t ownerField = 4;
constexpr size_t groupField = 8;
constexpr size_t daclField = 16;

std::vector<ZUnicodeString> Lines(ZSecurityDescriptor& descriptor)
{
    ZArray<ZUnicodeString> lines;
    descriptor.ToText(lines, nullptr);
    return std::vector<ZUnicodeString>(lines.begin(), lines.end());
}

TEST(StoredSecurity, WellFormedDescriptorIsTakenAndEveryTruncationRefused)
{
    const std::vector<BYTE> stored = SelfRelative({L"Everyone,deny,write", L"Everyone,allow,read"});
    ASSERT_FALSE(stored.empty());
    ASSERT_TRUE(ZIsValidSelfRelativeSecurityDescriptor(stored.data(), stored.size()));
    ZSecurityDescriptor read(rights);
    ZReportMessageParams error;
    ASSERT_TRUE(ZSecurityFromBytes(stored.data(), stored.size(), read, &error));
    EXPECT_EQ(Lines(read).size(), 2u);
    for (size_t size = 0; size < stored.size(); ++size) {
        SCOPED_TRACE(size);
        EXPECT_FALSE(ZIsValidSelfRelativeSecurityDescriptor(stored.data(), size));
    }
}

TEST(StoredSecurity, CraftedOffsetsAreRefused)
{
    using Mutate = void (*)(std::vector<BYTE>&);
    struct Case {
        const char* label;
        Mutate mutate;
    } const cases[] = {
        {"revision 2", [](std::vector<BYTE>& d) { d[0] = 2; }},
        {"absolute form", [](std::vector<BYTE>& d) { SetWord(d, 2, static_cast<std::uint16_t>(Field(d, 0) >> 16 & ~SE_SELF_RELATIVE)); }},
        {"owner past the end", [](std::vector<BYTE>& d) { SetDword(d, ownerField, static_cast<std::uint32_t>(d.size() - 4)); }},
        {"owner offset huge", [](std::vector<BYTE>& d) { SetDword(d, ownerField, 0xFFFFFFF0u); }},
        {"last account with 15 sub-authorities",
            [](std::vector<BYTE>& d) {
                const size_t last = std::max(Field(d, ownerField), Field(d, groupField));
                d[last + 1] = 15;
            }},
        {"access list longer than the data",
            [](std::vector<BYTE>& d) {
                const size_t acl = Field(d, daclField);
                SetWord(d, acl + 2, static_cast<std::uint16_t>(d.size() - acl + 4));
            }},
        {"more entries than the list holds",
            [](std::vector<BYTE>& d) {
                const size_t acl = Field(d, daclField);
                SetWord(d, acl + 4, 200);
            }},
        {"entry longer than its list",
            [](std::vector<BYTE>& d) {
                const size_t acl = Field(d, daclField);
                SetWord(d, acl + 8 + 2, 0x4000);
            }},
        {"entry account past its entry",
            [](std::vector<BYTE>& d) {
                const size_t acl = Field(d, daclField);
                d[acl + 8 + 8 + 1] = 15;
            }},
    };
    const std::vector<BYTE> stored = SelfRelative({L"Everyone,deny,write", L"Everyone,allow,read"});
    ASSERT_NE(Field(stored, ownerField), 0u);
    ASSERT_NE(Field(stored, daclField), 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<BYTE> crafted = stored;
        c.mutate(crafted);
        EXPECT_FALSE(ZIsValidSelfRelativeSecurityDescriptor(crafted.data(), crafted.size()));
        ZSecurityDescriptor read(rights);
        ZReportMessageParams error;
        EXPECT_FALSE(ZSecurityFromBytes(crafted.data(), crafted.size(), read, &error));
        EXPECT_EQ(error.GetCode(), static_cast<unsigned>(ERROR_INVALID_SECURITY_DESCR));
    }
}

// A self-relative descriptor whose access list holds one Everyone entry
// allowing read and then the given entry, which ends the data.
std::vector<BYTE> WithLastEntry(const std::vector<BYTE>& last)
{
    static const BYTE everyone[] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    std::vector<BYTE> first = {ACCESS_ALLOWED_ACE_TYPE, 0, 0, 0, 1, 0, 0, 0};
    first.insert(first.end(), std::begin(everyone), std::end(everyone));
    SetWord(first, 2, static_cast<std::uint16_t>(first.size()));
    std::vector<BYTE> data(20, 0);
    data[0] = SECURITY_DESCRIPTOR_REVISION;
    SetWord(data, 2, SE_SELF_RELATIVE | SE_DACL_PRESENT);
    SetDword(data, daclField, 20);
    std::vector<BYTE> acl = {ACL_REVISION_DS, 0, 0, 0, 2, 0, 0, 0};
    SetWord(acl, 2, static_cast<std::uint16_t>(acl.size() + first.size() + last.size()));
    data.insert(data.end(), acl.begin(), acl.end());
    data.insert(data.end(), first.begin(), first.end());
    data.insert(data.end(), last.begin(), last.end());
    return data;
}

// An object entry: header, mask, flags, the GUIDs the flags announce, then
// the account; `size` is what its header claims (0: its real size).
std::vector<BYTE> ObjectEntry(BYTE type, std::uint32_t flags, int guids, int subAuthorities, size_t size = 0)
{
    std::vector<BYTE> entry = {type, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    SetDword(entry, 8, flags);
    entry.resize(entry.size() + 16 * guids, 0x5A);
    if (subAuthorities >= 0) {
        entry.insert(entry.end(), {1, static_cast<BYTE>(subAuthorities), 0, 0, 0, 0, 0, 1});
        entry.resize(entry.size() + 4 * subAuthorities, 0);
    }
    if (size == 0)
        size = entry.size();
    entry.resize(size, 0);
    SetWord(entry, 2, static_cast<std::uint16_t>(size));
    return entry;
}

// Each kind of entry is measured by its own layout: an object entry's
// account comes after the GUIDs its flags announce and must lie inside it.
TEST(StoredSecurity, EveryKindOfEntryMustHoldItsAccount)
{
    constexpr std::uint32_t both = ACE_OBJECT_TYPE_PRESENT | ACE_INHERITED_OBJECT_TYPE_PRESENT;
    std::vector<BYTE> compound = {ACCESS_ALLOWED_COMPOUND_ACE_TYPE, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    for (int account = 0; account < 2; ++account)
        compound.insert(compound.end(), {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0});
    SetWord(compound, 2, static_cast<std::uint16_t>(compound.size()));
    std::vector<BYTE> shortCompound(compound.begin(), compound.end() - 12);
    SetWord(shortCompound, 2, static_cast<std::uint16_t>(shortCompound.size()));
    std::vector<BYTE> label = {SYSTEM_MANDATORY_LABEL_ACE_TYPE, 0, 12, 0, 1, 0, 0, 0, 1, 1, 0, 0};
    struct Case {
        const char* label;
        std::vector<BYTE> entry;
        bool valid;
    } const cases[] = {
        {"object entry with both GUIDs", ObjectEntry(ACCESS_ALLOWED_OBJECT_ACE_TYPE, both, 2, 1), true},
        {"object entry with one GUID", ObjectEntry(ACCESS_DENIED_OBJECT_ACE_TYPE, ACE_OBJECT_TYPE_PRESENT, 1, 0),
         true},
        {"object entry without GUIDs", ObjectEntry(SYSTEM_AUDIT_OBJECT_ACE_TYPE, 0, 0, 2), true},
        {"two GUIDs announced, one present", ObjectEntry(ACCESS_ALLOWED_OBJECT_ACE_TYPE, both, 1, 1), false},
        {"GUIDs but no account", ObjectEntry(ACCESS_ALLOWED_OBJECT_ACE_TYPE, both, 2, -1), false},
        {"account cut short", ObjectEntry(ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE, both, 2, 1, 12 + 32 + 10), false},
        {"shorter than the object header", ObjectEntry(ACCESS_ALLOWED_OBJECT_ACE_TYPE, 0, 0, -1, 10), false},
        {"compound entry", compound, true},
        {"compound entry without its client", shortCompound, false},
        {"label entry account cut short", label, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<BYTE> data = WithLastEntry(c.entry);
        EXPECT_EQ(ZIsValidSelfRelativeSecurityDescriptor(data.data(), data.size()), c.valid);
    }
}

TEST(StoredSecurity, ADroppedDenyLineFailsTheRead)
{
    struct Case {
        const char* label;
        std::initializer_list<const wchar_t*> lines;
        bool taken;
        size_t entries;
    } const cases[] = {
        {"all usable", {L"Everyone,deny,write", L"Everyone,allow,read"}, true, 2},
        {"allow for an unknown account", {L"zutils-no-such-account,allow,read", L"Everyone,deny,write"}, true, 1},
        {"deny for an unknown account", {L"Everyone,allow,read", L"zutils-no-such-account,deny,write"}, false, 0},
        {"deny with an unknown right", {L"Everyone,allow,read", L"Everyone,deny,fly"}, false, 0},
        {"deny written with spaces", {L"Everyone,allow,read", L"Everyone, deny ,write"}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ZSecurityDescriptor read(rights);
        read.FromText(List({L"Everyone,allow,read write"}), nullptr);
        const std::vector<ZUnicodeString> before = Lines(read);
        ZReportMessageParams error;
        ASSERT_EQ(ZSecurityFromLines(List(c.lines), read, &error), c.taken);
        if (c.taken) {
            EXPECT_EQ(Lines(read).size(), c.entries);
            EXPECT_EQ(error.GetCode(), 0u);
        } else {
            EXPECT_EQ(Lines(read), before) << "a list without its deny line was applied";
            EXPECT_EQ(error.GetCode(), static_cast<unsigned>(ERROR_NONE_MAPPED));
        }
    }
}

} // namespace
