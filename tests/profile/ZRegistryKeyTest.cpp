#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ZImportPatch.h"
#include "zutils/ZArray.h"
#include "zutils/ZRegistryKey.h"
#include "zutils/ZSecurityDescriptor.h"
#include "zutils/ZUnicodeString.h"

namespace {

const ZRightName keyRights[] = {{KEY_ALL_ACCESS, L"full"}, {KEY_READ, L"read"}, {KEY_SET_VALUE, L"set"},
    {0, nullptr}};

ZArray<ZUnicodeString> List(const std::vector<const wchar_t*>& texts)
{
    ZArray<ZUnicodeString> list;
    for (const wchar_t* text : texts)
        list.Add(text);
    return list;
}

std::vector<std::wstring> Strings(const ZArray<ZUnicodeString>& list)
{
    std::vector<std::wstring> strings;
    for (const ZUnicodeString& entry : list)
        strings.emplace_back(entry, entry.GetLength());
    return strings;
}

std::vector<std::wstring> AccessLines(ZSecurityDescriptor& descriptor)
{
    ZArray<ZUnicodeString> lines;
    descriptor.ToText(lines, nullptr);
    return Strings(lines);
}

unsigned Code(ZRegistryKey& key)
{
    return key.GetError()->GetCode();
}

// Each test works below its own key in HKCU, removed afterwards.
class RegistryKeys : public ::testing::Test {
protected:
    void SetUp() override
    {
        static int counter = 0;
        path = L"Software\\ZUtilsTest_" + std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(++counter);
        key = Open(path.c_str(), KEY_ALL_ACCESS, true);
        ASSERT_TRUE(key->IsOpen());
        ASSERT_EQ(key->GetDisposition(), static_cast<DWORD>(REG_CREATED_NEW_KEY));
    }

