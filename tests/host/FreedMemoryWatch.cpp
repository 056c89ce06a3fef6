#include "FreedMemoryWatch.h"

#include <windows.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr unsigned char pattern = 0xA5;
constexpr std::size_t capacity = 1 << 16;

struct Kept {
    void* block;
    std::size_t size;
};

std::atomic<bool> watching{false};
// Guards kept and count; an SRW lock needs neither allocation nor clean-up.
SRWLOCK keptLock = SRWLOCK_INIT;
Kept kept[capacity];
std::size_t count = 0;

bool KeepFreed(void* block)
{
    if (!watching.load())
        return false;
    AcquireSRWLockExclusive(&keptLock);
    const bool room = count < capacity;
    if (room) {
        const std::size_t size = _msize(block);
        std::memset(block, pattern, size);
        kept[count++] = {block, size};
    }
    ReleaseSRWLockExclusive(&keptLock);
    return room;
}

void Free(void* block) noexcept
{
    if (block != nullptr && !KeepFreed(block))
        std::free(block);
}

bool Changed(const Kept& entry)
{
    const auto* bytes = static_cast<const unsigned char*>(entry.block);
    for (std::size_t i = 0; i < entry.size; ++i) {
        if (bytes[i] != pattern)
            return true;
    }
    return false;
}

}

void operator delete(void* block) noexcept
{
    Free(block);
}

void operator delete[](void* block) noexcept
{
    Free(block);
}

void operator delete(void* block, std::size_t) noexcept
{
    Free(block);
}

void operator delete[](void* block, std::size_t) noexcept
{
    Free(block);
}

void operator delete(void* block, const std::nothrow_t&) noexcept
{
    Free(block);
}

void operator delete[](void* block, const std::nothrow_t&) noexcept
{
    Free(block);
}

FreedMemoryWatch::FreedMemoryWatch()
{
    count = 0;
    watching.store(true);
}

FreedMemoryWatch::~FreedMemoryWatch()
{
    watching.store(false);
    AcquireSRWLockExclusive(&keptLock);
    for (std::size_t i = 0; i < count; ++i)
        std::free(kept[i].block);
    count = 0;
    ReleaseSRWLockExclusive(&keptLock);
}

std::size_t FreedMemoryWatch::ChangedBlocks() const
{
    AcquireSRWLockExclusive(&keptLock);
    std::size_t changed = 0;
    for (std::size_t i = 0; i < count; ++i)
        changed += Changed(kept[i]) ? 1 : 0;
    ReleaseSRWLockExclusive(&keptLock);
    return changed;
}

std::size_t FreedMemoryWatch::KeptBlocks() const
{
    AcquireSRWLockExclusive(&keptLock);
    const std::size_t kept = count;
    ReleaseSRWLockExclusive(&keptLock);
    return kept;
}
