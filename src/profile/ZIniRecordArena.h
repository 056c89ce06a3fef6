#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "profile/ZIniBlockPool.h"
#include "zutils/ZIniFileData.h"

// A record. Those made in a key's arena are of classes whose operator
// delete frees nothing (the arena owns their memory), so one owner type
// serves both.
using ZIniRecordPtr = std::unique_ptr<ZIniFileData>;

// Memory for the records a key reads from its files, taken in blocks so that
// loading a file costs no heap allocation per record. Records are destroyed
// one by one (deleting them runs only their destructor) but their memory
// goes with the arena, which wipes it first (values may be secrets); the
// arena must outlast them.
class ZIniRecordArena {
public:
    ZIniRecordArena() = default;
    ZIniRecordArena(const ZIniRecordArena&) = delete;
    ZIniRecordArena& operator=(const ZIniRecordArena&) = delete;
    ~ZIniRecordArena();

    // bytes aligned for any object.
    void* Allocate(size_t bytes);

private:
    std::vector<ZIniBlock<unsigned char>> blocks;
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
// record, a string as a record holding its text inline; deleting either
// frees nothing.
class ZIniArenaRecordMaker : public ZIniRecordMaker {
public:
    explicit ZIniArenaRecordMaker(ZIniRecordArena& arena) : arena(arena) {}
    ZIniRecordPtr Dword(unsigned long value) override;
    ZIniRecordPtr String(const wchar_t* text, size_t length) override;

private:
    ZIniRecordArena& arena;
};
