/*
 * Turns typed values into the text records of an ".ini" file and back. Each record type appends a
 * header such as D:"Port"=00000016; binary data and string lists go on over further lines, as many
 * as the count in the header calls for. ZIniRecordReader::Read takes one header line, chooses the
 * type by its letter and lets ReadBinary or ReadStringList fetch the rest through Lines, which
 * counts the lines and remembers why reading stopped. The AppendText methods and these readers
 * must agree on the format, so a change to one needs the matching change in the other.
 */
#include "zutils/ZIniFileData.h"

#include <windows.h>

#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>

#include "profile/ZIniRecordReader.h"
#include "profile/ZIniRecordText.h"
#include "zutils/ZTextFile.h"

namespace {

// Every count in a header is exactly this many hexadecimal digits.
constexpr size_t kCountDigits = 8;
// Shapes the written text only: ReadBinary takes lines of other lengths as long as each gives at
// least one byte and the total matches the count.
constexpr size_t kBytesPerLine = 32;

int HexValue(wchar_t ch) noexcept
{
    if (ch >= L'0' && ch <= L'9')
        return ch - L'0';
    if (ch >= L'a' && ch <= L'f')
        return ch - L'a' + 10;
    if (ch >= L'A' && ch <= L'F')
        return ch - L'A' + 10;
    return -1;
}

void AppendHex8(ZWipingWString& out, unsigned long value)
{
    static const wchar_t digits[] = L"0123456789abcdef";
    wchar_t text[kCountDigits];
    // Fills the digits from last to first, so leading zeros come of themselves: 26 gives "a", then
    // "1", then six zeros, which reads 0000001a.
    for (size_t i = kCountDigits; i-- > 0; value >>= 4)
        text[i] = digits[value & 0xF];
    out.append(text, kCountDigits);
}

// Makes room for the header and `extra` more units and writes the header;
// returns where the extra units go.
wchar_t* AppendHeader(ZWipingWString& out, wchar_t letter, const wchar_t* name, size_t extra = 0)
{
    const size_t length = name ? std::wcslen(name) : 0;
    const size_t at = out.size();
    // The five units are the letter, the colon, two quotes and the equals sign, so a name of 4
    // units with no extra adds 9. The pointer returned is good only until out grows again.
    out.resize(at + length + 5 + extra);
    wchar_t* text = out.data() + at;
    text[0] = letter;
    text[1] = L':';
    text[2] = L'"';
    std::wmemcpy(text + 3, name ? name : L"", length);
    text[3 + length] = L'"';
    text[4 + length] = L'=';
    return text + 5 + length;
}

// Leaves value alone unless all eight digits are good. Eight digits make 32 bits, so the shifts
// lose nothing.
bool ParseHex8(const wchar_t* text, size_t length, unsigned long& value)
{
    if (length != kCountDigits)
        return false;
    unsigned long result = 0;
    for (size_t i = 0; i < length; ++i) {
        int digit = HexValue(text[i]);
        if (digit < 0)
            return false;
        result = (result << 4) | static_cast<unsigned long>(digit);
    }
    value = result;
    return true;
}

} // namespace

// The text file's lines with the reason reading stopped: the end of the
// file, text that cannot be decoded (the line it cut short is not used), or
// a read failure.
class ZIniRecordReader::Lines {
public:
    explicit Lines(ZTextFile& file) : file(file) {}

    bool Next(ZUnicodeString& line)
    {
        // ReadLine can succeed and still report undecodable text through the last error. An error
        // left by an earlier call must be cleared first, or a good line would be refused.
        SetLastError(0);
        if (file.ReadLine(line)) {
            ++lines;
            if (GetLastError() != ERROR_NO_UNICODE_TRANSLATION)
                return true;
            stop = ZIniReadOutcome::NotRecord;
            return false;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_HANDLE_EOF) {
            stop = ZIniReadOutcome::End;
        } else if (error == ERROR_NO_UNICODE_TRANSLATION) {
            stop = ZIniReadOutcome::NotRecord;
        } else {
            stop = ZIniReadOutcome::ReadFailed;
            // ReadRecords copies this code into loadError, where 0 means no failure, so a failure
            // that left no code still gets one.
            readError = error ? error : ERROR_READ_FAULT;
        }
        return false;
    }

