#include "zutils/ZTextFile.h"

#include <windows.h>

#include <emmintrin.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>

#include "file/ZKeepLastError.h"
#include "zutils/ZConvertToLocale.h"
#include "zutils/ZString.h"
#include "zutils/ZUtf8.h"

namespace {

struct ZByteOrderMark {
    unsigned encoding;
    unsigned char bytes[3];
    unsigned length;
};

// In the order detection tries them.
constexpr ZByteOrderMark kMarks[] = {
    {ZTextFile::Utf8, {0xEF, 0xBB, 0xBF}, 3},
    {ZTextFile::Utf16LE, {0xFF, 0xFE}, 2},
    {ZTextFile::Utf16BE, {0xFE, 0xFF}, 2},
};

// Enough unread bytes for at least one whole character in every encoding.
constexpr std::uint32_t kEnoughUnread = 4;
// Writes are issued in pieces a DWORD size can carry.
constexpr size_t kLargestWrite = 0x40000000;

struct ZLineEndText {
    const wchar_t* wide;
    const char* narrow;
};

ZLineEndText LineEndText(unsigned lineEnd)
{
    switch (lineEnd) {
    case ZTextFile::LineEndCr:
        return {L"\r", "\r"};
    case ZTextFile::LineEndLf:
        return {L"\n", "\n"};
    default:
        return {L"\r\n", "\r\n"};
    }
}

bool IsLeadByte(const CPINFO& info, unsigned char byte)
{
    for (unsigned i = 0; i + 1 < MAX_LEADBYTES && info.LeadByte[i] != 0; i += 2) {
        if (byte >= info.LeadByte[i] && byte <= info.LeadByte[i + 1])
            return true;
    }
    return false;
}

// The bytes that form whole characters: a double-byte lead byte at the very
// end waits for its trail byte.
size_t WholeCharacters(const unsigned char* bytes, size_t count)
{
    CPINFO info{};
    if (!GetCPInfo(CP_THREAD_ACP, &info) || info.MaxCharSize != 2)
        return count;
    size_t at = 0;
    while (at < count) {
        if (!IsLeadByte(info, bytes[at])) {
            ++at;
            continue;
        }
        if (at + 1 == count)
            break;
        at += 2;
    }
    return at;
}

wchar_t Swapped(wchar_t unit)
{
    return static_cast<wchar_t>(((unit & 0xFF) << 8) | ((unit >> 8) & 0xFF));
}

// The first CR or LF in text from at, or length; eight units at a time.
size_t FindLineEnd(const wchar_t* text, size_t at, size_t length)
{
    static_assert(sizeof(wchar_t) == 2);
    const __m128i cr = _mm_set1_epi16(L'\r');
    const __m128i lf = _mm_set1_epi16(L'\n');
    for (; length - at >= 8; at += 8) {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
        const int ends = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi16(units, cr), _mm_cmpeq_epi16(units, lf)));
        if (ends != 0)
            return at + (static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(ends))) >> 1);
    }
    while (at < length && text[at] != L'\r' && text[at] != L'\n')
        ++at;
    return at;
}

// Empties text but keeps its buffer for the next text.
void EmptyKeepingRoom(ZUnicodeString& text)
{
    text.GetBuffer(0);
    text.ReleaseBuffer(0);
}

// Builds a text in a string's own buffer, after its first `start` units:
// the buffer is taken when text first comes (and again only to grow it, to
// twice the room), and the length is set once, by Finish. A string used for
// line after line so keeps its room.
class ZGrowingText {
public:
    ZGrowingText(ZUnicodeString& text, size_t start) : text(text), length(start) {}

    void Append(const wchar_t* units, size_t count)
    {
        if (count == 0)
            return;
        if (!buffer || length + count > room) {
            // Growing keeps the string's length of text: make it what was
            // written so far.
            if (buffer)
                text.ReleaseBuffer(length);
            room = std::max(length + count, room * 2);
            buffer = text.GetBuffer(room);
        }
        std::memcpy(buffer + length, units, count * sizeof(wchar_t));
        length += count;
    }

