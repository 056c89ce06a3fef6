#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "profile/ZIniValueMap.h"

// The two files of a key: the primary tree's and the secondary tree's.
enum ZIniSide : unsigned {
    ZIniPrimary = 0,
    ZIniSecondary = 1,
};

constexpr unsigned ZIniSideBit(unsigned side)
{
    return 1u << side;
}

// Exact membership in the secondary-name list; hash is
// ZIniValueMap::Hash(name).
bool ZIniIsSecondaryName(std::wstring_view name, std::uint32_t hash);
inline bool ZIniIsSecondaryName(std::wstring_view name)
{
    return ZIniIsSecondaryName(name, ZIniValueMap::Hash(name));
}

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
    // Where the records read from the files live; it outlasts them all.
    ZIniRecordArena arena;
    ZIniValueMap secondaryValues;
    ZIniValueMap generalValues;
    // The file of each side must be rewritten.
    bool changed[2] = {false, false};
    ZIniFileState files[2];

    // The entry holding a record under name: the secondary map's first
    // (which holds names of the secondary-name list only).
    ZIniEntry* Lookup(std::wstring_view name)
    {
        const std::uint32_t hash = ZIniValueMap::Hash(name);
        ZIniEntry* entry = secondaryValues.Find(name, hash);
        if (entry && entry->record)
            return entry;
        entry = generalValues.Find(name, hash);
        return entry && entry->record ? entry : nullptr;
    }

    template <typename Visit>
    void ForEach(Visit&& visit)
    {
        secondaryValues.ForEach(visit);
        generalValues.ForEach(visit);
    }
};
