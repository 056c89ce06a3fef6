#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "zutils/ZModuleHandles.h"
#include "zutils/ZStatusCodes.h"

namespace {

// Every code the library raises, with the number of inserts its producers
// attach. A code added to the table source without a row here, or a row
// without its message, fails the tests below.
struct RaisedCode {
    unsigned code;
    size_t inserts;
};

const RaisedCode raisedCodes[] = {
    {0x61040050, 1}, {0x6104008E, 2}, {0x610400A0, 0}, {0x610400A1, 0}, {0x610400A2, 1}, {0x610400A4, 3},
    {0x610400B6, 3}, {0x610400C8, 0}, {0x610400C9, 0}, {0x610400CA, 2}, {0x610400CC, 2}, {0xA1040057, 1},
    {0xE1040001, 0}, {0xE1040004, 0}, {0xE1040005, 0}, {0xE1040006, 0}, {0xE1040007, 0}, {0xE1040008, 0},
    {0xE1040009, 0}, {0xE104000A, 0}, {0xE104000B, 0}, {0xE104000C, 0}, {0xE104000D, 0}, {0xE104000E, 0},
    {0xE104000F, 0}, {0xE1040010, 0}, {0xE1040011, 0}, {0xE1040012, 0}, {0xE1040013, 0}, {0xE1040014, 0},
    {0xE1040015, 0}, {0xE1040017, 1}, {0xE1040018, 3}, {0xE104001C, 0}, {0xE104001D, 0}, {0xE104001E, 0},
    {0xE104001F, 0}, {0xE1040033, 0}, {0xE1040034, 0}, {0xE1040035, 0}, {0xE1040036, 0}, {0xE1040037, 0},
    {0xE1040038, 0}, {0xE1040039, 0}, {0xE104003C, 0}, {0xE1040040, 0}, {0xE104004C, 0}, {0xE104004D, 0}, {0xE104004E, 0},
    {0xE104004F, 2}, {0xE1040051, 0}, {0xE104006A, 1}, {0xE104006B, 1}, {0xE1040075, 0}, {0xE1040083, 0},
    {0xE1040084, 0}, {0xE1040085, 0}, {0xE1040087, 0}, {0xE1040088, 0}, {0xE104008C, 0}, {0xE104009C, 2},
    {0xE10400A3, 0}, {0xE10400B1, 0}, {0xE10400B9, 0}, {0xE10400C7, 0}, {0xE10400CD, 0}, {0xE10400CF, 2},
    {0xE1040100, 0}, {0xE1040101, 0}, {0xE1040102, 0}, {0xE1040103, 0},
    {0xE1040110, 2}, {0xE1040111, 0}, {0xE1040112, 0}, {0xE1040113, 1}, {0xE1040114, 0}, {0xE1040115, 0},
    {0xE1040116, 0},
    {0xE1040130, 0}, {0xE1040131, 0},
};

struct ListedMessage {
    const char* name;
    unsigned code;
};

const ListedMessage listedMessages[] = {
#define ZUTILS_MESSAGE(name) {#name, name},
#include "zutils/ZUtilsMessagesList.inc"
#undef ZUTILS_MESSAGE
};

// The table's own text of code, inserts as written; empty when missing.
std::wstring LibraryTemplate(unsigned code)
{
    wchar_t* buffer = nullptr;
    const DWORD count = FormatMessageW(
        FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER, ZLibraryModule(),
        code, 0x0400, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::wstring text(buffer != nullptr ? buffer : L"", count);
    LocalFree(buffer);
    return text;
}

// The numbered inserts a text uses, as the set 1..n they must form.
std::vector<size_t> InsertsUsed(const std::wstring& text)
{
    std::vector<size_t> used;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == L'%' && text[i + 1] >= L'1' && text[i + 1] <= L'9')
            used.push_back(static_cast<size_t>(std::wcstoul(text.c_str() + i + 1, nullptr, 10)));
    }
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    return used;
}

const RaisedCode* FindRaisedCode(unsigned code)
{
    for (const RaisedCode& row : raisedCodes) {
        if (row.code == code)
            return &row;
    }
    return nullptr;
}

TEST(ZUtilsMessages, ListHoldsExactlyTheLibrarysCodes)
{
    std::vector<unsigned> listed;
    for (const ListedMessage& message : listedMessages)
        listed.push_back(message.code);
    std::vector<unsigned> raised;
    for (const RaisedCode& row : raisedCodes)
        raised.push_back(row.code);
    std::sort(listed.begin(), listed.end());
    std::sort(raised.begin(), raised.end());
    EXPECT_EQ(std::adjacent_find(raised.begin(), raised.end()), raised.end());
    EXPECT_EQ(listed, raised);
}

TEST(ZUtilsMessages, EveryCodeHasItsTextInTheLibrary)
{
    for (const ListedMessage& message : listedMessages) {
        SCOPED_TRACE(message.name);
        const std::string name = message.name;
        const unsigned severity = message.code >> 16;
        const unsigned expectedSeverity = name.rfind("ZUTILS_E_", 0) == 0   ? 0xE104
                                          : name.rfind("ZUTILS_W_", 0) == 0 ? 0xA104
                                          : name.rfind("ZUTILS_I_", 0) == 0 ? 0x6104
                                                                            : 0;
        EXPECT_EQ(severity, expectedSeverity);

        const std::wstring text = LibraryTemplate(message.code);
        ASSERT_GT(text.size(), 2u);
        EXPECT_EQ(text.substr(text.size() - 2), L"\r\n");
        EXPECT_EQ(text.find(L"\r\n"), text.size() - 2) << "one line";

        const RaisedCode* row = FindRaisedCode(message.code);
        ASSERT_NE(row, nullptr);
        std::vector<size_t> expected;
        for (size_t i = 1; i <= row->inserts; ++i)
            expected.push_back(i);
        EXPECT_EQ(InsertsUsed(text), expected);
    }
}

}
