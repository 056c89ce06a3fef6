#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

#include "ZIniTestSupport.h"
#include "zutils/ZIniFileKey.h"

namespace {

// Value names are short; the texts make each record about 130 characters.
std::wstring ValueName(int index)
{
    wchar_t name[8];
    std::swprintf(name, std::size(name), L"V%02d", index);
    return name;
}

std::wstring ValueText(const std::wstring& token, int index)
{
    return token + L"#" + std::to_wstring(index) + L"#" + std::wstring(120, static_cast<wchar_t>(L'a' + index % 26));
}

int Number(const std::wstring& text)
{
    return static_cast<int>(std::wcstol(text.c_str(), nullptr, 10));
}

// Loads, checks and rewrites the set `iterations` times as writer `id`.
// 3: a torn set was read; 4: a save failed.
int SaveLoop(const std::vector<std::wstring>& arguments)
{
    if (arguments.size() < 4)
        return 90;
    const std::wstring& base = arguments[0];
    const std::wstring& id = arguments[1];
    const int iterations = Number(arguments[2]);
    const int count = Number(arguments[3]);
    for (int i = 0; i < iterations; ++i) {
        ZIniFileKey key(base.c_str(), nullptr, false, nullptr, false);
        std::wstring token;
        if (ReadIniValueSet(key, count, token) == ZIniValueSet::Torn)
            return 3;
        SetIniValueSet(key, count, id + L"-" + std::to_wstring(i));
        if (!key.Save())
            return 4;
    }
    return 0;
}

// Alternates two whole sets until killed (or a bounded number of saves),
// creating the marker file after the first save.
int WriteUntilKilled(const std::vector<std::wstring>& arguments)
{
    if (arguments.size() < 3)
        return 90;
    const std::wstring& base = arguments[0];
    const int count = Number(arguments[1]);
    const std::wstring& marker = arguments[2];
    constexpr int kMostSaves = 100000;
    for (int i = 0; i < kMostSaves; ++i) {
        ZIniFileKey key(base.c_str(), nullptr, false, nullptr, false);
        SetIniValueSet(key, count, i % 2 ? L"odd" : L"even");
        if (!key.Save())
            return 4;
        if (i == 0)
            ZWriteFileBytes(marker, "started");
    }
    return 0;
}

// Loads the set once. 10: whole, with the token "new"; 11: whole, "old";
// 2: torn; 3: missing.
int LoadOnce(const std::vector<std::wstring>& arguments)
{
    if (arguments.size() < 2)
        return 90;
    ZIniFileKey key(arguments[0].c_str(), nullptr, true, nullptr, false);
    std::wstring token;
    switch (ReadIniValueSet(key, Number(arguments[1]), token)) {
    case ZIniValueSet::Whole:
        return token == L"new" ? 10 : token == L"old" ? 11 : 12;
    case ZIniValueSet::Torn:
        return 2;
    default:
        return 3;
    }
}

// Reads what the parent stored, answers with a value of its own.
// 1: the parent's value was not there; 2: the save failed.
int Answer(const std::vector<std::wstring>& arguments)
{
    if (arguments.size() < 2)
        return 90;
    ZIniFileKey key(arguments[0].c_str(), nullptr, false, nullptr, false);
    ZUnicodeString asked;
    if (!key.GetString(L"Question", asked) || !(asked == arguments[1].c_str()))
        return 1;
    key.SetString(L"Answer", (arguments[1] + L" answered").c_str());
    return key.Save() ? 0 : 2;
}

// Runs before the tests, in children only.
const ZChildModes modes(L"--ini-child", {
    {L"save-loop", SaveLoop},
    {L"write-until-killed", WriteUntilKilled},
    {L"load-once", LoadOnce},
    {L"answer", Answer},
});

} // namespace

void SetIniValueSet(ZIniFileKey& key, int count, const std::wstring& token)
{
    for (int i = 0; i < count; ++i)
        key.SetString(ValueName(i).c_str(), ValueText(token, i).c_str());
}

ZIniValueSet ReadIniValueSet(ZIniFileKey& key, int count, std::wstring& token)
{
    int found = 0;
    token.clear();
    for (int i = 0; i < count; ++i) {
        ZUnicodeString text;
        if (!key.GetString(ValueName(i).c_str(), text))
            continue;
        ++found;
        const std::wstring value(text, text.GetLength());
        const size_t mark = value.find(L'#');
        if (mark == std::wstring::npos)
            return ZIniValueSet::Torn;
        const std::wstring own = value.substr(0, mark);
        if (found == 1)
            token = own;
        if (own != token || value != ValueText(token, i))
            return ZIniValueSet::Torn;
    }
    if (found == 0)
        return ZIniValueSet::Missing;
    return found == count ? ZIniValueSet::Whole : ZIniValueSet::Torn;
}
