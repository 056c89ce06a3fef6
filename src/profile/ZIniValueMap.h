#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "profile/ZIniRecordArena.h"

// The files of a key (ZIniSideBit of ZIniPrimary and ZIniSecondary) an
// entry's record is known to be in are kept as bits.
struct ZIniEntry {
    // Null for a deleted value.
    ZIniRecordPtr record;
    // The files known to hold a record under this name, and those known to
    // hold exactly this record. A file that holds some record under the name
    // must be rewritten when the value changes, or its copy would come back
    // at the next load; a copy may be left out of a file only once another
    // file holds this very record.
    unsigned char held = 0;
    unsigned char current = 0;
    // An earlier record under the name and the files known to hold exactly
    // it: while the value moves to another file, the file it leaves gets
    // back only what it already held, never the new value (which may be a
    // secret bound for the secondary tree).
    ZIniRecordPtr kept;
    unsigned char keptIn = 0;
    // What the save under way writes of this entry into the file it is
    // building: the record, the kept record, or nothing.
    enum class Routed : unsigned char { Nothing, Record, Kept } routed = Routed::Nothing;
};

// Value names (compared exactly, case-sensitive) to entries, walked in the
// order the names first appeared, so that a rewritten file keeps its order.
// Entries are never removed (a deleted value keeps its entry, with no
// record) and never move, so pointers to them stay valid. Unlike ZMap, whose
// fixed bucket count is part of its own design, the index grows with the
// names: a lookup costs the same in a key of ten values and of a hundred
// thousand. A name is hashed once (Hash) and that hash serves every map
// probed for it.
class ZIniValueMap {
public:
    ZIniValueMap() = default;
    ZIniValueMap(const ZIniValueMap&) = delete;
    ZIniValueMap& operator=(const ZIniValueMap&) = delete;
    // The items and names stay where they are, so the index stays right.
    ZIniValueMap(ZIniValueMap&& other) noexcept;
    ZIniValueMap& operator=(ZIniValueMap&&) = delete;
    ~ZIniValueMap();

    static std::uint32_t Hash(std::wstring_view name) noexcept;

    ZIniEntry* Find(std::wstring_view name, std::uint32_t hash) noexcept;
    ZIniEntry* Find(std::wstring_view name) noexcept { return Find(name, Hash(name)); }

    // The entry under name, added empty when missing.
    ZIniEntry& Get(std::wstring_view name, std::uint32_t hash);
    ZIniEntry& Get(std::wstring_view name) { return Get(name, Hash(name)); }

    // Room for about count names without growing the index.
    void Reserve(size_t count);

    // visit(name, entry) in the order the names were added; name.data() is
    // NUL-terminated.
    template <typename Visit>
    void ForEach(Visit&& visit)
    {
        size_t left = count;
        for (size_t index = 0; index < chunks.size(); ++index) {
            Item* chunk = chunks[index].get();
            const size_t size = ChunkSize(index);
            for (size_t i = 0; i < size && left > 0; ++i, --left)
                visit(chunk[i].name, chunk[i].entry);
        }
    }

private:
    struct Item {
        std::wstring_view name;
        ZIniEntry entry;
    };

    // The hash beside the item, so that probing and growing need not touch
    // the items.
    struct Slot {
        Item* item = nullptr;
        std::uint32_t hash = 0;
    };

    static size_t ChunkSize(size_t index) noexcept;
    Item& NewItem();
    std::wstring_view KeepName(std::wstring_view name);
    Slot& SlotAt(size_t index) noexcept { return pages[index / kSlotsPerPage].get()[index % kSlotsPerPage]; }
    void Rebuild(size_t size);
    void Place(Item* item, std::uint32_t hash) noexcept;

    static constexpr size_t kSlotsPerPage = ZIniLargestBlock / sizeof(Slot);

    // Items in chunks that grow, so a small key stays small; an item is
    // constructed when it is added (and destroyed by the map).
    std::vector<ZIniBlock<Item>> chunks;
    size_t count = 0;
    size_t capacity = 0;
    // Open addressing with linear probing over slotCount slots (a power of
    // two, at most half full) kept in pages of kSlotsPerPage.
    std::vector<ZIniBlock<Slot>> pages;
    size_t slotCount = 0;
    // The names, each NUL-terminated, in blocks that never move.
    std::vector<ZIniBlock<wchar_t>> names;
    size_t nameRoom = 0;
    size_t nameUsed = 0;
};
