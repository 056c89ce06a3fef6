#pragma once

#include <cstddef>
#include <memory>

// The largest block a key's contents take at once. Under Wine the platform's
// heap hands blocks of 32 KB and more to the system when they are freed, and
// gives the memory of smaller ones back to the system too while little of
// it is in use, so every key that loads a file of some size would otherwise
// map fresh pages, which costs more than filling them. Whole blocks of this
// size are therefore kept for the next key (ZIniAllocate), up to 4 MiB in
// all.
constexpr size_t ZIniLargestBlock = 16384;

// bytes of memory: a kept block when bytes is ZIniLargestBlock, else from the
// heap. Throws std::bad_alloc.
void* ZIniAllocate(size_t bytes);
// Gives back what ZIniAllocate(bytes) gave. The memory is kept as it is:
// whoever held secrets in it wipes them first.
void ZIniRelease(void* memory, size_t bytes) noexcept;

struct ZIniBlockRelease {
    size_t bytes = 0;
    void operator()(void* memory) const noexcept { ZIniRelease(memory, bytes); }
};

// A block of ZIniAllocate memory for objects of type T (not constructed).
template <typename T>
using ZIniBlock = std::unique_ptr<T, ZIniBlockRelease>;

template <typename T>
ZIniBlock<T> ZIniAllocateBlock(size_t bytes)
{
    return ZIniBlock<T>(static_cast<T*>(ZIniAllocate(bytes)), ZIniBlockRelease{bytes});
}
