#include "zseam/ZFreeObserver.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>

#include "foundation/ZFreeBlock.h"

namespace {

std::atomic<ZFreeObserver> freeObserver{nullptr};

}

ZFreeObserver ZSetFreeObserver(ZFreeObserver observer)
{
    return freeObserver.exchange(observer);
}

void ZWipeBlock(void* block, size_t bytes) noexcept
{
    if (block)
        SecureZeroMemory(block, bytes);
}

void ZFreeBlock(void* block, size_t bytes) noexcept
{
    if (!block)
        return;
    if (ZFreeObserver observer = freeObserver.load())
        observer(block, bytes);
    free(block);
}
