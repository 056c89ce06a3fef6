#include "profile/ZIniFileKeyIterator.h"

#include <windows.h>

#include <string_view>

#include "profile/ZIniFileContents.h"
#include "zutils/ZDirectoryListing.h"

namespace {

bool LessNoCase(const ZUnicodeString& left, const ZUnicodeString& right)
{
    return left.CompareNoCase(right) < 0;
}

bool IsIniFileName(const ZUnicodeString& name)
{
    constexpr size_t extension = 4;
    return name.GetLength() >= extension + 1 && name.Right(extension).CompareNoCase(L".ini") == 0;
}

} // namespace

ZIniFileKey::Iterator::Iterator(const ZUnicodeString& primaryPath) : compare(LessNoCase), entries(compare)
{
    ZDirectoryListing listing;
    if (listing.Begin(primaryPath) != 0) {
        ZUnicodeString trace;
        trace.Format(L"ZIniFileKey::Iterator failed to open path %1\n", static_cast<const wchar_t*>(primaryPath));
        OutputDebugStringW(trace);
    } else {
        ZUnicodeString name;
        while (listing.Next(name)) {
            if (name == L"." || name == L"..")
                continue;
            if (listing.IsDirectory())
                Add(name, FolderOnly);
            else if (IsIniFileName(name))
                Add(name.Left(name.GetLength() - 4), FileOnly);
        }
    }
    position = entries.begin();
}

ZIniFileKey::Iterator::Iterator(std::shared_ptr<ZIniFileContents> values)
    : contents(std::move(values)), compare(LessNoCase), entries(compare)
{
    contents->ForEach([this](std::wstring_view name, ZIniEntry& entry) {
        if (!entry.record)
            return;
        ZUnicodeString key(name.data(), name.size());
        entries[key] = entry.record->GetType();
    });
    position = entries.begin();
}

ZIniFileKey::Iterator::~Iterator() = default;

void ZIniFileKey::Iterator::Add(const ZUnicodeString& name, unsigned type)
{
    auto [found, added] = entries.emplace(name, type);
    if (!added)
        found->second = FolderAndFile;
}

bool ZIniFileKey::Iterator::Next(ZUnicodeString& name, unsigned& type)
{
    while (position != entries.end()) {
        auto entry = position++;
        const bool listed = entry->second >= 4 ||
            (contents && contents->Lookup(std::wstring_view(entry->first, entry->first.GetLength())));
        if (listed) {
            name = entry->first;
            type = entry->second;
            return true;
        }
    }
    return false;
}

bool ZIniFileKey::Iterator::Next(ZUnicodeString& name)
{
    unsigned type = 0;
    return Next(name, type);
}
