#pragma once

#include <cstdint>

#include "zutils/ZExport.h"
#include "zutils/ZFile.h"
#include "zutils/ZUnicodeString.h"

class ZString;

// A text file in one of four encodings, read line by line or written in
// pieces. Opening an existing file detects the encoding from its byte-order
// mark (none means the thread's 8-bit code page); creating or truncating a
// file writes the mark of the encoding chosen with SetEncoding, UTF-16
// little-endian when none was chosen. Reads and writes use explicit offsets,
// not the handle's file pointer: a file is read from its start (after the
// mark) or written from where the mark ends, and Seek moves both.
//
// Bytes are decoded 4096 at a time; a character cut by that boundary (an
// incomplete UTF-8 sequence, a double-byte lead byte) waits for the next
// read. Line ends CR LF, CR and LF are all recognised.
class ZUTILS_API ZTextFile : public ZFile {
public:
    enum Encoding : unsigned {
        UnknownEncoding = 0,
        CodePage = 1,
        Utf8 = 2,
        Utf16LE = 3,
        Utf16BE = 4,
    };
    enum LineEnd : unsigned {
        LineEndCrLf = 0,
        LineEndCr = 1,
        LineEndLf = 2,
    };
    static constexpr unsigned BufferSize = 4096;

    ZTextFile();

    // ZFile::Open, then: CREATE_NEW, CREATE_ALWAYS, TRUNCATE_EXISTING and an
    // OPEN_ALWAYS that created the file write the byte-order mark (the result
    // is then that write's); OPEN_EXISTING and an OPEN_ALWAYS that found the
    // file read the first buffer and detect the encoding.
    bool Open(const wchar_t* path, unsigned long access, unsigned long disposition) override;
    using ZFile::Open;
    // Empties the file and writes the byte-order mark again.
    bool Truncate() override;
    // Moves the read and write position; unread text is dropped.
    bool Seek(std::int64_t offset, unsigned long method) override;

    // The next line without its line end. False at the end of the file
    // (last error ERROR_HANDLE_EOF) and on a read failure; a last line
    // without a line end is returned. A character cut off by the end of the
    // file is not part of the text: reading ends before it. An undecodable
    // byte sequence ends the text (last error ERROR_NO_UNICODE_TRANSLATION,
    // 1113): the text of the line before it is returned, later calls give
    // false.
    bool ReadLine(ZUnicodeString& line);
    // The rest of the text from where reading stands, line ends included,
    // appended to text. It ends where ReadLine's text would: at the end of
    // the file (last error ERROR_HANDLE_EOF) or before bytes that cannot be
    // decoded (1113). False only when the file could not be read.
    bool ReadRest(ZUnicodeString& text);

    // The text in the file's encoding, without a line end. False (and nothing
    // written) for encoding 0 or text the encoding cannot carry.
    bool WriteString(const ZUnicodeString& text);
    // 8-bit text in the thread's code page.
    bool WriteString(const ZString& text);
    // The text followed by the chosen line end, in one write.
    bool WriteLine(const ZUnicodeString& text);
    bool WriteLine(const ZString& text);
    // Formatted with numbered inserts ("%1!d!"), then WriteLine.
    bool WriteFormattedLine(const wchar_t* format, ...);
    bool WriteFormattedLine(const char* format, ...);

    void SetEncoding(unsigned value) noexcept { encoding = value; }
    unsigned GetEncoding() const noexcept { return encoding; }
    // A LineEnd value; any other ends lines with CR LF.
    void SetLineEnd(unsigned value) noexcept { lineEnd = value; }
    // Lock each region around a buffer read (shared) or a write (exclusive).
    void SetLockRegions(bool value) noexcept { lockRegions = value; }

private:
    void ResetReading();
    bool WriteMark();
    bool WriteRaw(const void* data, size_t size);
    bool WriteEncoded(const wchar_t* text, size_t count);
    bool Fill();
    bool ReadMore(std::uint32_t tail, unsigned long& got);
    void DetectEncoding();
    unsigned long Decode();
    unsigned long DecodeCodePage();
    void DecodeUtf16(bool swapped);
    bool MoreText();
    bool SplitLine(const wchar_t*& piece, size_t& count);

    unsigned char buffer[BufferSize];
    unsigned encoding;
    unsigned lineEnd;
    bool lockRegions;
    std::uint64_t fileOffset;
    std::uint32_t bufferLength;
    std::uint32_t bufferPos;
    bool pendingCR;
    ZUnicodeString decoded;
    std::uint32_t decodedPos;
};
