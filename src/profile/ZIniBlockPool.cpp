/*
 * Keeps released blocks of ZIniLargestBlock bytes on a locked free list, last in first out, and
 * reuses them before asking the heap. Other sizes go straight to operator new and delete.
 */
#include "profile/ZIniBlockPool.h"

#include <windows.h>

#include <new>

namespace {

// 4194304 / 16384 = 256 blocks; further ones go back to the heap.
constexpr size_t kKeptBlocks = (4u << 20) / ZIniLargestBlock;

struct ZKeptBlock {
    ZKeptBlock* next;
};

// Blocks are handed out and given back from any thread.
SRWLOCK poolLock = SRWLOCK_INIT;
ZKeptBlock* keptBlocks = nullptr;
size_t keptCount = 0;

class ZPoolGuard {
public:
    ZPoolGuard() noexcept { AcquireSRWLockExclusive(&poolLock); }
    ~ZPoolGuard() { ReleaseSRWLockExclusive(&poolLock); }
    ZPoolGuard(const ZPoolGuard&) = delete;
    ZPoolGuard& operator=(const ZPoolGuard&) = delete;
};

void* TakeKept() noexcept
{
    ZPoolGuard guard;
    ZKeptBlock* block = keptBlocks;
    if (block) {
        keptBlocks = block->next;
        --keptCount;
    }
    return block;
}

bool Keep(void* memory) noexcept
{
    ZPoolGuard guard;
    if (keptCount == kKeptBlocks)
        return false;
    // The link lives in the block's own first bytes, so keeping a block allocates nothing, and a
    // reused block does not come back zeroed.
    keptBlocks = new (memory) ZKeptBlock{keptBlocks};
    ++keptCount;
    return true;
}

} // namespace

void* ZIniAllocate(size_t bytes)
{
    if (bytes == ZIniLargestBlock) {
        if (void* kept = TakeKept())
            return kept;
    }
    return ::operator new(bytes);
}

void ZIniRelease(void* memory, size_t bytes) noexcept
{
    if (!memory)
        return;
    if (bytes == ZIniLargestBlock && Keep(memory))
        return;
    ::operator delete(memory);
}
