#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "zseam/ZFreeObserver.h"

// Records every block the library frees through its observer while it
// lives, with whether the block's bytes were all zero at that moment.
// One recorder at a time; the previous observer is restored afterwards.
class ZFreeRecorder {
public:
    struct Freed {
        const void* block;
        size_t bytes;
        bool allZero;
    };

    ZFreeRecorder();
    ~ZFreeRecorder();
    ZFreeRecorder(const ZFreeRecorder&) = delete;
    ZFreeRecorder& operator=(const ZFreeRecorder&) = delete;

    std::vector<Freed> Blocks() const;
    // The last record of block, if it was freed.
    bool Find(const void* block, Freed& freed) const;

private:
    static void Observe(const void* block, size_t bytes);

    mutable std::mutex lock;
    std::vector<Freed> blocks;
    ZFreeObserver previous;
};
