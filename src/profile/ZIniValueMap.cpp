#include "profile/ZIniValueMap.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace {

constexpr size_t kFirstChunk = 16;
constexpr size_t kFirstSlots = 32;
constexpr size_t kFirstNameBlock = 256;
constexpr size_t kLargestNameBlock = ZIniLargestBlock / sizeof(wchar_t);

std::uint64_t Mix(std::uint64_t hash, std::uint64_t word) noexcept
{
    hash = (hash ^ word) * 0xFF51AFD7ED558CCDull;
    return hash ^ (hash >> 32);
}

} // namespace

std::uint32_t ZIniValueMap::Hash(std::wstring_view name) noexcept
{
    // Four code units at a time.
    std::uint64_t hash = 0x9E3779B97F4A7C15ull ^ name.size();
    const wchar_t* at = name.data();
    size_t left = name.size();
    for (; left >= 4; left -= 4, at += 4) {
        std::uint64_t word;
        std::memcpy(&word, at, sizeof(word));
        hash = Mix(hash, word);
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, at, left * sizeof(wchar_t));
    hash = Mix(hash, tail) * 0xC4CEB9FE1A85EC53ull;
    return static_cast<std::uint32_t>(hash ^ (hash >> 29));
}

ZIniEntry* ZIniValueMap::Find(std::wstring_view name, std::uint32_t hash) noexcept
{
    if (slotCount == 0)
        return nullptr;
    const size_t mask = slotCount - 1;
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
        const Slot& slot = SlotAt(at);
        if (!slot.item)
            return nullptr;
        if (slot.hash == hash && slot.item->name == name)
            return &slot.item->entry;
    }
}

ZIniEntry& ZIniValueMap::Get(std::wstring_view name, std::uint32_t hash)
{
    if (ZIniEntry* entry = Find(name, hash))
        return *entry;
    if ((count + 1) * 2 > slotCount)
        Rebuild(slotCount == 0 ? kFirstSlots : slotCount * 2);
    Item& item = NewItem();
    item.name = KeepName(name);
    Place(&item, hash);
    return item.entry;
}

void ZIniValueMap::Reserve(size_t names)
{
    size_t size = slotCount == 0 ? kFirstSlots : slotCount;
    while (size < names * 2)
        size *= 2;
    if (size > slotCount)
        Rebuild(size);
}

size_t ZIniValueMap::ChunkSize(size_t index) noexcept
{
    const size_t shift = std::min<size_t>(index, 16);
    return std::min(kFirstChunk << shift, ZIniLargestBlock / sizeof(Item));
}

ZIniValueMap::ZIniValueMap(ZIniValueMap&& other) noexcept
    : chunks(std::move(other.chunks)), count(std::exchange(other.count, 0)),
      capacity(std::exchange(other.capacity, 0)), pages(std::move(other.pages)),
      slotCount(std::exchange(other.slotCount, 0)), names(std::move(other.names)),
      nameRoom(std::exchange(other.nameRoom, 0)), nameUsed(std::exchange(other.nameUsed, 0))
{
}

ZIniValueMap::~ZIniValueMap()
{
    size_t left = count;
    for (size_t index = 0; index < chunks.size(); ++index) {
        Item* chunk = chunks[index].get();
        for (size_t i = 0; i < ChunkSize(index) && left > 0; ++i, --left)
            chunk[i].~Item();
    }
}

ZIniValueMap::Item& ZIniValueMap::NewItem()
{
    if (count == capacity) {
        const size_t size = ChunkSize(chunks.size());
        // A chunk of the largest size takes a whole block.
        chunks.push_back(ZIniAllocateBlock<Item>(
            size == ZIniLargestBlock / sizeof(Item) ? ZIniLargestBlock : size * sizeof(Item)));
        capacity += size;
    }
    const size_t last = ChunkSize(chunks.size() - 1);
    Item* item = new (chunks.back().get() + (count - (capacity - last))) Item();
    ++count;
    return *item;
}

std::wstring_view ZIniValueMap::KeepName(std::wstring_view name)
{
    const size_t needed = name.size() + 1;
    if (names.empty() || nameRoom - nameUsed < needed) {
        nameRoom = std::max(needed, std::min(names.empty() ? kFirstNameBlock : nameRoom * 2, kLargestNameBlock));
        names.push_back(ZIniAllocateBlock<wchar_t>(nameRoom * sizeof(wchar_t)));
        nameUsed = 0;
    }
    wchar_t* kept = names.back().get() + nameUsed;
    std::memcpy(kept, name.data(), name.size() * sizeof(wchar_t));
    kept[name.size()] = 0;
    nameUsed += needed;
    return std::wstring_view(kept, name.size());
}

void ZIniValueMap::Place(Item* item, std::uint32_t hash) noexcept
{
    const size_t mask = slotCount - 1;
    size_t at = hash & mask;
    while (SlotAt(at).item)
        at = (at + 1) & mask;
    SlotAt(at) = Slot{item, hash};
}

void ZIniValueMap::Rebuild(size_t size)
{
    std::vector<ZIniBlock<Slot>> old;
    old.swap(pages);
    const size_t oldCount = slotCount;
    const size_t perPage = std::min(size, kSlotsPerPage);
    for (size_t made = 0; made < size; made += perPage) {
        pages.push_back(ZIniAllocateBlock<Slot>(perPage * sizeof(Slot)));
        std::uninitialized_value_construct_n(pages.back().get(), perPage);
    }
    slotCount = size;
    for (size_t at = 0; at < oldCount; ++at) {
        const Slot& slot = old[at / kSlotsPerPage].get()[at % kSlotsPerPage];
        if (slot.item)
            Place(slot.item, slot.hash);
    }
}
