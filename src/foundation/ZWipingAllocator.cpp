#include "zutils/ZWipingAllocator.h"

#include <cstdlib>

#include "foundation/ZFreeBlock.h"

void* ZAllocateWiping(size_t bytes)
{
    void* block = malloc(bytes ? bytes : 1);
    if (!block)
        throw std::bad_alloc();
    return block;
}

void ZFreeWiping(void* block, size_t bytes) noexcept
{
    ZWipeBlock(block, bytes);
    ZFreeBlock(block, bytes);
}