    // Where the line source stopped, at the first line of a record or inside
    // one (where even the end of the file means a malformed record).
    ZIniReadResult Stopped(bool insideRecord) const
    {
        ZIniReadOutcome outcome = stop;
        if (insideRecord && outcome == ZIniReadOutcome::End)
            outcome = ZIniReadOutcome::NotRecord;
        return {outcome, lines, readError};
    }

    ZIniReadResult NotRecord() const { return {ZIniReadOutcome::NotRecord, lines, 0}; }
    ZIniReadResult Record() const { return {ZIniReadOutcome::Record, lines, 0}; }

    ZTextFile& File() { return file; }

private:
    ZTextFile& file;
    // Read makes a new Lines for each record, so this counts one record's lines; ReadRecords adds
    // them up to find where the text after the last good record begins.
    unsigned lines = 0;
    ZIniReadOutcome stop = ZIniReadOutcome::End;
    unsigned long readError = 0;
};

namespace {

using ZIniLines = ZIniRecordReader::Lines;

// A binary count no file of this size could hold: every byte takes at least
// two digit characters, each at least one byte (two in UTF-16).
bool CountFitsFile(ZTextFile& file, unsigned long count)
{
    if (count == 0)
        return true;
    const unsigned encoding = file.GetEncoding();
    const std::uint64_t bytesPerByte =
        encoding == ZTextFile::Utf16LE || encoding == ZTextFile::Utf16BE ? 4 : 2;
    // With 1000 bytes, a UTF-16 file allows a count of up to 250 and a UTF-8 file up to 500.
    return count <= file.GetSize() / bytesPerByte;
}

ZIniReadResult ReadBinary(ZIniLines& source, ZUnicodeString& line, unsigned long count, ZIniRecordPtr& record)
{
    // Comes before the allocation, so that a damaged count such as ffffffff does not ask for 4 GB.
    if (!CountFitsFile(source.File(), count))
        return source.NotRecord();
    auto binary = std::make_unique<ZIniFileDataBinary>(count);
    size_t filled = 0;
    // A count of 0 reads no further line, just as AppendText writes none for empty data. A blank
    // line, or one with more bytes than are still missing, makes HexDecode return 0 and the record
    // is refused.
    while (filled < count) {
        if (!source.Next(line))
            return source.Stopped(true);
        size_t decoded = HexDecode(line, line.GetLength(), binary->GetData() + filled, count - filled, 1);
        if (decoded == 0)
            return source.NotRecord();
        filled += decoded;
    }
    record.reset(binary.release());
    return source.Record();
}

ZIniReadResult ReadStringList(ZIniLines& source, ZUnicodeString& line, unsigned long count, ZIniRecordPtr& record)
{
    auto list = std::make_unique<ZIniFileDataStringSz>();
    for (unsigned long i = 0; i < count; ++i) {
        if (!source.Next(line))
            return source.Stopped(true);
        // The leading space marks the line as a list item and is not part of the string. An empty
        // string is a line with just that space, and any further spaces belong to the value.
        if (line.IsEmpty() || line[0] != L' ')
            return source.NotRecord();
        list->Add(line.Mid(1));
    }
    record.reset(list.release());
    return source.Record();
}

} // namespace

ZIniFileData::~ZIniFileData() = default;

// A typed read fails unless the record's class overrides it, and a write of another type is
// ignored: asking a number for its string gives false, not a conversion.
bool ZIniFileData::GetStringList(ZArray<ZUnicodeString>&) const
{
    return false;
}

bool ZIniFileData::GetBinary(void*, size_t*) const
{
    return false;
}

bool ZIniFileData::GetString(ZUnicodeString&) const
{
    return false;
}

bool ZIniFileData::GetDword(unsigned long*) const
{
    return false;
}

void ZIniFileData::SetStringList(const ZArray<ZUnicodeString>&)
{
}

void ZIniFileData::SetBinary(const void*, size_t)
{
}

void ZIniFileData::SetString(const wchar_t*)
{
}

void ZIniFileData::SetDword(unsigned long)
{
}