    // Returns the length of the text.
    size_t Finish()
    {
        if (buffer) {
            text.ReleaseBuffer(length);
        } else if (length == 0 && !text.IsEmpty()) {
            EmptyKeepingRoom(text);
        }
        return length;
    }

private:
    ZUnicodeString& text;
    wchar_t* buffer = nullptr;
    size_t length;
    size_t room = 0;
};

}

ZTextFile::ZTextFile()
    : buffer{}, encoding(UnknownEncoding), lineEnd(LineEndCrLf), lockRegions(false), fileOffset(0), bufferLength(0),
      bufferPos(0), pendingCR(false), decodedPos(0)
{
}

bool ZTextFile::Open(const wchar_t* name, unsigned long access, unsigned long disposition)
{
    if (!ZFile::Open(name, access, disposition))
        return false;
    bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    ResetReading();
    fileOffset = 0;
    bool readExisting = disposition == OPEN_EXISTING || (disposition == OPEN_ALWAYS && existed);
    bool writeMark = disposition == CREATE_NEW || disposition == CREATE_ALWAYS ||
        disposition == TRUNCATE_EXISTING || (disposition == OPEN_ALWAYS && !existed);
    if (readExisting) {
        encoding = UnknownEncoding;
        Fill();
        return true;
    }
    if (!writeMark || WriteMark())
        return true;
    ZKeepLastError keep;
    Close();
    return false;
}

bool ZTextFile::Truncate()
{
    if (!ZFile::Truncate())
        return false;
    ResetReading();
    fileOffset = 0;
    return WriteMark();
}

bool ZTextFile::Seek(std::int64_t offset, unsigned long method)
{
    if (!ZFile::Seek(offset, method))
        return false;
    ResetReading();
    fileOffset = Tell();
    return true;
}

void ZTextFile::ResetReading()
{
    bufferLength = 0;
    bufferPos = 0;
    pendingCR = false;
    EmptyKeepingRoom(decoded);
    decodedPos = 0;
}

bool ZTextFile::WriteMark()
{
    if (encoding == UnknownEncoding)
        encoding = Utf16LE;
    for (const ZByteOrderMark& mark : kMarks) {
        if (mark.encoding == encoding)
            return WriteRaw(mark.bytes, mark.length);
    }
    return true;
}

bool ZTextFile::WriteRaw(const void* data, size_t size)
{
    if (size == 0)
        return true;
    const std::uint64_t start = fileOffset + bufferPos;
    if (lockRegions && !Lock(start, size, true))
        return false;
    const auto* bytes = static_cast<const unsigned char*>(data);
    size_t written = 0;
    bool ok = true;
    while (ok && written < size) {
        size_t left = size - written;
        unsigned long piece = static_cast<unsigned long>(left < kLargestWrite ? left : kLargestWrite);
        unsigned long done = 0;
        ok = WriteAt(bytes + written, piece, start + written, &done);
        written += done;
    }
    if (lockRegions) {
        ZKeepLastError keep;
        Unlock(start, size);
    }
    // The next write follows these bytes; what had been read is stale.
    fileOffset = start + written;
    ResetReading();
    return ok;
}

bool ZTextFile::WriteEncoded(const wchar_t* text, size_t count)
{
    switch (encoding) {
    case CodePage: {
        if (count == 0)
            return true;
        size_t needed = ZConvertToLocale(text, count, static_cast<char*>(nullptr), 0);
        if (needed == 0)
            return false;
        std::unique_ptr<char[]> bytes(new char[needed]);
        size_t converted = ZConvertToLocale(text, count, bytes.get(), needed);
        if (converted == 0)
            return false;
        return WriteRaw(bytes.get(), converted);
    }
    case Utf8: {
        std::string bytes;
        if (!ZEncodeUTF8(text, count, bytes)) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return false;
        }
        return WriteRaw(bytes.data(), bytes.size());
    }
    case Utf16LE:
        return WriteRaw(text, count * sizeof(wchar_t));
    case Utf16BE: {
        std::unique_ptr<wchar_t[]> units(new wchar_t[count]);
        for (size_t i = 0; i < count; ++i)
            units[i] = Swapped(text[i]);
        return WriteRaw(units.get(), count * sizeof(wchar_t));
    }
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
}

