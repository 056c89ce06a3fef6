#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "zutils/ZIniFileData.h"

// The two files of a key: the primary tree's and the secondary tree's.
enum ZIniSide : unsigned {
    ZIniPrimary = 0,
    ZIniSecondary = 1,
};

constexpr unsigned ZIniSideBit(unsigned side)
{
    return 1u << side;
}

struct ZIniEntry {
    // Null for a deleted value.
    std::unique_ptr<ZIniFileData> record;
    // The files (ZIniSideBit) known to hold a record under this name, and
    // those known to hold exactly this record. A file that holds some record
    // under the name must be rewritten when the value changes, or its copy
    // would come back at the next load; a copy may be left out of a file
    // only once another file holds this very record.
    unsigned held = 0;
    unsigned current = 0;
    // An earlier record under the name and the files known to hold exactly
    // it: while the value moves to another file, the file it leaves gets
    // back only what it already held, never the new value (which may be a
    // secret bound for the secondary tree).
    std::unique_ptr<ZIniFileData> kept;
    unsigned keptIn = 0;
    // What the save under way writes of this entry into the file it is
    // building: the record, the kept record, or nothing.
    enum class Routed : unsigned char { Nothing, Record, Kept } routed = Routed::Nothing;
};

// Exact membership in the secondary-name list.
bool ZIniIsSecondaryName(std::wstring_view name);

// Value names (compared exactly) to entries, walked in the order the names
// first appeared, so that a rewritten file keeps its order.
class ZIniValueMap {
public:
    ZIniEntry* Find(std::wstring_view name)
    {
        auto found = index.find(name);
        return found == index.end() ? nullptr : &found->second->entry;
    }

    // The entry under name, added empty when missing.
    ZIniEntry& Get(std::wstring_view name)
    {
        if (ZIniEntry* entry = Find(name))
            return *entry;
        items.push_back(Item{std::wstring(name), ZIniEntry{}});
        Item& item = items.back();
        index.emplace(std::wstring_view(item.name), &item);
        return item.entry;
    }

    template <typename Visit>
    void ForEach(Visit&& visit)
    {
        for (Item& item : items)
            visit(item.name, item.entry);
    }

private:
    struct Item {
        std::wstring name;
        ZIniEntry entry;
    };
    // A deque never moves its elements, so the index can point into them.
    std::deque<Item> items;
    std::unordered_map<std::wstring_view, Item*> index;
};

struct ZIniFileState {
    // Why the file could not be read, when that is anything but its absence:
    // such a file is never replaced by what was (not) read from it.
    unsigned long loadError = 0;
    bool existed = false;
    // The file's text from the first line that is not a record to its end,
    // as UTF-8, written back after the records.
    std::string remainder;
};

// A key's values in memory, shared by the key and its value iterators.
struct ZIniFileContents {
    ZIniValueMap secondaryValues;
    ZIniValueMap generalValues;
    // The file of each side must be rewritten.
    bool changed[2] = {false, false};
    ZIniFileState files[2];

    // The entry holding a record under name: the secondary map's first.
    ZIniEntry* Lookup(std::wstring_view name)
    {
        ZIniEntry* entry = secondaryValues.Find(name);
        if (entry && entry->record)
            return entry;
        entry = generalValues.Find(name);
        return entry && entry->record ? entry : nullptr;
    }

    template <typename Visit>
    void ForEach(Visit&& visit)
    {
        secondaryValues.ForEach(visit);
        generalValues.ForEach(visit);
    }
};
