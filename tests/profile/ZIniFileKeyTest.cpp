/*
 * Drives INI-backed profile keys against real files and pins the exact bytes they leave on disk. A
 * typical test writes record text into a primary folder, a secondary folder or both, opens a key
 * on the matching path, reads or changes values, and lets the key go out of scope so that its
 * pending changes are saved. It then compares the file contents, write times or a freshly opened
 * key with what is expected. Ending the key's life before looking at the files is therefore part
 * of the test logic, except where a save is requested explicitly.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <cwctype>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ZIniTestSupport.h"
#include "zutils/IReportMessageParams.h"
#include "zutils/ZIniFileKey.h"
#include "zutils/ZIniFileStoreFactory.h"
#include "zutils/ZKernelHandle.h"
#include "zutils/ZProfileKey.h"
#include "zutils/ZProfileKeyIterator.h"
#include "zutils/ZProfilePrivateKey.h"
#include "zutils/ZProfileStore.h"
#include "zutils/ZRef.h"
#include "zutils/ZSecurityDescriptor.h"

namespace {

// The UTF-8 byte order mark. The write helpers put it in front of the record text, while the texts
// compared through PrimaryText and SecondaryText are written without it.
const std::string kMark = "\xEF\xBB\xBF";

ZArray<ZUnicodeString> List(std::initializer_list<const wchar_t*> texts)
{
    ZArray<ZUnicodeString> list;
    for (const wchar_t* text : texts)
        list.Add(ZUnicodeString(text));
    return list;
}

// Copies GetLength() characters instead of stopping at a terminator, so the comparison covers the
// full stored length.
std::wstring Wide(const ZUnicodeString& text)
{
    return std::wstring(text, text.GetLength());
}

std::vector<std::wstring> Wide(const ZArray<ZUnicodeString>& list)
{
    std::vector<std::wstring> wide;
    for (const ZUnicodeString& text : list)
        wide.push_back(Wide(text));
    return wide;
}

// Joins the two 32-bit halves of the last write time into one number that can be compared
// directly. The result is 0 when the attributes cannot be read, so a comparison means something
// only for a file known to exist.
std::uint64_t WriteTime(const std::wstring& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        return 0;
    return (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
}

// One step of a key iterator. For values the type is 0 for a number, 1 for a string, 2 for binary
// and 3 for a list; for subkeys it is 5 for a folder, 6 for a file and 7 (5 | 6) for a name that
// has both.
struct ZIteratorEntry {
    std::wstring name;
    unsigned type;
    bool operator==(const ZIteratorEntry& other) const { return name == other.name && type == other.type; }
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ZIteratorEntry. Each wide character is narrowed to one char, which is enough for the ASCII names
// used here.
void PrintTo(const ZIteratorEntry& entry, std::ostream* out)
{
    *out << std::string(entry.name.begin(), entry.name.end()) << ":" << entry.type;
}

// Runs the iterator to its end and keeps the order in which entries arrive, so callers can check
// sorting and duplicates as well as content.
std::vector<ZIteratorEntry> Drain(ZProfilePrivateKeyIterator& iterator)
{
    std::vector<ZIteratorEntry> entries;
    ZUnicodeString name;
    unsigned type = 0;
    while (iterator.Next(name, type))
        entries.push_back({Wide(name), type});
    return entries;
}

// Gives each test its own pair of trees: R as the primary one and S as the secondary one. Key
// names passed to the helpers are relative to these folders and carry no extension; the helpers
// add .ini.
class ZIniKeyTest : public ::testing::Test {
protected:
    // Must stay the first member: members are initialised in declaration order, and both paths
    // below are built from it.
    ZTestFolder folder;
    const std::wstring primary = folder / L"R";
    const std::wstring secondary = folder / L"S";

    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against
        // missing folders.
        ASSERT_TRUE(CreateDirectoryW(primary.c_str(), nullptr));
        ASSERT_TRUE(CreateDirectoryW(secondary.c_str(), nullptr));
    }

    // Opens a key on the same name in one or both trees; without a secondary tree the second path
    // is an empty string. The result owns the key, so in a statement like Key(L"K")->SetDword(...)
    // the temporary dies at the semicolon and the change is on disk before the next line runs. The
    // final false means that opening does not create the key's folder.
    std::unique_ptr<ZIniFileKey> Key(const std::wstring& name, bool withSecondary = false, bool readOnly = false)
    {
        const std::wstring second = withSecondary ? secondary + L"\\" + name : std::wstring();
        return std::make_unique<ZIniFileKey>((primary + L"\\" + name).c_str(), second.c_str(), readOnly, nullptr,
                                             false);
    }

    std::string PrimaryText(const std::wstring& name) { return IniFileText(primary + L"\\" + name + L".ini"); }
    std::string SecondaryText(const std::wstring& name) { return IniFileText(secondary + L"\\" + name + L".ini"); }
    bool WritePrimary(const std::wstring& name, const std::string& text)
    {
        return ZWriteFileBytes(primary + L"\\" + name + L".ini", kMark + text);
    }
    bool WriteSecondary(const std::wstring& name, const std::string& text)
    {
        return ZWriteFileBytes(secondary + L"\\" + name + L".ini", kMark + text);
    }
};

// Covers the whole route from factory through store to nested keys: a key becomes a folder, its
// values go into an .ini file beside that folder, and each value's name decides which tree
// receives it.
TEST_F(ZIniKeyTest, StoreWritesSubkeysAsFoldersWithFilesBeside)
{
    ZIniFileStoreFactory factory(primary.c_str(), secondary.c_str());
    const unsigned char data[] = {1, 2, 0xFF};
    {
        // The inner scope ends the keys first and the store after them, while the factory they
        // depend on is still alive. The files are examined only after that.
        ZProfileStore store(&factory);
        ZProfileKey sessions(store.GetRootKey(), L"Sessions", true);
        ZProfileKey host(sessions, L"Host", true);
        ASSERT_TRUE(host.IsOpen());
        EXPECT_TRUE(host.SetDword(L"Port", 22));
        // This name and Password belong to the secondary names, so both must be absent from the
        // primary file. The empty second entry checks that a list keeps blank entries.
        EXPECT_TRUE(host.SetStringList(L"Login Script V3", List({L"a", L""})));
        EXPECT_TRUE(host.SetString(L"Host", L"example"));
        EXPECT_TRUE(host.SetString(L"Password", L"secret"));
        EXPECT_TRUE(host.SetBinary(L"Key", data, sizeof(data)));
        EXPECT_TRUE(host.SetStringList(L"Hosts", List({L"x"})));
    }
    EXPECT_TRUE(ZPathExists(primary + L"\\Sessions\\Host"));
    EXPECT_TRUE(ZPathExists(secondary + L"\\Sessions\\Host"));
    EXPECT_EQ(ZReadFileBytes(primary + L"\\Sessions\\Host.ini").substr(0, 3), kMark);
    // Numbers and counts are eight hex digits, so 22 appears as 00000016 and three bytes as
    // 00000003. Bytes and list entries follow on lines of their own that begin with one space.
    EXPECT_EQ(PrimaryText(L"Sessions\\Host"),
              "D:\"Port\"=00000016\r\nS:\"Host\"=example\r\nB:\"Key\"=00000003\r\n 01 02 ff\r\n"
              "Z:\"Hosts\"=00000001\r\n x\r\n");
    // The empty list entry is a line holding just the leading space, and it is counted. Login
    // Script V3 was set before Password but comes after it: record order follows neither the order
    // of setting nor the alphabet, and the expected texts in these tests pin it.
    EXPECT_EQ(SecondaryText(L"Sessions\\Host"), "S:\"Password\"=secret\r\nZ:\"Login Script V3\"=00000002\r\n a\r\n \r\n");
    // Nothing was stored in the folders' own files.
    EXPECT_FALSE(ZPathExists(primary + L"\\Sessions.ini"));
    EXPECT_FALSE(ZPathExists(secondary + L"\\Sessions.ini"));
}

TEST_F(ZIniKeyTest, WithoutSecondaryTreeEverythingStaysInThePrimaryFile)
{
    // Windows treats R and r as the same folder, so this secondary path names the primary tree in
    // another spelling. The key must notice that and behave as if no secondary path had been
    // given.
    const std::wstring sameIgnoringCase = folder / L"r";
    // The cast gives both list elements the same pointer type; a plain nullptr beside a string
    // pointer would leave the list's element type undeducible.
    for (const std::wstring* second : {static_cast<const std::wstring*>(nullptr), &sameIgnoringCase}) {
        SCOPED_TRACE(second ? "secondary equal to primary" : "no secondary");
        {
            ZIniFileKey key((primary + L"\\K").c_str(), second ? (*second + L"\\K").c_str() : nullptr, false, nullptr,
                            false);
            EXPECT_TRUE(key.GetSecondaryPath().IsEmpty());
            key.SetString(L"Password", L"p");
            key.SetDword(L"Port", 1);
        }
        EXPECT_EQ(PrimaryText(L"K"), "S:\"Password\"=p\r\nD:\"Port\"=00000001\r\n");
        EXPECT_FALSE(ZPathExists(secondary + L"\\K.ini"));
        // Starts the second pass without a file, so its expected text cannot be met by records
        // left from the first pass.
        ASSERT_TRUE(DeleteFileW((primary + L"\\K.ini").c_str()));
    }
}

// Writes one value of each kind with awkward contents, then reads them through a second key, so
// the values must survive the trip through the file and not merely sit in memory.
TEST_F(ZIniKeyTest, TypedValuesRoundTrip)
{
    std::vector<unsigned char> big(100);
    // The product wraps at 256, for example 37 * 7 = 259 becomes 3, so the bytes spread over low
    // and high values and a misplaced byte shows up.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<unsigned char>(i * 7);
    {
        auto key = Key(L"K");
        key->SetDword(L"Number", 0xFEDCBA98);
        // Mixes two-byte and three-byte UTF-8 characters, a character that needs a surrogate pair,
        // and the = and quote characters of the record syntax. Quotes are allowed in a value,
        // though not in a name.
        key->SetString(L"Text", L"Gr\u00fc\u00dfe \u20ac \U0001F600 a=b \"q\"");
        key->SetString(L"Empty", L"");
        key->SetBinary(L"Nothing", nullptr, 0);
        key->SetBinary(L"Big", big.data(), big.size());
        // The spaces around the last entry are part of the value and must be told apart from the
        // single space that starts each entry line in the file.
        key->SetStringList(L"List", List({L"", L"one", L" two "}));
    }
    auto key = Key(L"K");
    unsigned long number = 0;
    EXPECT_TRUE(key->GetDword(L"Number", &number));
    EXPECT_EQ(number, 0xFEDCBA98ul);
    ZUnicodeString text;
    EXPECT_TRUE(key->GetString(L"Text", text));
    EXPECT_EQ(Wide(text), L"Gr\u00fc\u00dfe \u20ac \U0001F600 a=b \"q\"");
    EXPECT_TRUE(key->GetString(L"Empty", text));
    EXPECT_TRUE(text.IsEmpty());
    // The size is the buffer's capacity on the way in and the number of bytes on the way out. A
    // null buffer is accepted for an empty value, and 99 must be replaced by 0.
    size_t size = 99;
    EXPECT_TRUE(key->GetBinary(L"Nothing", nullptr, &size));
    EXPECT_EQ(size, 0u);
    std::vector<unsigned char> read(200);
    // A capacity of 50 is too small for the 100 stored bytes, so the call must fail instead of
    // returning a part.
    size = 50;
    EXPECT_FALSE(key->GetBinary(L"Big", read.data(), &size));
    // The argument is overwritten by calls, so the capacity has to be set again before the retry.
    size = read.size();
    EXPECT_TRUE(key->GetBinary(L"Big", read.data(), &size));
    read.resize(size);
    EXPECT_EQ(read, big);
    ZArray<ZUnicodeString> list;
    EXPECT_TRUE(key->GetStringList(L"List", list));
    EXPECT_EQ(Wide(list), (std::vector<std::wstring>{L"", L"one", L" two "}));
    // Other types, other names and other letter cases are not found.
    EXPECT_FALSE(key->GetString(L"Number", text));
    EXPECT_FALSE(key->GetDword(L"Text", &number));
    EXPECT_FALSE(key->GetStringList(L"Big", list));
    EXPECT_FALSE(key->GetDword(L"number", &number));
    EXPECT_FALSE(key->GetDword(L"Missing", &number));
    // The failed lookups above must leave the caller's variable as it was after the last
    // successful one.
    EXPECT_EQ(number, 0xFEDCBA98ul);
}

TEST_F(ZIniKeyTest, AccessListRoundTripsAsLines)
{
    // Maps access bits to the words used in the text form; the entry with a null name ends the
    // table.
    static const ZRightName rights[] = {{0x1, L"read"}, {0x2, L"write"}, {0, nullptr}};
    ZSecurityDescriptor descriptor(rights);
    descriptor.FromText(List({L"Everyone,allow,read write"}), nullptr);
    // The reference text is taken from the descriptor itself, so the later comparison is between
    // two results of ToText and not with the input line.
    ZArray<ZUnicodeString> written;
    descriptor.ToText(written, nullptr);
    // If the input line had not been parsed, both lists could be empty and the final comparison
    // would pass without proving anything.
    ASSERT_GT(written.GetCount(), 0u);
    {
        auto key = Key(L"K");
        ASSERT_TRUE(key->SetSecurity(L"Access", descriptor));
    }
    EXPECT_EQ(PrimaryText(L"K"), "Z:\"Access\"=00000001\r\n Everyone,allow,read write\r\n");
    auto key = Key(L"K");
    ZSecurityDescriptor read(rights);
    ASSERT_TRUE(key->GetSecurity(L"Access", read));
    ZArray<ZUnicodeString> lines;
    read.ToText(lines, nullptr);
    EXPECT_EQ(Wide(lines), Wide(written));
}

// Opening, reading, iterating and deleting an absent value must not cause a save, and a real
// change must rewrite just the file it belongs to.
TEST_F(ZIniKeyTest, ReadingOnlyLeavesFilesUntouched)
{
    // The bare LF and CR line ends are deliberate: a save writes CR LF, so even a rewrite with
    // identical values would change these bytes.
    ASSERT_TRUE(WritePrimary(L"K", "D:\"Port\"=00000016\nS:\"Host\"=h\r"));
    ASSERT_TRUE(WriteSecondary(L"K", "S:\"Password\"=p\r\n"));
    const std::string before = ZReadFileBytes(primary + L"\\K.ini");
    const std::uint64_t primaryTime = WriteTime(primary + L"\\K.ini");
    const std::uint64_t secondaryTime = WriteTime(secondary + L"\\K.ini");
    // File times come from a clock that advances in steps of several milliseconds. The pause makes
    // sure that a later write would get a different time.
    Sleep(20);
    {
        auto key = Key(L"K", true);
        unsigned long port = 0;
        ZUnicodeString text;
        EXPECT_TRUE(key->GetDword(L"Port", &port));
        EXPECT_TRUE(key->GetString(L"Password", text));
        std::unique_ptr<ZProfilePrivateKeyIterator> values(key->CreateIterator(true));
        EXPECT_EQ(Drain(*values).size(), 3u);
        // Deleting what is not there changes nothing either.
        EXPECT_TRUE(key->DeleteValue(L"Absent"));
    }
    EXPECT_EQ(ZReadFileBytes(primary + L"\\K.ini"), before);
    EXPECT_EQ(WriteTime(primary + L"\\K.ini"), primaryTime);
    EXPECT_EQ(WriteTime(secondary + L"\\K.ini"), secondaryTime);
    EXPECT_FALSE(ZPathExists(primary + L"\\K.ini.new"));
    // A change to one side rewrites that side's file only.
    Key(L"K", true)->SetDword(L"Port", 23);
    // 23 is 17 in hex. Both line ends are CR LF now, which shows that the whole file was written
    // anew and not patched in place.
    EXPECT_EQ(PrimaryText(L"K"), "D:\"Port\"=00000017\r\nS:\"Host\"=h\r\n");
    EXPECT_EQ(WriteTime(secondary + L"\\K.ini"), secondaryTime);
}

// A case-sensitive sort would put beta after Username; ignoring case it belongs between Alpha and
// Delta. The name beta is present in both files and must still be listed once.
TEST_F(ZIniKeyTest, ValueIteratorIsSortedIgnoringCaseAndSkipsDeletedValues)
{
    ASSERT_TRUE(WritePrimary(L"K", "D:\"beta\"=00000001\r\nS:\"Alpha\"=a\r\nZ:\"gamma\"=00000000\r\n"
                                   "B:\"Delta\"=00000000\r\nS:\"Password\"=legacy\r\n"));
    ASSERT_TRUE(WriteSecondary(L"K", "S:\"Username\"=u\r\nD:\"beta\"=00000002\r\n"));
    auto key = Key(L"K", true);
    std::unique_ptr<ZProfilePrivateKeyIterator> iterator(key->CreateIterator(true));
    // The deletion comes after the iterator was created, so the iterator must not hand out entries
    // that have been deleted since then.
    key->DeleteValue(L"gamma");
    EXPECT_EQ(Drain(*iterator), (std::vector<ZIteratorEntry>{
                                    {L"Alpha", 1}, {L"beta", 0}, {L"Delta", 2}, {L"Password", 1}, {L"Username", 1}}));
}

// Callers may destroy the key and go on reading the iterator, so whatever the iterator needs has
// to stay alive with it.
TEST_F(ZIniKeyTest, ValueIteratorOutlivesItsKey)
{
    ASSERT_TRUE(WritePrimary(L"K", "D:\"b\"=00000001\r\nS:\"a\"=x\r\n"));
    auto key = Key(L"K");
    std::unique_ptr<ZProfilePrivateKeyIterator> iterator(key->CreateIterator(true));
    key.reset();
    // Memory the key used is reused before the iterator is read.
    std::vector<std::unique_ptr<char[]>> churn;
    // The blocks are kept in the vector so that each allocation takes different memory; freeing
    // them inside the loop could fill the same block 200 times. The 0xCD pattern would make names
    // read from released memory visibly wrong.
    for (int i = 0; i < 200; ++i) {
        churn.emplace_back(new char[64]);
        std::memset(churn.back().get(), 0xCD, 64);
    }
    EXPECT_EQ(Drain(*iterator), (std::vector<ZIteratorEntry>{{L"a", 1}, {L"b", 0}}));
}

// A subkey may exist as a folder, as an .ini file or as both, and it must be listed once, with the
// type telling which.
TEST_F(ZIniKeyTest, SubkeyIteratorMergesFoldersAndFiles)
{
    const std::wstring k = primary + L"\\K";
    ASSERT_TRUE(CreateDirectoryW(k.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((k + L"\\Hosts").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((k + L"\\Folder").c_str(), nullptr));
    // hosts.ini joins the folder Hosts under the folder's spelling, and Zed.INI counts despite its
    // upper-case extension. The file named just .ini has no key name, and x.txt and Zed.ini.new do
    // not end in .ini, so these three are left out.
    for (const wchar_t* file : {L"hosts.ini", L"a.ini", L".ini", L"x.txt", L"Zed.INI", L"Zed.ini.new"})
        ASSERT_TRUE(ZWriteFileBytes(k + L"\\" + file, kMark));
    auto key = Key(L"K");
    std::unique_ptr<ZProfilePrivateKeyIterator> iterator(key->CreateIterator(false));
    EXPECT_EQ(Drain(*iterator),
              (std::vector<ZIteratorEntry>{{L"a", 6}, {L"Folder", 5}, {L"Hosts", 7}, {L"Zed", 6}}));
    // A key without a folder lists nothing.
    auto missing = Key(L"Missing");
    std::unique_ptr<ZProfilePrivateKeyIterator> none(missing->CreateIterator(false));
    EXPECT_TRUE(Drain(*none).empty());
}

// Pins the list of names that belong to the secondary tree by its length and its first and last
// entries, then stores a value under each name to see where it lands.
TEST_F(ZIniKeyTest, SecondaryValuesGoToTheSecondaryTree)
{
    const ZArray<ZUnicodeString>& names = ZIniFileKey::SecondaryValueNames();
    ASSERT_EQ(names.GetCount(), 26u);
    EXPECT_EQ(Wide(names[0]), L"Username");
    EXPECT_EQ(Wide(names[25]), L"Credential Title");
    EXPECT_TRUE(ZIniFileKey::IsSecondaryValueName(L"Normal Font v2"));
    EXPECT_FALSE(ZIniFileKey::IsSecondaryValueName(L"password"));
    {
        auto key = Key(L"K", true);
        // Every name gets a number, whatever kind of value it normally holds, because the name
        // alone decides the tree. The lower-case password differs from the listed spelling and
        // must go to the primary file.
        for (const ZUnicodeString& name : names)
            key->SetDword(name, 1);
        key->SetDword(L"password", 2);
    }
    const std::string secondaryText = SecondaryText(L"K");
    for (const ZUnicodeString& name : names) {
        const std::wstring wide = Wide(name);
        EXPECT_NE(secondaryText.find("D:\"" + std::string(wide.begin(), wide.end()) + "\"=00000001"), std::string::npos);
    }
    EXPECT_EQ(PrimaryText(L"K"), "D:\"password\"=00000002\r\n");
}

// A merge takes over the records of the given file, deletes that file and turns the secondary tree
// off for this key.
TEST_F(ZIniKeyTest, MergeSecondaryMovesValuesIntoThePrimaryFile)
{
    const std::wstring old = folder / L"Old";
    // Port is in both files with different values. The merged file's 9 must win over the primary
    // file's 1, while Host, which only the primary file has, is kept.
    ASSERT_TRUE(ZWriteFileBytes(old + L".ini", kMark + "S:\"Username\"=u\r\nD:\"Port\"=00000009\r\n"));
    ASSERT_TRUE(WritePrimary(L"K", "D:\"Port\"=00000001\r\nS:\"Host\"=h\r\n"));
    {
        auto key = Key(L"K", true);
        key->MergeSecondary(old.c_str());
        EXPECT_TRUE(key->GetSecondaryPath().IsEmpty());
        EXPECT_FALSE(ZPathExists(old + L".ini"));
        // Checked while the key is still alive: the merge itself writes the primary file and does
        // not wait for the key to end.
        EXPECT_EQ(PrimaryText(L"K"), "D:\"Port\"=00000009\r\nS:\"Host\"=h\r\nS:\"Username\"=u\r\n");
        // Later values of the list stay in the primary file too.
        key->SetString(L"Password", L"p");
    }
    EXPECT_EQ(PrimaryText(L"K"), "S:\"Password\"=p\r\nD:\"Port\"=00000009\r\nS:\"Host\"=h\r\nS:\"Username\"=u\r\n");
    EXPECT_FALSE(ZPathExists(secondary + L"\\K.ini"));
}

// Merging would delete the merged file: a spelling of the key's own path
// must be refused before anything is read, written or deleted.
TEST_F(ZIniKeyTest, MergeSecondaryRefusesTheKeysOwnPath)
{
    const std::wstring own = primary + L"\\K";
    std::wstring upper = own;
    for (wchar_t& ch : upper)
        ch = static_cast<wchar_t>(std::towupper(ch));
    std::wstring slashes = own;
    for (wchar_t& ch : slashes)
        ch = ch == L'\\' ? L'/' : ch;
    ASSERT_TRUE(CreateDirectoryW(own.c_str(), nullptr));
    ASSERT_TRUE(WritePrimary(L"K", "S:\"Username\"=u\r\nD:\"Port\"=00000001\r\n"));
    // The error code is looked at only when the link could not be made. ERROR_INVALID_FUNCTION is
    // accepted as the sign of a volume without hard links; other errors stop the test.
    ASSERT_TRUE(CreateHardLinkW((primary + L"\\Link.ini").c_str(), (own + L".ini").c_str(), nullptr) ||
                GetLastError() == ERROR_INVALID_FUNCTION)
        << GetLastError();
    const bool linked = ZPathExists(primary + L"\\Link.ini");
    ASSERT_TRUE(WriteSecondary(L"K", "S:\"Password\"=p\r\n"));
    const std::string primaryBefore = ZReadFileBytes(own + L".ini");
    const std::string secondaryBefore = ZReadFileBytes(secondary + L"\\K.ini");
    // The relative case needs the test folder as current directory. That setting belongs to the
    // whole process, so the old one is remembered and put back after the loop; the loop uses
    // EXPECT checks, which do not leave the test early.
    wchar_t current[MAX_PATH] = {};
    ASSERT_NE(GetCurrentDirectoryW(MAX_PATH, current), 0u);
    ASSERT_TRUE(SetCurrentDirectoryW(folder.Path().c_str()));
    // Each path leads to the key's own file under a different spelling. Comparing text is not
    // enough for the last case, since a hard link has an unrelated name; without link support that
    // case repeats the upper-case path.
    struct {
        const char* label;
        std::wstring path;
    } const cases[] = {
        {"other letter case", upper},
        {"forward slashes", slashes},
        {"trailing separator", own + L"\\"},
        {"dot dot", primary + L"\\Sub\\..\\K"},
        {"dot", primary + L"\\.\\K"},
        {"relative", L"R\\K"},
        {"long-path prefix", L"\\\\?\\" + own},
        {"hard link to its file", linked ? primary + L"\\Link" : upper},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        {
            auto key = Key(L"K", true);
            key->MergeSecondary(c.path.c_str());
            EXPECT_EQ(key->GetError()->GetCode(), static_cast<unsigned>(ERROR_INVALID_PARAMETER));
            // A refused merge must also leave the key's settings alone, so the secondary path is
            // still in use afterwards.
            EXPECT_EQ(Wide(key->GetSecondaryPath()), secondary + L"\\K");
        }
        // Read after the key is gone, so a save made while it was being destroyed would be noticed
        // too.
        EXPECT_EQ(ZReadFileBytes(own + L".ini"), primaryBefore);
        EXPECT_EQ(ZReadFileBytes(secondary + L"\\K.ini"), secondaryBefore);
    }
    ASSERT_TRUE(SetCurrentDirectoryW(current));
    // Another key's file is merged as before.
    ASSERT_TRUE(WritePrimary(L"Other", "S:\"Account\"=a\r\n"));
    Key(L"K", true)->MergeSecondary((primary + L"\\Other").c_str());
    EXPECT_FALSE(ZPathExists(primary + L"\\Other.ini"));
    EXPECT_NE(PrimaryText(L"K").find("S:\"Account\"=a\r\n"), std::string::npos);
}

// A key that has not read its file yet answers Is Session and Is Command List with 1 as soon as
// the file exists, whatever the file says. Once the key has read its contents, the stored records
// decide.
TEST_F(ZIniKeyTest, SessionShortcutAnswersBeforeAnythingIsRead)
{
    ASSERT_TRUE(WritePrimary(L"K", "D:\"Is Session\"=00000000\r\nD:\"Port\"=00000001\r\n"));
    unsigned long value = 7;
    // A new key is used for each shortcut query, because a key that has already loaded its file
    // would give the stored 0 here.
    EXPECT_TRUE(Key(L"K")->GetDword(L"Is Session", &value));
    EXPECT_EQ(value, 1u);
    EXPECT_TRUE(Key(L"K")->GetDword(L"Is Command List", &value));
    EXPECT_EQ(value, 1u);
    auto key = Key(L"K");
    // Asking for an ordinary value makes the key read the file, which switches the two queries
    // below to the real contents.
    EXPECT_TRUE(key->GetDword(L"Port", &value));
    EXPECT_TRUE(key->GetDword(L"Is Session", &value));
    EXPECT_EQ(value, 0u);
    EXPECT_FALSE(key->GetDword(L"Is Command List", &value));
    value = 7;
    EXPECT_FALSE(Key(L"Missing")->GetDword(L"Is Session", &value));
    // A folder that happens to be named Dir.ini must not count as the key's file. Neither failed
    // query may touch the value, which is why it was set to 7 first.
    ASSERT_TRUE(CreateDirectoryW((primary + L"\\Dir.ini").c_str(), nullptr));
    EXPECT_FALSE(Key(L"Dir")->GetDword(L"Is Session", &value));
    EXPECT_EQ(value, 7u);
}

// A stray line ends the reading, yet the rest of the file comes back after
// the records, byte for byte.
TEST_F(ZIniKeyTest, UnreadRemainderIsKeptVerbatim)
{
    // Holds what a careless rewrite would alter: a well-formed record behind the stray line, mixed
    // line ends, bytes that are not valid UTF-8, and a last line without an end.
    const std::string remainder = "garbage line\nD:\"After\"=00000003\r\n[Section]\r\xFF\xFE broken \xC3\r\nS:\"x\"=y";
    ASSERT_TRUE(WritePrimary(L"K", "D:\"One\"=00000001\r\nS:\"Two\"=2\n" + remainder));
    {
        auto key = Key(L"K");
        unsigned long value = 0;
        EXPECT_TRUE(key->GetDword(L"One", &value));
        EXPECT_FALSE(key->GetDword(L"After", &value));
        key->SetString(L"Two", L"changed");
        key->SetDword(L"Three", 3);
    }
    // The new record goes in front of the remainder. Appended behind it, the record would join the
    // unfinished last line and would not be read again.
    const std::string rewritten = "D:\"One\"=00000001\r\nS:\"Two\"=changed\r\nD:\"Three\"=00000003\r\n" + remainder;
    EXPECT_EQ(PrimaryText(L"K"), rewritten);
    // Stable over further saves; a record cut short keeps all its lines.
    {
        auto key = Key(L"K");
        key->SetDword(L"One", 5);
    }
    EXPECT_EQ(PrimaryText(L"K"), "D:\"One\"=00000005\r\nS:\"Two\"=changed\r\nD:\"Three\"=00000003\r\n" + remainder);
    // The list announces three entries but only two indented lines follow. The record must then
    // pass into the remainder whole, header included, instead of being saved as a shorter list.
    ASSERT_TRUE(WritePrimary(L"L", "D:\"One\"=00000001\r\nZ:\"List\"=00000003\r\n a\r\n b\r\nD:\"n\"=00000001\r\n"));
    {
        auto key = Key(L"L");
        key->SetDword(L"One", 2);
    }
    EXPECT_EQ(PrimaryText(L"L"), "D:\"One\"=00000002\r\nZ:\"List\"=00000003\r\n a\r\n b\r\nD:\"n\"=00000001\r\n");
}

TEST_F(ZIniKeyTest, UnreadRemainderOfUtf16FileIsKeptAsText)
{
    // The remainder cannot keep its bytes here, since the file is saved as UTF-8; its characters
    // and its mixed line ends must stay the same.
    const std::wstring text = L"D:\"One\"=00000001\r\nstray \u00e9\u20ac\r\nS:\"x\"=y\rCR only\nLF only\r\n";
    std::string bytes = "\xFF\xFE";
    // Stores the low byte first, matching the FF FE mark: the euro sign 20AC becomes AC 20.
    for (wchar_t ch : text) {
        bytes += static_cast<char>(ch & 0xFF);
        bytes += static_cast<char>(ch >> 8);
    }
    ASSERT_TRUE(ZWriteFileBytes(primary + L"\\K.ini", bytes));
    {
        auto key = Key(L"K");
        key->SetDword(L"Two", 2);
    }
    EXPECT_EQ(ZReadFileBytes(primary + L"\\K.ini"),
              kMark + "D:\"One\"=00000001\r\nD:\"Two\"=00000002\r\nstray \xC3\xA9\xE2\x82\xAC\r\nS:\"x\"=y\rCR only\nLF only\r\n");
}

// A high surrogate without its low one cannot be stored by a caller, but a
// file may hold one (in its three-byte form, or in UTF-16); it is kept.
TEST_F(ZIniKeyTest, LoneHighSurrogateReadFromAFileIsWrittenBackAsItWas)
{
    std::string utf16 = "\xFF\xFE";
    // The literal is split after D800 because the letter b is itself a hex digit and would
    // otherwise be taken into the escape. The same split is needed after \x80 below.
    for (wchar_t ch : std::wstring(L"S:\"Lone\"=a\xD800" L"b\r\nD:\"One\"=00000001\r\n")) {
        utf16 += static_cast<char>(ch & 0xFF);
        utf16 += static_cast<char>(ch >> 8);
    }
    for (const std::string& bytes : {kMark + "S:\"Lone\"=a\xED\xA0\x80" "b\r\nD:\"One\"=00000001\r\n", utf16}) {
        ASSERT_TRUE(ZWriteFileBytes(primary + L"\\K.ini", bytes));
        {
            auto key = Key(L"K");
            ZUnicodeString text;
            ASSERT_TRUE(key->GetString(L"Lone", text));
            EXPECT_EQ(Wide(text), std::wstring(L"a\xD800" L"b"));
            // An unrelated change forces a save, so the untouched string has to be written out
            // again. Both input encodings must end in the same three bytes, ED A0 80.
            key->SetDword(L"One", 2);
        }
        EXPECT_EQ(PrimaryText(L"K"), "S:\"Lone\"=a\xED\xA0\x80" "b\r\nD:\"One\"=00000002\r\n");
    }
}

// A file cut off inside its last character still ends with a whole line: the
// record on it is read, and a save writes it back unchanged (without the
// stray bytes).
TEST_F(ZIniKeyTest, LastRecordBeforeACutOffCharacterIsRead)
{
    std::string utf16 = "\xFE\xFF";
    // Big-endian UTF-16 to match the FE FF mark: each ASCII character is preceded by a zero byte.
    // The braces build a two-character string, whereas a literal starting with \0 would be taken
    // as empty.
    for (char ch : std::string("D:\"One\"=00000001\r\nS:\"Last\"=value"))
        utf16 += std::string{'\0', ch};
    const struct {
        const char* label;
        std::string bytes;
    } cases[] = {
        {"UTF-8 lead byte", kMark + "D:\"One\"=00000001\r\nS:\"Last\"=value\xC3"},
        {"UTF-8 three of four bytes", kMark + "D:\"One\"=00000001\r\nS:\"Last\"=value\xF0\x9F\x98"},
        {"odd UTF-16 byte", utf16 + "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(ZWriteFileBytes(primary + L"\\K.ini", c.bytes));
        ZUnicodeString text;
        {
            auto key = Key(L"K");
            ASSERT_TRUE(key->GetString(L"Last", text));
            EXPECT_EQ(Wide(text), L"value");
            key->SetDword(L"One", 2);
        }
        // The last record gains the line end it lacked, and the incomplete character is gone. The
        // UTF-16 case also comes out as UTF-8.
        EXPECT_EQ(PrimaryText(L"K"), "D:\"One\"=00000002\r\nS:\"Last\"=value\r\n");
        ASSERT_TRUE(Key(L"K")->GetString(L"Last", text));
        EXPECT_EQ(Wide(text), L"value");
    }
}

// One input that a setter must turn down. The text is unused for numbers and binary values; for
// lists it becomes the second entry, behind a valid one.
struct ZRefusedCase {
    const char* label;
    int setter;  // 0 number, 1 string, 2 binary, 3 list
    const wchar_t* name;
    const wchar_t* text;
};

// Names stand between quotes on a single line, so a quote or a line break would end them early. A
// line break in a value would do the same to the value: the StringWithLF text would come back as a
// separate record called Injected.
const ZRefusedCase kRefusedCases[] = {
    {"NameWithQuote", 0, L"a\"b", nullptr},
    {"NameWithCR", 1, L"a\rb", L"x"},
    {"NameWithLF", 2, L"a\nb", nullptr},
    {"EmptyName", 0, L"", nullptr},
    {"NullName", 1, nullptr, L"x"},
    {"NameWithLoneSurrogate", 1, L"a\xD800", L"x"},
    {"StringWithLF", 1, L"Host", L"line\nD:\"Injected\"=00000001"},
    {"StringWithCR", 1, L"Host", L"a\rb"},
    {"StringWithLoneSurrogate", 1, L"Host", L"a\xDBFFz"},
    {"ListEntryWithLF", 3, L"List", L"ok\n"},
    {"ListEntryWithCR", 3, L"List", L"\r"},
};

class ZIniRefusedTest : public ZIniKeyTest, public ::testing::WithParamInterface<ZRefusedCase> {};

// Both names used by the value cases already exist in the file, so a refusal must keep the old
// value as well as reject the new one.
TEST_P(ZIniRefusedTest, SetterRefusesWhatWouldCorruptTheFile)
{
    const ZRefusedCase& c = GetParam();
    ASSERT_TRUE(WritePrimary(L"K", "S:\"Host\"=old\r\nZ:\"List\"=00000001\r\n a\r\n"));
    {
        auto key = Key(L"K");
        const unsigned char byte = 1;
        // Starts as true so that the expectation below fails unless the setter really reported a
        // refusal.
        bool stored = true;
        switch (c.setter) {
        case 0:
            stored = key->SetDword(c.name, 1);
            break;
        case 1:
            stored = key->SetString(c.name, c.text);
            break;
        case 2:
            stored = key->SetBinary(c.name, &byte, 1);
            break;
        default:
            stored = key->SetStringList(c.name, List({L"fine", c.text}));
            break;
        }
        EXPECT_FALSE(stored);
        EXPECT_EQ(key->GetError()->GetCode(), static_cast<unsigned>(ERROR_INVALID_PARAMETER));
        // A valid change next to it is saved; the refused one left no trace.
        EXPECT_TRUE(key->SetDword(L"Valid", 1));
    }
    EXPECT_EQ(PrimaryText(L"K"), "S:\"Host\"=old\r\nD:\"Valid\"=00000001\r\nZ:\"List\"=00000001\r\n a\r\n");
}

// GoogleTest builds the test names from the labels, so these must be unique and consist of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Values, ZIniRefusedTest, ::testing::ValuesIn(kRefusedCases),
                         [](const ::testing::TestParamInfo<ZRefusedCase>& info) { return std::string(info.param.label); });

// A failed read is remembered: the key may accept changes afterwards, but saving them would
// replace contents it has never seen, so each save has to fail.
TEST_F(ZIniKeyTest, FileThatCouldNotBeReadIsNeverReplaced)
{
    ASSERT_TRUE(WritePrimary(L"K", "S:\"Host\"=precious\r\n"));
    const std::string before = ZReadFileBytes(primary + L"\\K.ini");
    auto key = Key(L"K");
    // Share mode 0 keeps other opens out while the handle lives. The key was created earlier
    // without touching the file; its first read happens in GetString below and hits the lock.
    ZKernelHandle exclusive(CreateFileW((primary + L"\\K.ini").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(exclusive.valid());
    ZUnicodeString host;
    EXPECT_FALSE(key->GetString(L"Host", host));
    EXPECT_EQ(key->GetError()->GetCode(), static_cast<unsigned>(ERROR_SHARING_VIOLATION));
    exclusive.reset();
    // The file is free again, but what the key holds is not the file.
    EXPECT_TRUE(key->SetString(L"Port", L"1"));
    // The lock is gone, yet the save still reports the sharing violation from the failed read. The
    // key does not try to read again.
    EXPECT_FALSE(key->Save());
    EXPECT_EQ(key->GetError()->GetCode(), static_cast<unsigned>(ERROR_SHARING_VIOLATION));
    // Ending the key would normally save the pending Port value, so the file is compared only
    // after that.
    key.reset();
    EXPECT_EQ(ZReadFileBytes(primary + L"\\K.ini"), before);
}

// Deleting a value must remove its text from disk in both trees, not just hide it from later
// lookups.
TEST_F(ZIniKeyTest, DeletedSecretIsGoneFromItsFile)
{
    {
        auto key = Key(L"K", true);
        key->SetString(L"Password", L"secret");
        key->SetDword(L"Port", 1);
    }
    // Proves that the secret had reached the file; otherwise its absence later on would mean
    // nothing.
    ASSERT_NE(SecondaryText(L"K").find("secret"), std::string::npos);
    {
        auto key = Key(L"K", true);
        EXPECT_TRUE(key->DeleteValue(L"Password"));
    }
    EXPECT_EQ(SecondaryText(L"K"), "");
    ZUnicodeString read;
    EXPECT_FALSE(Key(L"K", true)->GetString(L"Password", read));
    // A copy in the primary file, written before the secondary tree was used,
    // goes as well.
    ASSERT_TRUE(WritePrimary(L"K", "D:\"Port\"=00000001\r\nS:\"Password\"=legacy\r\n"));
    ASSERT_TRUE(WriteSecondary(L"K", "S:\"Password\"=secret\r\n"));
    Key(L"K", true)->DeleteValue(L"Password");
    EXPECT_EQ(PrimaryText(L"K"), "D:\"Port\"=00000001\r\n");
    EXPECT_EQ(SecondaryText(L"K"), "");
}

// A record may sit in the tree that its name would not choose. An ordinary save leaves it there,
// and only Rewrite moves it to where it belongs.
TEST_F(ZIniKeyTest, RecordsFoundInTheOtherTreeSurviveARewrite)
{
    // A list value in the primary file stays when only that file changes.
    ASSERT_TRUE(WritePrimary(L"K", "D:\"Port\"=00000001\r\nS:\"Password\"=legacy\r\n"));
    // Changing Port rewrites the primary file alone. Password has to stay in it, because dropping
    // it there without writing the secondary file would lose the value.
    Key(L"K", true)->SetDword(L"Port", 2);
    EXPECT_EQ(PrimaryText(L"K"), "S:\"Password\"=legacy\r\nD:\"Port\"=00000002\r\n");
    EXPECT_FALSE(ZPathExists(secondary + L"\\K.ini"));
    // An ordinary value in the secondary file stays when only that file changes.
    ASSERT_TRUE(WriteSecondary(L"L", "S:\"Username\"=u\r\nS:\"Color\"=blue\r\n"));
    Key(L"L", true)->SetString(L"Username", L"v");
    EXPECT_EQ(SecondaryText(L"L"), "S:\"Username\"=v\r\nS:\"Color\"=blue\r\n");
    EXPECT_FALSE(ZPathExists(primary + L"\\L.ini"));
    // Rewrite puts every value in its own tree, each exactly once.
    ASSERT_TRUE(WriteSecondary(L"K", "S:\"Username\"=u\r\nS:\"Color\"=blue\r\n"));
    auto key = Key(L"K", true);
    // Password moves to the secondary file and Color to the primary one. Both files are checked
    // while the key lives, so Rewrite must have written them itself.
    key->Rewrite();
    EXPECT_EQ(PrimaryText(L"K"), "D:\"Port\"=00000002\r\nS:\"Color\"=blue\r\n");
    EXPECT_EQ(SecondaryText(L"K"), "S:\"Password\"=legacy\r\nS:\"Username\"=u\r\n");
    ZUnicodeString text;
    EXPECT_TRUE(key->GetString(L"Password", text));
    EXPECT_EQ(Wide(text), L"legacy");
    // Ending the key must not save a second, different arrangement over the one just checked.
    key.reset();
    EXPECT_EQ(SecondaryText(L"K"), "S:\"Password\"=legacy\r\nS:\"Username\"=u\r\n");
}

// The new value goes to the primary tree, where its name belongs, so the old record in the
// secondary file has to be removed in the same save. Left there, it would be a second, outdated
// Color for the next reader.
TEST_F(ZIniKeyTest, ChangedValueFoundInTheOtherTreeDoesNotComeBack)
{
    ASSERT_TRUE(WriteSecondary(L"K", "S:\"Color\"=blue\r\n"));
    Key(L"K", true)->SetString(L"Color", L"red");
    ZUnicodeString text;
    EXPECT_TRUE(Key(L"K", true)->GetString(L"Color", text));
    EXPECT_EQ(Wide(text), L"red");
    EXPECT_EQ(PrimaryText(L"K"), "S:\"Color\"=red\r\n");
    EXPECT_EQ(SecondaryText(L"K"), "");
}

// The store's root is the folder K, with Sibling.ini beside it as something a name could reach by
// climbing out.
TEST_F(ZIniKeyTest, SubkeyNamesThatLeaveTheKeyAreRefused)
{
    const std::wstring k = primary + L"\\K";
    ASSERT_TRUE(CreateDirectoryW(k.c_str(), nullptr));
    ASSERT_TRUE(ZWriteFileBytes(primary + L"\\Sibling.ini", kMark));
    ZIniFileStoreFactory factory(k.c_str(), nullptr);
    ZProfileStore store(&factory);
    // An empty name would mean the key itself, and a\..\.. ends in the parent folder. Windows
    // drops trailing dots and spaces from path components, so names such as "..." or ".. " must be
    // refused along with the plain forms.
    for (const wchar_t* name : {L"", L".", L"..", L"..\\Sibling", L"a\\..\\..", L"a/../..", L"a\\\\b", L"\\a", L"a\\",
                                L"...", L".. ", L"a\\. \\b"}) {
        SCOPED_TRACE(std::wstring(name));
        EXPECT_FALSE(store.GetRootKey().DeleteSubKey(name));
        EXPECT_EQ(store.GetRootKey().GetError()->GetCode(), static_cast<unsigned>(ERROR_INVALID_PARAMETER));
        EXPECT_FALSE(store.GetRootKey().HasSubKey(name));
        // Even with creation requested, a refused name must give a key that is not open.
        ZProfileKey sub(store.GetRootKey(), name, true);
        EXPECT_FALSE(sub.IsOpen());
    }
    EXPECT_TRUE(ZPathExists(k));
    EXPECT_TRUE(ZPathExists(primary + L"\\Sibling.ini"));
    // Names with ordinary dots are fine.
    ZProfileKey dotted(store.GetRootKey(), L"a.b\\.c", true);
    EXPECT_TRUE(dotted.IsOpen());
    EXPECT_TRUE(ZPathExists(k + L"\\a.b\\.c"));
}

TEST_F(ZIniKeyTest, DeleteSubKeyRemovesBothTrees)
{
    for (const std::wstring& root : {primary, secondary}) {
        ASSERT_TRUE(CreateDirectoryW((root + L"\\K").c_str(), nullptr));
        ASSERT_TRUE(CreateDirectoryW((root + L"\\K\\Sub").c_str(), nullptr));
        ASSERT_TRUE(ZWriteFileBytes(root + L"\\K\\Sub\\Deep.ini", kMark));
        ASSERT_TRUE(ZWriteFileBytes(root + L"\\K\\Sub.ini", kMark));
        // The .ini.new file can hold values too, here a password, so leaving it behind would keep
        // deleted data on disk.
        ASSERT_TRUE(ZWriteFileBytes(root + L"\\K\\Sub.ini.new", kMark + "S:\"Password\"=stale\r\n"));
    }
    ZIniFileKey key((primary + L"\\K").c_str(), (secondary + L"\\K").c_str(), false, nullptr, false);
    EXPECT_TRUE(key.HasSubKey(L"Sub"));
    EXPECT_TRUE(key.DeleteSubKey(L"Sub"));
    for (const std::wstring& root : {primary, secondary}) {
        EXPECT_FALSE(ZPathExists(root + L"\\K\\Sub"));
        EXPECT_FALSE(ZPathExists(root + L"\\K\\Sub.ini"));
        EXPECT_FALSE(ZPathExists(root + L"\\K\\Sub.ini.new"));
        EXPECT_TRUE(ZPathExists(root + L"\\K"));
    }
    EXPECT_FALSE(key.HasSubKey(L"Sub"));
    // Deleting a subkey that does not exist counts as success, and so does deleting below a key
    // whose own folder is missing.
    EXPECT_TRUE(key.DeleteSubKey(L"Never"));
    ZIniFileKey orphan((folder / L"Nowhere\\K").c_str(), nullptr, false, nullptr, false);
    EXPECT_TRUE(orphan.DeleteSubKey(L"Sub"));
}

TEST_F(ZIniKeyTest, CheckNameLengthUsesTheVolumeLimit)
{
    auto key = Key(L"K", true);
    DWORD component = 0;
    // The first three characters are the drive root, such as C:\, which is the form
    // GetVolumeInformationW expects.
    const std::wstring root = primary.substr(0, 3);
    ASSERT_TRUE(GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, &component, nullptr, nullptr, 0));
    // With a component limit of 255 this gives 255 - (3 + 1) = 251, so 251 characters must fit and
    // 252 must not.
    const size_t limit = component - (root.size() + 1);
    struct {
        size_t length;
        bool fits;
    } const cases[] = {{10, true}, {limit, true}, {limit + 1, false}, {300, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        ZRef<IReportMessageParams> error;
        EXPECT_EQ(key->CheckNameLength(std::wstring(c.length, L'n'), error.put()), c.fits);
        // An error object is handed out on success as well, with code 0. A caller that does not
        // want it may pass null and gets the same answer.
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->GetCode(), c.fits ? 0u : static_cast<unsigned>(ERROR_FILENAME_EXCED_RANGE));
        EXPECT_EQ(key->CheckNameLength(std::wstring(c.length, L'n'), nullptr), c.fits);
    }
}

// Eight levels of 41 characters add 328 to the base path, beyond the classic MAX_PATH of 260,
// while each single name stays short. Only the total length is put to the test.
TEST_F(ZIniKeyTest, LongKeyPathsWork)
{
    std::wstring path = primary;
    for (int level = 0; level < 8; ++level)
        path += L"\\" + std::wstring(40, static_cast<wchar_t>(L'a' + level));
    ASSERT_GT(path.size(), 300u);
    {
        // The final true has the key create its folder at once, including the missing levels above
        // it, and no error may be recorded.
        ZIniFileKey key(path.c_str(), nullptr, false, nullptr, true);
        EXPECT_EQ(key.GetError()->GetCode(), 0u);
        key.SetString(L"Deep", L"value");
    }
    ZIniFileKey key(path.c_str(), nullptr, false, nullptr, false);
    ZUnicodeString text;
    EXPECT_TRUE(key.GetString(L"Deep", text));
    EXPECT_EQ(Wide(text), L"value");
}

TEST_F(ZIniKeyTest, ReadOnlyKeysNeverWrite)
{
    {
        auto key = Key(L"K", true, true);
        EXPECT_FALSE(key->IsWritable());
        // A read-only key still takes changes in memory and reports success. Only Save tells that
        // they cannot be written, and ending the key drops them.
        EXPECT_TRUE(key->SetDword(L"Port", 1));
        EXPECT_FALSE(key->Save());
    }
    EXPECT_FALSE(ZPathExists(primary + L"\\K.ini"));
    ZIniFileStoreFactory factory(primary.c_str(), nullptr);
    {
        ZProfileStore store(&factory, true);
        ZProfileKey sub(store.GetRootKey(), L"Sub", false);
        EXPECT_FALSE(sub.IsWritable());
        sub.SetDword(L"Port", 1);
    }
    EXPECT_FALSE(ZPathExists(primary + L"\\Sub.ini"));
    ASSERT_TRUE(WritePrimary(L"Locked", ""));
    ASSERT_TRUE(SetFileAttributesW((primary + L"\\Locked.ini").c_str(), FILE_ATTRIBUTE_READONLY));
    // Writability also depends on the file: the read-only attribute rules it out, while a file
    // that does not exist yet counts as writable.
    EXPECT_FALSE(Key(L"Locked")->IsWritable());
    EXPECT_TRUE(Key(L"Free")->IsWritable());
}

// Follows one key through setting, explicit saving and deleting while it stays open, then looks at
// the same file through a read-only store.
TEST_F(ZIniKeyTest, ProfileKeySavesOnRequestAndTellsWhichValuesItHolds)
{
    ZIniFileStoreFactory factory(primary.c_str(), secondary.c_str());
    ZProfileStore store(&factory);
    ZProfileKey key(store.GetRootKey(), L"K", true);
    const unsigned char bytes[] = {1};
    ASSERT_TRUE(key.SetDword(L"Port", 22));
    ASSERT_TRUE(key.SetString(L"Password", L"p"));
    ASSERT_TRUE(key.SetBinary(L"Key", bytes, sizeof bytes));
    ASSERT_TRUE(key.SetStringList(L"Hosts", List({L"a"})));
    const struct {
        const wchar_t* name;
        unsigned type;
    } held[] = {{L"Port", 0}, {L"Password", 1}, {L"Key", 2}, {L"Hosts", 3}};
    for (const auto& value : held) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(value.name)));
        // 9 is not a type code, so a query that returned true without filling in the type would be
        // caught.
        unsigned type = 9;
        ASSERT_TRUE(key.GetValueType(value.name, type));
        EXPECT_EQ(type, value.type);
    }

    // Written while the key lives, each value to its own tree.
    ASSERT_TRUE(key.Save()) << key.GetError()->GetCode();
    EXPECT_EQ(PrimaryText(L"K"), "D:\"Port\"=00000016\r\nB:\"Key\"=00000001\r\n 01\r\nZ:\"Hosts\"=00000001\r\n a\r\n");
    EXPECT_EQ(SecondaryText(L"K"), "S:\"Password\"=p\r\n");
    const std::uint64_t written = WriteTime(primary + L"\\K.ini");
    // With nothing changed since the last save, Save succeeds without writing, which the unchanged
    // file time shows.
    EXPECT_TRUE(key.Save());
    EXPECT_EQ(WriteTime(primary + L"\\K.ini"), written);

    // Names are exact; deleting what is not there still succeeds, and only
    // the query tells the two apart.
    unsigned type = 9;
    EXPECT_FALSE(key.GetValueType(L"port", type));
    EXPECT_FALSE(key.GetValueType(L"Absent", type));
    EXPECT_EQ(type, 9u);
    EXPECT_TRUE(key.DeleteValue(L"Absent"));
    EXPECT_TRUE(key.DeleteValue(L"Port"));
    EXPECT_FALSE(key.GetValueType(L"Port", type));
    ASSERT_TRUE(key.Save());
    EXPECT_EQ(PrimaryText(L"K"), "B:\"Key\"=00000001\r\n 01\r\nZ:\"Hosts\"=00000001\r\n a\r\n");

    // A key that cannot write says so, with the reason.
    ZProfileStore readOnly(&factory, true);
    ZProfileKey reader(readOnly.GetRootKey(), L"K", false);
    EXPECT_TRUE(reader.GetValueType(L"Key", type));
    EXPECT_EQ(type, 2u);
    EXPECT_TRUE(reader.Save()) << "nothing changed, nothing to write";
    // The read-only key saved successfully just before because it had no changes. One pending
    // change is what turns Save into an access error.
    ASSERT_TRUE(reader.SetDword(L"Port", 1));
    EXPECT_FALSE(reader.Save());
    EXPECT_EQ(reader.GetError()->GetCode(), static_cast<unsigned>(ERROR_ACCESS_DENIED));
}

// Keys on several threads at once, each large enough to take its memory in
// whole blocks, which keys share once freed.
TEST_F(ZIniKeyTest, LargeKeysOnManyThreadsKeepTheirOwnValues)
{
    constexpr int kThreads = 8;
    constexpr int kValues = 3000;
    std::vector<std::thread> threads;
    // Each thread counts in its own element and the vector keeps its size, so no lock is needed.
    // The counts are read after all threads have been joined.
    std::vector<int> wrong(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop variable changes while threads
        // are running. The other captures are references, valid because the threads are joined
        // before those objects go away.
        threads.emplace_back([&, t] {
            const std::wstring base = primary + L"\\T" + std::to_wstring(t);
            for (int round = 0; round < 3; ++round) {
                {
                    // This key ends with the inner scope and thereby saves its 3000 values, so the
                    // read-only key opened next has to take them from the file.
                    ZIniFileKey key(base.c_str(), nullptr, false, nullptr, false);
                    for (int i = 0; i < kValues; ++i)
                        key.SetString((L"N" + std::to_wstring(i)).c_str(),
                                      (std::to_wstring(t) + L"/" + std::to_wstring(round) + L"/" + std::to_wstring(i))
                                          .c_str());
                }
                ZIniFileKey key(base.c_str(), nullptr, true, nullptr, false);
                for (int i = 0; i < kValues; ++i) {
                    ZUnicodeString text;
                    const std::wstring expected =
                        std::to_wstring(t) + L"/" + std::to_wstring(round) + L"/" + std::to_wstring(i);
                    if (!key.GetString((L"N" + std::to_wstring(i)).c_str(), text) || Wide(text) != expected)
                        ++wrong[t];
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

TEST_F(ZIniKeyTest, FolderCreationFailureIsRecordedAndSavingStillWorks)
{
    // A plain file stands where a parent folder would be needed, so the folder for the key below
    // cannot be created. The constructor has to record the error and leave the key usable.
    ASSERT_TRUE(ZWriteFileBytes(folder / L"File", "x"));
    {
        ZIniFileKey key((folder / L"File\\K").c_str(), nullptr, false, nullptr, true);
        EXPECT_NE(key.GetError()->GetCode(), 0u);
    }
    {
        // Neither New nor Deeper exists and the key was not asked to create a folder, so saving
        // itself has to create the folders that the file needs.
        ZIniFileKey key((folder / L"New\\Deeper\\K").c_str(), nullptr, false, nullptr, false);
        key.SetDword(L"Port", 1);
        EXPECT_TRUE(key.Save());
    }
    EXPECT_EQ(IniFileText(folder / L"New\\Deeper\\K.ini"), "D:\"Port\"=00000001\r\n");
}

} // namespace