bool ZIniFileData::Write(ZTextFile& file, const wchar_t* name) const
{
    // Room beyond the string's own small buffer, which the allocator never
    // sees, so that every copy of a secret value is wiped.
    ZWipingWString text;
    text.reserve(64);
    AppendText(text, name);
    return file.WriteString(ZUnicodeString(text.data(), text.size(), Str::Sensitive));
}

bool ZIniFileDataDword::GetDword(unsigned long* out) const
{
    *out = value;
    return true;
}

void ZIniFileDataDword::SetDword(unsigned long newValue)
{
    value = newValue;
}

void ZIniFileDataDword::AppendText(ZWipingWString& out, const wchar_t* name) const
{
    AppendHeader(out, L'D', name);
    AppendHex8(out, value);
    out += L"\r\n";
}

ZIniFileDataString::ZIniFileDataString(const wchar_t* value) : value(value)
{
}

ZIniFileDataString::ZIniFileDataString(const ZUnicodeString& value) : value(value)
{
}

bool ZIniFileDataString::GetString(ZUnicodeString& out) const
{
    out = value;
    return true;
}

void ZIniFileDataString::SetString(const wchar_t* newValue)
{
    value = newValue;
}

// Reserves the value and its line end together with the header and copies them in place. text
// needs no terminator, but it must not point into out, which may move, nor hold a line break,
// which would end the record early.
void ZIniAppendStringRecord(ZWipingWString& out, const wchar_t* name, const wchar_t* text, size_t length)
{
    wchar_t* value = AppendHeader(out, L'S', name, length + 2);
    std::wmemcpy(value, text, length);
    value[length] = L'\r';
    value[length + 1] = L'\n';
}

void ZIniFileDataString::AppendText(ZWipingWString& out, const wchar_t* name) const
{
    ZIniAppendStringRecord(out, name, value, value.GetLength());
}

// Leaves the bytes unset for the caller to fill, as ReadBinary does through GetData.
ZIniFileDataBinary::ZIniFileDataBinary(size_t length) : data(new unsigned char[length ? length : 1]), length(length)
{
}

ZIniFileDataBinary::ZIniFileDataBinary(const void* bytes, size_t length)
    : data(new unsigned char[length ? length : 1]), length(length)
{
    if (length)
        std::memcpy(data, bytes, length);
}

ZIniFileDataBinary::~ZIniFileDataBinary()
{
    delete[] data;
}

// A null buffer asks for the size alone. With a buffer, *size is its room on entry and the bytes
// copied on return; when the room is too small, *size stays as it was.
bool ZIniFileDataBinary::GetBinary(void* buffer, size_t* size) const
{
    if (!buffer) {
        *size = length;
        return true;
    }
    if (*size < length)
        return false;
    *size = length;
    if (length)
        std::memcpy(buffer, data, length);
    return true;
}

void ZIniFileDataBinary::SetBinary(const void* newData, size_t size)
{
    // Copies before the old bytes are freed, so newData may point into them, and a failed
    // allocation leaves the record unchanged.
    auto* copy = new unsigned char[size ? size : 1];
    if (size)
        std::memcpy(copy, newData, size);
    delete[] data;
    data = copy;
    length = size;
}

void ZIniFileDataBinary::AppendText(ZWipingWString& out, const wchar_t* name) const
{
    static const wchar_t digits[] = L"0123456789abcdef";
    AppendHeader(out, L'B', name);
    AppendHex8(out, static_cast<unsigned long>(length));
    out += L"\r\n";
    for (size_t i = 0; i < length; ++i) {
        out += L' ';
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0xF];
        // Ends a line after 32 bytes and after the last byte: 40 bytes give the count 00000028, a
        // line of 32 and a line of 8. Exactly 32 bytes give one line and no blank one.
        if ((i + 1) % kBytesPerLine == 0 || i + 1 == length)
            out += L"\r\n";
    }
}

ZIniFileDataStringSz::ZIniFileDataStringSz(const ZArray<ZUnicodeString>& values)
{
    SetStringList(values);
}

bool ZIniFileDataStringSz::GetStringList(ZArray<ZUnicodeString>& out) const
{
    out.RemoveAll();
    for (const ZUnicodeString& value : values)
        out.Add(value);
    return true;
}

