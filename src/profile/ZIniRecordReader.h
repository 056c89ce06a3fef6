#pragma once

#include <memory>
#include <string_view>

#include "profile/ZIniRecordArena.h"
#include "zutils/ZUnicodeString.h"

class ZTextFile;

enum class ZIniReadOutcome {
    // A record was read.
    Record,
    // The file ended where a record would start.
    End,
    // The next line (or one of the data lines it announces) is not part of a
    // well-formed record, or cannot be decoded: reading stops there.
    NotRecord,
    // The file could not be read.
    ReadFailed,
};

struct ZIniReadResult {
    ZIniReadOutcome outcome;
    // Line ends consumed by this call (those of a record, when one was read).
    unsigned lines;
    // The read error, for ReadFailed.
    unsigned long error;
};

// Reads the records of a text file one after another, with the reason it
// stopped and the lines each record used, so that a key can find where the
// unread remainder of its file begins. Its line buffers are reused from
// record to record.
class ZIniRecordReader {
public:
    // Numbers and strings are made by maker, binary values and string lists
    // on the heap.
    ZIniRecordReader(ZTextFile& file, ZIniRecordMaker& maker) : file(file), maker(maker) {}
    ZIniRecordReader(const ZIniRecordReader&) = delete;
    ZIniRecordReader& operator=(const ZIniRecordReader&) = delete;

    // name stays valid until the next call.
    ZIniReadResult Read(std::wstring_view& name, ZIniRecordPtr& record);

    ZTextFile& File() { return file; }

    // The lines of the record being read (defined with the reader).
    class Lines;

private:
    ZTextFile& file;
    ZIniRecordMaker& maker;
    ZUnicodeString header;
    ZUnicodeString data;
};
