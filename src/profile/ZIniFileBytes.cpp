/*
 * Builds a file's UTF-8 bytes in fixed-size blocks: Flush encodes the writer's wide text, appends
 * it to ZIniFileBytes and wipes both copies. The last Flush is up to the caller, as the destructor
 * wipes pending text without writing it.
 */
#include "profile/ZIniFileBytes.h"

#include <windows.h>

#include <cstring>

#include "profile/ZIniFileIo.h"

namespace {

// Wide text moved on in pieces of about this many code units (a piece's
// UTF-8 form stays below the heap's large blocks).
constexpr size_t kPieceUnits = 4096;

} // namespace

ZIniFileBytes::~ZIniFileBytes()
{
    // Whole blocks are wiped, because the pool may keep them as they are.
    for (ZIniBlock<char>& block : blocks)
        SecureZeroMemory(block.get(), ZIniLargestBlock);
}

void ZIniFileBytes::Append(const char* data, size_t count)
{
    while (count > 0) {
        const size_t used = size % ZIniLargestBlock;
        // True when every block is full, or none exists yet. Appending 20000 bytes to an empty
        // object fills one block and puts 3616 bytes in a second.
        if (used == 0 && size == blocks.size() * ZIniLargestBlock)
            blocks.push_back(ZIniAllocateBlock<char>(ZIniLargestBlock));
        const size_t room = ZIniLargestBlock - used;
        const size_t piece = count < room ? count : room;
        std::memcpy(blocks.back().get() + used, data, piece);
        size += piece;
        data += piece;
        count -= piece;
    }
}

ZIniUtf8Writer::~ZIniUtf8Writer()
{
    SecureZeroMemory(text.data(), text.capacity() * sizeof(wchar_t));
    SecureZeroMemory(encoded.data(), encoded.capacity());
}

void ZIniUtf8Writer::FlushIfFull()
{
    if (text.size() >= kPieceUnits)
        Flush();
}

void ZIniUtf8Writer::Flush()
{
    if (text.empty())
        return;
    ZIniToUtf8(text.data(), text.size(), encoded);
    bytes.Append(encoded.data(), encoded.size());
    SecureZeroMemory(encoded.data(), encoded.size());
    SecureZeroMemory(text.data(), text.size() * sizeof(wchar_t));
    text.clear();
}
