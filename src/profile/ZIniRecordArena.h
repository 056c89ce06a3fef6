#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "zutils/ZIniFileData.h"

// Frees a record as it was made: on the heap (the default), or in a key's
// arena, where only its destructor runs and the arena frees the memory.
struct ZIniRecordDeleter {
    bool inArena = false;
    void operator()(ZIniFileData* record) const noexcept
    {
        if (inArena)
            record->~ZIniFileData();
        else
            delete record;
    }
};

using ZIniRecordPtr = std::unique_ptr<ZIniFileData, ZIniRecordDeleter>;

// Memory for the records a key reads from its files, taken in blocks so that
// loading a file costs no heap allocation per record. Records are destroyed
// one by one but their memory goes with the arena, which wipes it first
// (values may be secrets).
class ZIniRecordArena {
public:
    ZIniRecordArena() = default;
    ZIniRecordArena(const ZIniRecordArena&) = delete;
    ZIniRecordArena& operator=(const ZIniRecordArena&) = delete;
    ~ZIniRecordArena();

    // bytes aligned for any object.
    void* Allocate(size_t bytes);

private:
    struct Block {
        std::unique_ptr<unsigned char[]> bytes;
        size_t size;
    };
    std::vector<Block> blocks;
    size_t used = 0;
};

// Makes the records a reader reads: the library's record classes on the
// heap, which a caller may take over and delete.
class ZIniRecordMaker {
public:
    virtual ~ZIniRecordMaker() = default;
    virtual ZIniRecordPtr Dword(unsigned long value);
    virtual ZIniRecordPtr String(const wchar_t* text, size_t length);
};

// Makes the records of a key's load in its arena: a number as the library's
// record, a string as a record holding its text inline.
class ZIniArenaRecordMaker : public ZIniRecordMaker {
public:
    explicit ZIniArenaRecordMaker(ZIniRecordArena& arena) : arena(arena) {}
    ZIniRecordPtr Dword(unsigned long value) override;
    ZIniRecordPtr String(const wchar_t* text, size_t length) override;

private:
    ZIniRecordArena& arena;
};