    void TearDown() override
    {
        key.reset();
        RegDeleteTreeW(HKEY_CURRENT_USER, path.c_str());
        RegDeleteKeyW(HKEY_CURRENT_USER, path.c_str());
        ZRegistryKeyHandle left;
        EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, left.put()), ERROR_FILE_NOT_FOUND);
    }

    static std::unique_ptr<ZRegistryKey> Open(const wchar_t* at, REGSAM access, bool create)
    {
        return std::make_unique<ZRegistryKey>(HKEY_CURRENT_USER, at, access, 0, nullptr, create);
    }

    void SetRaw(const wchar_t* name, DWORD type, const void* data, DWORD size)
    {
        ASSERT_EQ(RegSetValueExW(key->GetHandle(), name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    }

    std::vector<BYTE> Raw(const wchar_t* name, DWORD& type)
    {
        DWORD size = 0;
        EXPECT_EQ(RegQueryValueExW(key->GetHandle(), name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
        std::vector<BYTE> data(size);
        EXPECT_EQ(RegQueryValueExW(key->GetHandle(), name, nullptr, &type, data.data(), &size), ERROR_SUCCESS);
        return data;
    }

    std::wstring path;
    std::unique_ptr<ZRegistryKey> key;
};

TEST_F(RegistryKeys, NumbersStringsAndBinaryValuesRoundTrip)
{
    unsigned long number = 0;
    ASSERT_TRUE(key->SetDword(L"Number", 0xDEADBEEF));
    ASSERT_TRUE(key->GetDword(L"Number", &number));
    EXPECT_EQ(number, 0xDEADBEEFul);

    for (const wchar_t* text : {L"h\u00e9llo w\u00f6rld", L""}) {
        ZUnicodeString read(L"old");
        ASSERT_TRUE(key->SetString(L"Text", text));
        ASSERT_TRUE(key->GetString(L"Text", read));
        EXPECT_STREQ(read, text);
        DWORD type = 0;
        EXPECT_EQ(Raw(L"Text", type).size(), (wcslen(text) + 1) * sizeof(wchar_t));
        EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    }

    for (DWORD count : {0ul, 1ul, 33ul}) {
        SCOPED_TRACE(count);
        std::vector<BYTE> written(count);
        for (DWORD i = 0; i < count; ++i)
            written[i] = static_cast<BYTE>(i * 7);
        ASSERT_TRUE(key->SetBinary(L"Bytes", written.data(), count));
        unsigned long size = 0;
        ASSERT_TRUE(key->GetBinary(L"Bytes", nullptr, &size));
        ASSERT_EQ(size, count);
        std::vector<BYTE> read(count + 1, 0xCC);
        size = count + 1;
        ASSERT_TRUE(key->GetBinary(L"Bytes", read.data(), &size));
        EXPECT_EQ(size, count);
        EXPECT_EQ(std::vector<BYTE>(read.begin(), read.begin() + count), written);
    }
    BYTE small[1];
    unsigned long room = sizeof(small);
    EXPECT_FALSE(key->GetBinary(L"Bytes", small, &room));
    EXPECT_EQ(Code(*key), static_cast<unsigned>(ERROR_MORE_DATA));
    EXPECT_EQ(room, 33ul);
}

TEST_F(RegistryKeys, StringListsRoundTripExactly)
{
    const std::vector<std::vector<const wchar_t*>> cases = {
        {L"a", L"bc"}, {}, {L""}, {L"", L""}, {L"a", L"", L"b"}, {L"x", L""}, {L"\u00fcber"}};
    for (const auto& entries : cases) {
        SCOPED_TRACE(entries.size());
        ASSERT_TRUE(key->SetStringList(L"List", List(entries)));
        ZArray<ZUnicodeString> read = List({L"stale"});
        ASSERT_TRUE(key->GetStringList(L"List", read));
        EXPECT_EQ(Strings(read), Strings(List(entries)));
    }

    ASSERT_TRUE(key->SetStringList(L"List", List({L"a", L"bc"})));
    DWORD type = 0;
    const std::vector<BYTE> raw = Raw(L"List", type);
    const wchar_t expected[] = {L'a', 0, L'b', L'c', 0, 0};
    EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
    ASSERT_EQ(raw.size(), sizeof(expected));
    EXPECT_EQ(std::memcmp(raw.data(), expected, sizeof(expected)), 0);

    ZArray<ZUnicodeString> withNul;
    withNul.Add(ZUnicodeString(L"a\0b", 3));
    EXPECT_FALSE(key->SetStringList(L"List", withNul));
    EXPECT_EQ(Code(*key), static_cast<unsigned>(ERROR_INVALID_PARAMETER));
}

TEST_F(RegistryKeys, AccessListsRoundTripInBothStoredForms)
{
    ZSecurityDescriptor written(keyRights);
    written.FromText(List({L"Everyone,deny,set", L"Everyone,allow,read"}), nullptr);
    ASSERT_TRUE(key->SetSecurity(L"Binary", written));
    DWORD type = 0;
    Raw(L"Binary", type);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    ZSecurityDescriptor fromBinary(keyRights);
    ASSERT_TRUE(key->GetSecurity(L"Binary", fromBinary));
    EXPECT_EQ(AccessLines(fromBinary), AccessLines(written));

    ASSERT_TRUE(key->SetStringList(L"Lines", List({L"Everyone,deny,set", L"Everyone,allow,read"})));
    ZSecurityDescriptor fromLines(keyRights);
    ASSERT_TRUE(key->GetSecurity(L"Lines", fromLines));
    EXPECT_EQ(AccessLines(fromLines), AccessLines(written));

    ASSERT_TRUE(key->SetStringList(L"Lost", List({L"Everyone,allow,read", L"zutils-no-such-account,deny,set"})));
    ZSecurityDescriptor untouched(keyRights);
    EXPECT_FALSE(key->GetSecurity(L"Lost", untouched));
    EXPECT_EQ(Code(*key), static_cast<unsigned>(ERROR_NONE_MAPPED));
    EXPECT_TRUE(AccessLines(untouched).empty());

    const std::vector<BYTE> garbage(64, 0x41);
    SetRaw(L"Garbage", REG_BINARY, garbage.data(), static_cast<DWORD>(garbage.size()));
    EXPECT_FALSE(key->GetSecurity(L"Garbage", untouched));
    EXPECT_EQ(Code(*key), static_cast<unsigned>(ERROR_INVALID_SECURITY_DESCR));
}

TEST_F(RegistryKeys, MissingKeyFailsEveryOperation)
{
    auto missing = Open((path + L"\\absent").c_str(), KEY_READ, false);
    EXPECT_FALSE(missing->IsOpen());
    EXPECT_EQ(Code(*missing), static_cast<unsigned>(ERROR_FILE_NOT_FOUND));
    unsigned long number = 5;
    EXPECT_FALSE(missing->GetDword(L"x", &number));
    EXPECT_EQ(number, 5ul);
    EXPECT_FALSE(missing->SetDword(L"x", 1));
}

TEST_F(RegistryKeys, ValuesOfAnotherKindAreRefused)
{
    ASSERT_TRUE(key->SetString(L"Text", L"12"));
    ASSERT_TRUE(key->SetDword(L"Number", 12));
    unsigned long number = 0;
    ZUnicodeString text;
    ZArray<ZUnicodeString> list;
    unsigned long size = 0;
    const std::vector<std::pair<const char*, std::function<bool()>>> reads = {
        {"number of a string", [&] { return key->GetDword(L"Text", &number); }},
        {"string of a number", [&] { return key->GetString(L"Number", text); }},
        {"list of a string", [&] { return key->GetStringList(L"Text", list); }},
        {"binary of a number", [&] { return key->GetBinary(L"Number", nullptr, &size); }},
    };
    for (const auto& [label, read] : reads) {
        SCOPED_TRACE(label);
        EXPECT_FALSE(read());
        EXPECT_EQ(Code(*key), static_cast<unsigned>(ERROR_DATATYPE_MISMATCH));
    }
}

TEST_F(RegistryKeys, ExpandableStringsComeBackExpanded)
{
    const wchar_t stored[] = L"%SystemRoot%\\x;%ZUTILS_UNDEFINED_VARIABLE%";
    SetRaw(L"Path", REG_EXPAND_SZ, stored, sizeof(stored));
    wchar_t root[MAX_PATH];
    const DWORD rootLength = GetEnvironmentVariableW(L"SystemRoot", root, MAX_PATH);
    ASSERT_GT(rootLength, 0u);
    ZUnicodeString read;
    ASSERT_TRUE(key->GetString(L"Path", read));
    EXPECT_EQ(std::wstring(read), std::wstring(root) + L"\\x;%ZUTILS_UNDEFINED_VARIABLE%");
}

TEST_F(RegistryKeys, UntrustedDataIsReadOnlyAsFarAsItGoes)
{
    struct Case {
        const char* label;
        DWORD type;
        std::vector<wchar_t> characters;
        DWORD extraBytes;  // bytes dropped from the end (an odd count)
        std::vector<std::wstring> expected;
    } const cases[] = {
        {"string without its NUL", REG_SZ, {L'a', L'b', L'c', L'X'}, 2, {L"abc"}},
        {"string of an odd byte count", REG_SZ, {L'a', L'b', L'c', L'd'}, 1, {L"abc"}},
        {"string with a NUL inside", REG_SZ, {L'a', L'b', 0, L'c', 0}, 0, {L"ab"}},
        {"string of one byte", REG_SZ, {L'a'}, 1, {L""}},
        {"list without its final empty string", REG_MULTI_SZ, {L'a', 0, L'b', 0}, 0, {L"a", L"b"}},
        {"list without any final NUL", REG_MULTI_SZ, {L'a', 0, L'b', L'c'}, 0, {L"a", L"bc"}},
        {"list with an empty string inside", REG_MULTI_SZ, {L'a', 0, 0, L'b', 0, 0}, 0, {L"a", L"", L"b"}},
        {"list of an odd byte count", REG_MULTI_SZ, {L'a', 0, L'b', 0}, 3, {L"a"}},
        {"empty list data", REG_MULTI_SZ, {0}, 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const DWORD bytes = static_cast<DWORD>(c.characters.size() * sizeof(wchar_t)) - c.extraBytes;
        // Written from a copy with a guard after it, so Wine cannot find a NUL there.
        std::vector<wchar_t> source(c.characters);
        source.push_back(L'Z');
        SetRaw(L"Data", c.type, source.data(), bytes);
        if (c.type == REG_SZ) {
            ZUnicodeString read;
            ASSERT_TRUE(key->GetString(L"Data", read));
            ASSERT_EQ(c.expected.size(), 1u);
            EXPECT_EQ(std::wstring(read, read.GetLength()), c.expected[0]);
        } else {
            ZArray<ZUnicodeString> read;
            ASSERT_TRUE(key->GetStringList(L"Data", read));
            EXPECT_EQ(Strings(read), c.expected);
        }
    }

    for (DWORD size : {3ul, 8ul}) {
        SCOPED_TRACE(size);
        const BYTE number[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        SetRaw(L"Number", REG_DWORD, number, size);
        unsigned long read = 9;
        EXPECT_FALSE(key->GetDword(L"Number", &read));
        EXPECT_EQ(Code(*key), static_cast<unsigned>(ERROR_INVALID_DATA));
        EXPECT_EQ(read, 9ul);
    }
}

// Stand-ins for platform calls inside the library.
namespace growing {
HKEY key = nullptr;
int growths = 0;
int remaining = 0;
std::wstring text;

LSTATUS WINAPI Query(HKEY handle, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size)
{
    if (data && remaining > 0) {
        --remaining;
        ++growths;
        text += L"+";
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
            static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    return RegQueryValueExW(handle, name, reserved, type, data, size);
}
} // namespace growing

TEST_F(RegistryKeys, ValueThatGrowsWhileReadIsReadAgain)
{
    growing::key = key->GetHandle();
    growing::text = L"start";
    ASSERT_TRUE(key->SetString(L"Text", growing::text.c_str()));
    ZImportPatch patch(GetModuleHandleW(L"zutils.dll"), "RegQueryValueExW", reinterpret_cast<void*>(&growing::Query));
    ASSERT_TRUE(patch.Valid());

    growing::growths = 0;
    growing::remaining = 2;
    ZUnicodeString read;
    ASSERT_TRUE(key->GetString(L"Text", read));
    EXPECT_EQ(growing::growths, 2);
    EXPECT_EQ(std::wstring(read), L"start++");

    growing::remaining = 1000;
    read = L"kept";
    EXPECT_FALSE(key->GetString(L"Text", read));
    EXPECT_EQ(Code(*key), static_cast<unsigned>(ERROR_MORE_DATA));
    EXPECT_STREQ(read, L"kept");
}

namespace expanding {
int call = 0;
int failingCall = 0;
DWORD (WINAPI* original)(LPCWSTR, LPWSTR, DWORD) = nullptr;

DWORD WINAPI Expand(LPCWSTR source, LPWSTR target, DWORD size)
{
    if (++call == failingCall) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    return original(source, target, size);
}
} // namespace expanding

TEST_F(RegistryKeys, FailedExpansionFailsCleanly)
{
    const wchar_t stored[] = L"%SystemRoot%";
    SetRaw(L"Path", REG_EXPAND_SZ, stored, sizeof(stored));
    ZImportPatch patch(GetModuleHandleW(L"zutils.dll"), "ExpandEnvironmentStringsW",
        reinterpret_cast<void*>(&expanding::Expand));
    ASSERT_TRUE(patch.Valid());
    expanding::original = reinterpret_cast<decltype(expanding::original)>(patch.Original());
    for (int failing : {1, 2}) {
        SCOPED_TRACE(failing);
        expanding::call = 0;
        expanding::failingCall = failing;
        ZUnicodeString read(L"kept");
        EXPECT_FALSE(key->GetString(L"Path", read));
        EXPECT_EQ(Code(*key), static_cast<unsigned>(ERROR_NOT_ENOUGH_MEMORY));
        EXPECT_STREQ(read, L"kept");
    }
}

TEST_F(RegistryKeys, DeleteSubKeyRemovesTheWholeSubtree)
{
    for (const wchar_t* sub : {L"tree\\one\\two", L"tree\\other", L"keep"}) {
        auto made = Open((path + L"\\" + sub).c_str(), KEY_ALL_ACCESS, true);
        ASSERT_TRUE(made->IsOpen());
        ASSERT_TRUE(made->SetDword(L"Value", 1));
    }
    for (const wchar_t* name : {L"", L"\\", L"tree\\", L"\\tree", L"tree\\\\one"}) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(name)));
        EXPECT_FALSE(key->DeleteSubKey(name));
        EXPECT_EQ(Code(*key), static_cast<unsigned>(ERROR_INVALID_PARAMETER));
        EXPECT_FALSE(key->HasSubKey(name));
    }
    EXPECT_TRUE(key->HasSubKey(L"tree\\one"));

    ASSERT_TRUE(key->DeleteSubKey(L"tree"));
    EXPECT_FALSE(key->HasSubKey(L"tree"));
    EXPECT_TRUE(key->HasSubKey(L"keep"));
    EXPECT_FALSE(key->DeleteSubKey(L"tree"));
    EXPECT_EQ(Code(*key), static_cast<unsigned>(ERROR_FILE_NOT_FOUND));

    // A key opened on its parent handle alone has no path to put in front.
    ZRegistryKey itself(key->GetHandle(), nullptr, KEY_ALL_ACCESS, 0, nullptr, false);
    ASSERT_TRUE(itself.IsOpen());
    EXPECT_TRUE(itself.DeleteSubKey(L"keep"));
    EXPECT_FALSE(key->HasSubKey(L"keep"));
}

TEST_F(RegistryKeys, SubkeysAndValuesAreListedWithTheirTypes)
{
    // Names past the first room of the enumeration are read whole.
    const std::wstring longKey(200, L'k');
    const std::wstring longValue(1000, L'v');
    for (const std::wstring& sub : {std::wstring(L"alpha"), std::wstring(L"beta\\deep"), longKey})
        ASSERT_TRUE(Open((path + L"\\" + sub).c_str(), KEY_ALL_ACCESS, true)->IsOpen());
    const unsigned long long wide = 1;
    ASSERT_TRUE(key->SetDword(L"Number", 1));
    ASSERT_TRUE(key->SetString(L"Text", L"t"));
    SetRaw(L"Expandable", REG_EXPAND_SZ, L"%SystemRoot%", sizeof L"%SystemRoot%");
    ASSERT_TRUE(key->SetBinary(L"Bytes", "\x01", 1));
    ASSERT_TRUE(key->SetStringList(L"List", List({L"a"})));
    SetRaw(L"Wide", REG_QWORD, &wide, sizeof wide);
    ASSERT_TRUE(key->SetDword(longValue.c_str(), 2));
    ASSERT_TRUE(key->SetString(nullptr, L"default"));

    std::map<std::wstring, unsigned long> subkeys;
    ZUnicodeString name;
    for (unsigned long index = 0; key->EnumSubKey(index, name); ++index)
        subkeys[std::wstring(name, name.GetLength())] = 0;
    EXPECT_EQ(Code(*key), static_cast<unsigned>(ERROR_NO_MORE_ITEMS));
    EXPECT_EQ(subkeys, (std::map<std::wstring, unsigned long>{{L"alpha", 0}, {L"beta", 0}, {longKey, 0}}));

    const std::map<std::wstring, unsigned long> wanted = {{L"Number", REG_DWORD}, {L"Text", REG_SZ},
        {L"Expandable", REG_EXPAND_SZ}, {L"Bytes", REG_BINARY}, {L"List", REG_MULTI_SZ}, {L"Wide", REG_QWORD},
        {longValue, REG_DWORD}, {L"", REG_SZ}};
    std::map<std::wstring, unsigned long> values;
    unsigned long type = 0;
    for (unsigned long index = 0; key->EnumValue(index, name, type); ++index)
        values[std::wstring(name, name.GetLength())] = type;
    EXPECT_EQ(Code(*key), static_cast<unsigned>(ERROR_NO_MORE_ITEMS));
    EXPECT_EQ(values, wanted);

    for (const auto& [valueName, valueType] : wanted) {
        SCOPED_TRACE(valueName.size());
        type = 0;
        ASSERT_TRUE(key->GetValueType(valueName.c_str(), type)) << Code(*key);
        EXPECT_EQ(type, valueType);
    }
    type = 77;
    EXPECT_FALSE(key->GetValueType(L"Absent", type));
    EXPECT_EQ(Code(*key), static_cast<unsigned>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(type, 77ul);

    auto missing = Open((path + L"\\absent").c_str(), KEY_READ, false);
    EXPECT_FALSE(missing->EnumSubKey(0, name));
    EXPECT_FALSE(missing->EnumValue(0, name, type));
    EXPECT_FALSE(missing->GetValueType(L"Number", type));
    EXPECT_EQ(type, 77ul);
}

TEST_F(RegistryKeys, WritableOnlyWithSetValueAndCreateSubKey)
{
    const std::vector<std::pair<REGSAM, bool>> cases = {{KEY_READ, false}, {KEY_SET_VALUE, false},
        {KEY_CREATE_SUB_KEY, false}, {KEY_WRITE, true}, {KEY_ALL_ACCESS, true}};
    for (const auto& [access, writable] : cases) {
        SCOPED_TRACE(access);
        EXPECT_EQ(Open(path.c_str(), access, false)->IsWritable(), writable);
    }
}

TEST_F(RegistryKeys, KeySecurityIsWrittenAndReadBack)
{
    ZSecurityDescriptor wanted(keyRights);
    wanted.FromText(List({L"Everyone,allow,full", L"Administrators,allow,read"}), nullptr);
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), wanted.GetDescriptor(), FALSE};
    ASSERT_TRUE(key->SetKeySecurity(&attributes)) << Code(*key);
    ZSecurityDescriptor read(keyRights);
    ASSERT_TRUE(key->GetKeySecurity(read)) << Code(*key);
    EXPECT_EQ(AccessLines(read), AccessLines(wanted));
    EXPECT_NE(read.GetOwner(), nullptr);

    EXPECT_TRUE(key->SetKeySecurity(nullptr));
    ZSecurityDescriptor again(keyRights);
    ASSERT_TRUE(key->GetKeySecurity(again));
    EXPECT_EQ(AccessLines(again), AccessLines(wanted));
}

} // namespace
