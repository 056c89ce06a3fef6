#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "profile/ZIniBlockPool.h"
#include "zutils/ZWipingAllocator.h"

// The bytes of a file about to be written, in blocks that never move (see
// ZIniBlockPool.h), so that building a large file neither copies it as it
// grows nor maps fresh memory. Wiped when dropped: values may be secrets.
class ZIniFileBytes {
public:
    ZIniFileBytes() = default;
    ZIniFileBytes(const ZIniFileBytes&) = delete;
    ZIniFileBytes& operator=(const ZIniFileBytes&) = delete;
    ~ZIniFileBytes();

    void Append(const char* data, size_t count);
    size_t Size() const noexcept { return size; }

    // visit(data, count) for each piece in order, while it answers true.
    template <typename Visit>
    bool ForEachPiece(Visit&& visit) const
    {
        size_t left = size;
        for (const ZIniBlock<char>& block : blocks) {
            const size_t count = left < ZIniLargestBlock ? left : ZIniLargestBlock;
            if (!visit(static_cast<const char*>(block.get()), count))
                return false;
            left -= count;
        }
        return true;
    }

private:
    std::vector<ZIniBlock<char>> blocks;
    size_t size = 0;
};

// Encodes text as UTF-8 into bytes a piece at a time: records are appended
// to Text() and Flush (or FlushIfFull after each) moves them on, so the
// wide text never grows past a piece. Wipes what it held.
class ZIniUtf8Writer {
public:
    explicit ZIniUtf8Writer(ZIniFileBytes& bytes) : bytes(bytes) {}
    ZIniUtf8Writer(const ZIniUtf8Writer&) = delete;
    ZIniUtf8Writer& operator=(const ZIniUtf8Writer&) = delete;
    ~ZIniUtf8Writer();

    ZWipingWString& Text() noexcept { return text; }
    void FlushIfFull();
    void Flush();

private:
    ZIniFileBytes& bytes;
    ZWipingWString text;
    std::string encoded;
};