bool ZTextFile::WriteString(const ZUnicodeString& text)
{
    return WriteEncoded(text, text.GetLength());
}

bool ZTextFile::WriteString(const ZString& text)
{
    if (encoding == CodePage)
        return WriteRaw(static_cast<const char*>(text), text.GetLength());
    ZUnicodeString wide;
    if (!wide.Append(static_cast<const char*>(text), text.GetLength()))
        return false;
    return WriteString(wide);
}

bool ZTextFile::WriteLine(const ZUnicodeString& text)
{
    ZUnicodeString line(text);
    line.Append(LineEndText(lineEnd).wide);
    return WriteString(line);
}

bool ZTextFile::WriteLine(const ZString& text)
{
    ZString line(text);
    line.Append(LineEndText(lineEnd).narrow);
    return WriteString(line);
}

bool ZTextFile::WriteFormattedLine(const wchar_t* format, ...)
{
    ZUnicodeString text;
    va_list args;
    va_start(args, format);
    bool formatted = text.FormatV(format, args);
    va_end(args);
    return formatted && WriteLine(text);
}

bool ZTextFile::WriteFormattedLine(const char* format, ...)
{
    ZString text;
    va_list args;
    va_start(args, format);
    bool formatted = text.FormatV(format, args);
    va_end(args);
    return formatted && WriteLine(text);
}

bool ZTextFile::ReadMore(std::uint32_t tail, unsigned long& got)
{
    const std::uint64_t start = fileOffset + tail;
    const unsigned long room = BufferSize - tail;
    if (lockRegions && !Lock(start, room, false))
        return false;
    bool ok = ReadAt(buffer + tail, room, start, &got);
    if (lockRegions) {
        ZKeepLastError keep;
        Unlock(start, room);
    }
    return ok;
}

void ZTextFile::DetectEncoding()
{
    encoding = CodePage;
    for (const ZByteOrderMark& mark : kMarks) {
        if (bufferLength >= mark.length && std::memcmp(buffer, mark.bytes, mark.length) == 0) {
            encoding = mark.encoding;
            bufferPos = mark.length;
            return;
        }
    }
}

bool ZTextFile::Fill()
{
    bool readAny = false;
    for (;;) {
        if (bufferLength - bufferPos >= kEnoughUnread)
            return true;
        const std::uint32_t tail = bufferLength - bufferPos;
        fileOffset += bufferPos;
        std::memmove(buffer, buffer + bufferPos, tail);
        bufferLength = tail;
        bufferPos = 0;
        unsigned long got = 0;
        if (!ReadMore(tail, got))
            return false;
        bufferLength += got;
        if (encoding == UnknownEncoding)
            DetectEncoding();
        if (got == 0) {
            if (readAny)
                return true;
            SetLastError(ERROR_HANDLE_EOF);
            return false;
        }
        readAny = true;
    }
}

unsigned long ZTextFile::DecodeCodePage()
{
    const unsigned char* bytes = buffer + bufferPos;
    size_t whole = WholeCharacters(bytes, bufferLength - bufferPos);
    if (whole == 0)
        return 0;
    const char* text = reinterpret_cast<const char*>(bytes);
    size_t needed = ZConvertToLocale(text, whole, static_cast<wchar_t*>(nullptr), 0);
    if (needed == 0)
        return GetLastError();
    wchar_t* out = decoded.GetBuffer(needed);
    size_t converted = ZConvertToLocale(text, whole, out, needed);
    decoded.ReleaseBuffer(converted);
    if (converted == 0)
        return GetLastError();
    bufferPos += static_cast<std::uint32_t>(whole);
    return 0;
}

