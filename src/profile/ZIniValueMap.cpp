#include "profile/ZIniValueMap.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kFirstChunk = 16;
constexpr size_t kLargestChunk = 4096;
constexpr size_t kFirstSlots = 32;
constexpr size_t kFirstNameBlock = 256;
constexpr size_t kLargestNameBlock = 65536;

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
    if (slots.empty())
        return nullptr;
    const size_t mask = slots.size() - 1;
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
        Item* item = slots[at];
        if (!item)
            return nullptr;
        if (item->hash == hash && item->name == name)
            return &item->entry;
    }
}

ZIniEntry& ZIniValueMap::Get(std::wstring_view name, std::uint32_t hash)
{
    if (ZIniEntry* entry = Find(name, hash))
        return *entry;
    if ((count + 1) * 2 > slots.size())
        Grow();
    Item& item = NewItem();
    item.name = KeepName(name);
    item.hash = hash;
    const size_t mask = slots.size() - 1;
    size_t at = hash & mask;
    while (slots[at])
        at = (at + 1) & mask;
    slots[at] = &item;
    return item.entry;
}

size_t ZIniValueMap::ChunkSize(size_t index) noexcept
{
    const size_t shift = std::min<size_t>(index, 8);
    return std::min(kFirstChunk << shift, kLargestChunk);
}

ZIniValueMap::Item& ZIniValueMap::NewItem()
{
    if (count == capacity) {
        const size_t size = ChunkSize(chunks.size());
        chunks.emplace_back(new Item[size]);
        capacity += size;
    }
    const size_t last = ChunkSize(chunks.size() - 1);
    return chunks.back()[count++ - (capacity - last)];
}

std::wstring_view ZIniValueMap::KeepName(std::wstring_view name)
{
    const size_t needed = name.size() + 1;
    if (names.empty() || nameRoom - nameUsed < needed) {
        nameRoom = std::max(needed, std::min(names.empty() ? kFirstNameBlock : nameRoom * 2, kLargestNameBlock));
        names.emplace_back(new wchar_t[nameRoom]);
        nameUsed = 0;
    }
    wchar_t* kept = names.back().get() + nameUsed;
    std::memcpy(kept, name.data(), name.size() * sizeof(wchar_t));
    kept[name.size()] = 0;
    nameUsed += needed;
    return std::wstring_view(kept, name.size());
}

void ZIniValueMap::Grow()
{
    std::vector<Item*> larger(slots.empty() ? kFirstSlots : slots.size() * 2, nullptr);
    const size_t mask = larger.size() - 1;
    for (Item* item : slots) {
        if (!item)
            continue;
        size_t at = item->hash & mask;
        while (larger[at])
            at = (at + 1) & mask;
        larger[at] = item;
    }
    slots.swap(larger);
}