void ZIniFileDataStringSz::SetStringList(const ZArray<ZUnicodeString>& newValues)
{
    // Builds the new list aside and swaps it in, so newValues may be this record's own list.
    ZArray<ZUnicodeString> copy;
    for (const ZUnicodeString& value : newValues)
        copy.Add(value);
    values.Swap(copy);
}

void ZIniFileDataStringSz::AppendText(ZWipingWString& out, const wchar_t* name) const
{
    AppendHeader(out, L'Z', name);
    AppendHex8(out, static_cast<unsigned long>(values.GetCount()));
    out += L"\r\n";
    for (const ZUnicodeString& value : values) {
        out += L' ';
        out.append(static_cast<const wchar_t*>(value), value.GetLength());
        out += L"\r\n";
    }
}

ZIniReadResult ZIniRecordReader::Read(std::wstring_view& name, ZIniRecordPtr& record)
{
    Lines source(file);
    if (!source.Next(header))
        return source.Stopped(false);
    const wchar_t* text = header;
    const size_t length = header.GetLength();
    // The shortest header has five units, such as S:""=, which is an empty name with an empty
    // string.
    if (length < 5 || text[1] != L':' || text[2] != L'"')
        return source.NotRecord();
    size_t close = 3;
    // The first quote after the opening one ends the name, which is why a name cannot hold a quote
    // itself.
    while (close < length && text[close] != L'"')
        ++close;
    if (close + 1 >= length || text[close + 1] != L'=')
        return source.NotRecord();
    const size_t valueStart = close + 2;
    const wchar_t* value = text + valueStart;
    const size_t valueLength = length - valueStart;
    unsigned long number = 0;
    ZIniReadResult result = source.Record();
    switch (text[0]) {
    case L'D':
        if (!ParseHex8(value, valueLength, number))
            return source.NotRecord();
        record = maker.Dword(number);
        break;
    case L'S':
        record = maker.String(value, valueLength);
        break;
    case L'B':
        if (!ParseHex8(value, valueLength, number))
            return source.NotRecord();
        // Further lines go into data, not header, because the name returned below is a view into
        // header. That view lasts until the next Read.
        result = ReadBinary(source, data, number, record);
        break;
    case L'Z':
        if (!ParseHex8(value, valueLength, number))
            return source.NotRecord();
        result = ReadStringList(source, data, number, record);
        break;
    default:
        return source.NotRecord();
    }
    if (result.outcome == ZIniReadOutcome::Record)
        name = std::wstring_view(text + 3, close - 3);
    return result;
}

// Reads a single record whose object is made on the heap and passes to the caller. On failure name
// and record keep what they had.
bool ReadRecord(ZTextFile& file, ZUnicodeString& name, ZIniFileData*& record)
{
    ZIniRecordMaker heap;
    ZIniRecordReader reader(file, heap);
    std::wstring_view read;
    ZIniRecordPtr made;
    if (reader.Read(read, made).outcome != ZIniReadOutcome::Record)
        return false;
    name = ZUnicodeString(read.data(), read.size());
    record = made.release();
    return true;
}

// Returns the number of bytes decoded, or 0 for malformed text, too little room or no digits at
// all. A null out counts without storing. Bytes stored before a failure stay in out, so a caller
// must discard them when it gets 0.
size_t HexDecode(const wchar_t* text, size_t length, unsigned char* out, size_t outSize, int mode)
{
    if (!text)
        return 0;
    size_t count = 0;
    size_t at = 0;
    for (;;) {
        // Skipping happens between pairs, not inside one. In mode 1 " 0a ff" gives 2 bytes, while
        // "0 a" gives 0; mode 2 passes over anything that is not a digit, and other modes skip
        // nothing.
        if (mode == 1) {
            while (at < length && std::iswspace(text[at]))
                ++at;
        } else if (mode == 2) {
            while (at < length && HexValue(text[at]) < 0)
                ++at;
        }
        if (at == length)
            return count;
        const int high = HexValue(text[at]);
        if (high < 0 || at + 1 == length)
            return 0;
        const int low = HexValue(text[at + 1]);
        if (low < 0)
            return 0;
        // A buffer without room takes nothing.
        if (out) {
            if (count >= outSize)
                return 0;
            out[count] = static_cast<unsigned char>((high << 4) | low);
        }
        ++count;
        at += 2;
    }
}