void ZTextFile::DecodeUtf16(bool swapped)
{
    const size_t units = (bufferLength - bufferPos) / sizeof(wchar_t);
    if (units == 0)
        return;
    wchar_t* out = decoded.GetBuffer(units);
    std::memcpy(out, buffer + bufferPos, units * sizeof(wchar_t));
    if (swapped) {
        for (size_t i = 0; i < units; ++i)
            out[i] = Swapped(out[i]);
    }
    decoded.ReleaseBuffer(units);
    bufferPos += static_cast<std::uint32_t>(units * sizeof(wchar_t));
}

unsigned long ZTextFile::Decode()
{
    EmptyKeepingRoom(decoded);
    decodedPos = 0;
    if (bufferLength == bufferPos)
        return 0;
    switch (encoding) {
    case CodePage:
        return DecodeCodePage();
    case Utf8: {
        size_t consumed = 0;
        const unsigned status = ZDecodeUTF8(decoded, reinterpret_cast<const char*>(buffer + bufferPos),
                                            bufferLength - bufferPos, &consumed);
        bufferPos += static_cast<std::uint32_t>(consumed);
        return status;
    }
    case Utf16LE:
    case Utf16BE:
        DecodeUtf16(encoding == Utf16BE);
        return 0;
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

bool ZTextFile::SplitLine(const wchar_t*& piece, size_t& count)
{
    const wchar_t* text = decoded;
    const size_t length = decoded.GetLength();
    size_t at = decodedPos;
    if (pendingCR && at < length) {
        if (text[at] == L'\n')
            ++at;
        pendingCR = false;
    }
    const size_t start = at;
    at = FindLineEnd(text, at, length);
    piece = text + start;
    count = at - start;
    if (at == length) {
        decodedPos = static_cast<std::uint32_t>(at);
        return false;
    }
    pendingCR = text[at] == L'\r';
    decodedPos = static_cast<std::uint32_t>(at + 1);
    return true;
}

// Makes decoded hold text when there is any: decodes what the buffer holds
// and reads more while nothing could be decoded. False at the end of the
// text: the end of the file, bytes that cannot be decoded (the last error is
// then 1113) or a read failure.
bool ZTextFile::MoreText()
{
    while (decodedPos >= decoded.GetLength()) {
        const unsigned long status = Decode();
        if (status != 0 && decoded.IsEmpty()) {
            SetLastError(status);
            return false;
        }
        // What the buffer held decodes to nothing yet (a character cut by its
        // end): read on.
        if (decoded.IsEmpty() && !Fill())
            return false;
    }
    return true;
}

bool ZTextFile::ReadRest(ZUnicodeString& text)
{
    ZGrowingText rest(text, text.GetLength());
    while (MoreText()) {
        const wchar_t* units = decoded;
        const size_t length = decoded.GetLength();
        if (pendingCR) {
            // The LF that completes the CR LF of the last line read.
            if (units[decodedPos] == L'\n')
                ++decodedPos;
            pendingCR = false;
        }
        rest.Append(units + decodedPos, length - decodedPos);
        decodedPos = static_cast<std::uint32_t>(length);
    }
    const DWORD error = GetLastError();
    rest.Finish();
    SetLastError(error);
    return error == ERROR_HANDLE_EOF || error == ERROR_NO_UNICODE_TRANSLATION;
}

bool ZTextFile::ReadLine(ZUnicodeString& line)
{
    ZGrowingText text(line, 0);
    bool ended = false;
    // The text ends at the end of the file, where a character cut off by
    // the end is left out, and before bytes that cannot be decoded.
    while (!ended && MoreText()) {
        const wchar_t* piece = nullptr;
        size_t count = 0;
        ended = SplitLine(piece, count);
        text.Append(piece, count);
    }
    const DWORD error = GetLastError();
    const bool any = text.Finish() != 0;
    SetLastError(error);
    return ended || any;
}
