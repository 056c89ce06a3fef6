/*
 * Checks how INI records are written, read back and hex-decoded, from exact bytes up to randomly
 * damaged input. Most tests put a file into a temporary folder, run ReadRecord over it through
 * ReadAll, and compare the short texts Describe makes of the records, so one string comparison
 * covers name, kind and value. Tables drive the write, read and HexDecode cases. The last two
 * tests look at memory use instead: one records the sizes requested from malloc, the other places
 * HexDecode's buffers against inaccessible pages.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ZImportPatch.h"
#include "ZIniTestSupport.h"
#include "zutils/ZIniFileData.h"
#include "zutils/ZTextFile.h"

namespace {

// The UTF-8 byte order mark. Written files are expected to begin with it, and the read cases have
// it put in front of their text.
const std::string kMark = "\xEF\xBB\xBF";

// Two lower-case digits per byte, high half first: 0x1B gives "1b". The parameter is unsigned so
// that the shift yields an index from 0 to 15 for bytes above 0x7F too.
std::string Hex(const unsigned char* bytes, size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

// Each character outside ASCII becomes '?', so two different ones compare equal. Test data whose
// exact characters matter has to stay within ASCII.
std::string Narrow(const ZUnicodeString& text)
{
    std::string narrow;
    for (size_t i = 0; i < text.GetLength(); ++i) {
        const wchar_t ch = text[static_cast<int>(i)];
        narrow += ch < 0x80 ? static_cast<char>(ch) : '?';
    }
    return narrow;
}

// A record as one comparable text: D:10, S:abc, B:0a1b, Z:[x][].
std::string Describe(const ZIniFileData& record)
{
    unsigned long number = 0;
    ZUnicodeString text;
    size_t size = 0;
    ZArray<ZUnicodeString> list;
    switch (record.GetType()) {
    case 0:
        record.GetDword(&number);
        return "D:" + std::to_string(number);
    case 1:
        record.GetString(text);
        return "S:" + Narrow(text);
    case 2: {
        // With a null buffer the call only reports the size, which then serves as the room for the
        // second call.
        record.GetBinary(nullptr, &size);
        // The extra byte keeps data() from being null for an empty record, which would turn the
        // second call into another size query. The size passed on is still the exact one.
        std::vector<unsigned char> bytes(size + 1);
        record.GetBinary(bytes.data(), &size);
        return "B:" + Hex(bytes.data(), size);
    }
    case 3: {
        record.GetStringList(list);
        std::string described = "Z:";
        for (const ZUnicodeString& entry : list)
            described += "[" + Narrow(entry) + "]";
        return described;
    }
    default:
        return "?";
    }
}

// Every record ReadRecord gives before it first answers false, as
// "name=description" lines.
std::vector<std::string> ReadAll(const std::wstring& path)
{
    ZTextFile file;
    std::vector<std::string> records;
    // Many read cases expect an empty list, so a failed open must return something else or those
    // cases would pass without reading anything.
    if (!file.Open(path.c_str(), GENERIC_READ, OPEN_EXISTING))
        return {"cannot open"};
    ZUnicodeString name;
    ZIniFileData* record = nullptr;
    // False ends the loop both at the end of the file and at a malformed line, and the result does
    // not show which. Cases that care place a good record after the bad line.
    while (ReadRecord(file, name, record)) {
        // The caller owns each record it is given, so it is freed here before the next one
        // overwrites the pointer.
        std::unique_ptr<ZIniFileData> owned(record);
        records.push_back(Narrow(name) + "=" + Describe(*owned));
    }
    return records;
}

// A repeatable pattern: 5, 42, 79 and so on, modulo 256. As 37 is odd, the first 256 values all
// differ, so a lost, doubled or swapped byte shows up in the comparison.
std::vector<unsigned char> Bytes(size_t count)
{
    std::vector<unsigned char> bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<unsigned char>(i * 37 + 5);
    return bytes;
}

// The data lines expected under a binary record: a space before each byte and at most 32 bytes to
// a line. No bytes give no line at all.
std::string DataLines(const std::vector<unsigned char>& bytes)
{
    std::string lines;
    for (size_t i = 0; i < bytes.size(); ++i) {
        lines += " " + Hex(&bytes[i], 1);
        // One condition covers a full line and the last byte, so 32 bytes end with a single line
        // break instead of an additional empty line; 33 bytes make a line of 32 and a line of 1.
        if ((i + 1) % 32 == 0 || i + 1 == bytes.size())
            lines += "\r\n";
    }
    return lines;
}

ZArray<ZUnicodeString> List(std::initializer_list<const wchar_t*> texts)
{
    ZArray<ZUnicodeString> list;
    for (const wchar_t* text : texts)
        list.Add(ZUnicodeString(text));
    return list;
}

struct ZWriteCase {
    const char* label;
    // Shared because GoogleTest copies parameters, which a unique_ptr would not allow.
    std::shared_ptr<ZIniFileData> record;
    const wchar_t* name;
    // The expected file content after the byte order mark.
    std::string lines;
    // The single entry ReadAll must return for that file.
    std::string described;
};

// Numbers and counts are written as eight lower-case hex digits: 1234 is 000004d2, and 33 bytes
// give the count 00000021. The binary sizes 0, 1, 32 and 33 lie around the 32-byte line width.
// List entries get one leading space, so an empty entry is a line holding just a space, and "
// lead" is written with two.
std::vector<ZWriteCase> WriteCases()
{
    const auto b1 = Bytes(1);
    const auto b32 = Bytes(32);
    const auto b33 = Bytes(33);
    const unsigned char three[] = {0x01, 0xAB, 0xFF};
    return {
        {"Number", std::make_shared<ZIniFileDataDword>(1234), L"Port", "D:\"Port\"=000004d2\r\n", "Port=D:1234"},
        {"NumberMax", std::make_shared<ZIniFileDataDword>(0xFFFFFFFFul), L"Top", "D:\"Top\"=ffffffff\r\n",
         "Top=D:4294967295"},
        {"String", std::make_shared<ZIniFileDataString>(L"abc"), L"Host", "S:\"Host\"=abc\r\n", "Host=S:abc"},
        {"EmptyString", std::make_shared<ZIniFileDataString>(L""), L"E", "S:\"E\"=\r\n", "E=S:"},
        {"StringWithQuotes", std::make_shared<ZIniFileDataString>(L"a=\"b\""), L"Q", "S:\"Q\"=a=\"b\"\r\n",
         "Q=S:a=\"b\""},
        {"EmptyName", std::make_shared<ZIniFileDataDword>(1), L"", "D:\"\"=00000001\r\n", "=D:1"},
        {"Binary0", std::make_shared<ZIniFileDataBinary>(nullptr, 0), L"B", "B:\"B\"=00000000\r\n", "B=B:"},
        {"Binary1", std::make_shared<ZIniFileDataBinary>(b1.data(), 1), L"B", "B:\"B\"=00000001\r\n" + DataLines(b1),
         "B=B:" + Hex(b1.data(), 1)},
        {"Binary3", std::make_shared<ZIniFileDataBinary>(three, 3), L"Key Data",
         "B:\"Key Data\"=00000003\r\n 01 ab ff\r\n", "Key Data=B:01abff"},
        {"Binary32", std::make_shared<ZIniFileDataBinary>(b32.data(), 32), L"B",
         "B:\"B\"=00000020\r\n" + DataLines(b32), "B=B:" + Hex(b32.data(), 32)},
        {"Binary33", std::make_shared<ZIniFileDataBinary>(b33.data(), 33), L"B",
         "B:\"B\"=00000021\r\n" + DataLines(b33), "B=B:" + Hex(b33.data(), 33)},
        {"ListWithEmptyString", std::make_shared<ZIniFileDataStringSz>(List({L"x", L""})), L"List",
         "Z:\"List\"=00000002\r\n x\r\n \r\n", "List=Z:[x][]"},
        {"EmptyList", std::make_shared<ZIniFileDataStringSz>(), L"None", "Z:\"None\"=00000000\r\n", "None=Z:"},
        {"ListOfEmptyStrings", std::make_shared<ZIniFileDataStringSz>(List({L"", L"", L" lead"})), L"L",
         "Z:\"L\"=00000003\r\n \r\n \r\n  lead\r\n", "L=Z:[][][ lead]"},
    };
}

class ZIniRecordWriteTest : public ::testing::TestWithParam<ZWriteCase> {
protected:
    // GoogleTest builds a new fixture for each case, so the cases can share a file name without
    // sharing a folder object.
    ZTestFolder folder;
};

TEST_P(ZIniRecordWriteTest, WritesExactLinesAndReadsThemBack)
{
    const ZWriteCase& c = GetParam();
    const std::wstring path = folder / L"record.ini";
    {
        // The inner block ends the file object's life before the content is read back through
        // other handles.
        ZTextFile file;
        file.SetEncoding(ZTextFile::Utf8);
        ASSERT_TRUE(file.Open(path.c_str(), GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS));
        ASSERT_TRUE(c.record->Write(file, c.name));
    }
    // The exact bytes are compared as well as the records read back, since a mistake made alike in
    // writing and reading would pass a round trip.
    EXPECT_EQ(ZReadFileBytes(path), kMark + c.lines);
    EXPECT_EQ(ReadAll(path), std::vector<std::string>{c.described});
}

// The labels become part of the test names, so within a table they must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Records, ZIniRecordWriteTest, ::testing::ValuesIn(WriteCases()),
                         [](const ::testing::TestParamInfo<ZWriteCase>& info) { return std::string(info.param.label); });

TEST(ZIniRecordTest, EachKindAnswersOnlyItsOwnType)
{
    const unsigned char byte = 7;
    // The position in this array is the expected type number, so the order number, string, binary,
    // list must be kept.
    std::unique_ptr<ZIniFileData> records[] = {
        std::make_unique<ZIniFileDataDword>(5), std::make_unique<ZIniFileDataString>(L"s"),
        std::make_unique<ZIniFileDataBinary>(&byte, 1), std::make_unique<ZIniFileDataStringSz>(List({L"z"}))};
    for (unsigned type = 0; type < 4; ++type) {
        SCOPED_TRACE(type);
        ZIniFileData& record = *records[type];
        EXPECT_EQ(record.GetType(), type);
        unsigned long number = 0;
        ZUnicodeString text;
        size_t size = 0;
        ZArray<ZUnicodeString> list;
        // Each getter must succeed for just one of the four records. The string record, for
        // instance, answers GetString and refuses the other three.
        EXPECT_EQ(record.GetDword(&number), type == 0);
        EXPECT_EQ(record.GetString(text), type == 1);
        EXPECT_EQ(record.GetBinary(nullptr, &size), type == 2);
        EXPECT_EQ(record.GetStringList(list), type == 3);
        // Setters of other kinds leave the value alone.
        const std::string before = Describe(record);
        // The setter of the record's own kind is left out because it would rightly change the
        // value.
        if (type != 0)
            record.SetDword(9);
        if (type != 1)
            record.SetString(L"other");
        if (type != 2)
            record.SetBinary(&byte, 1);
        if (type != 3)
            record.SetStringList(List({L"other"}));
        EXPECT_EQ(Describe(record), before);
    }
}

TEST(ZIniRecordTest, BinaryGetterHonoursTheCallersRoom)
{
    const unsigned char data[] = {1, 2, 3, 4};
    ZIniFileDataBinary record(data, sizeof(data));
    unsigned char buffer[8] = {};
    // The size goes in as the room and comes out as the count. Three bytes of room for four bytes
    // of data must fail with both size and buffer left as they were.
    size_t size = 3;
    EXPECT_FALSE(record.GetBinary(buffer, &size));
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(buffer[0], 0);
    size = sizeof(buffer);
    ASSERT_TRUE(record.GetBinary(buffer, &size));
    EXPECT_EQ(size, 4u);
    // Five bytes are compared although four were copied: the fifth must still be zero, which shows
    // that the copy stopped at the record's end and not at the room of eight.
    EXPECT_EQ(Hex(buffer, 5), "0102030400");
    const unsigned char other[] = {9};
    // The shorter value must replace the old one entirely, with nothing left of the four earlier
    // bytes.
    record.SetBinary(other, 1);
    EXPECT_EQ(Describe(record), "B:09");
}

struct ZReadCase {
    const char* label;
    std::string text;
    std::vector<std::string> records;
};

// An empty list means that the first record was refused. UnknownLetter and EmptyLine have a valid
// record "b" after the bad line and expect only "a", so reading must stop there and not skip
// ahead. Numbers need exactly eight hex digits in either case: aBcDeF01 is 2882400001. Binary data
// may span lines and omit spaces, but a line going past the count spoils the record, as does an
// empty line while bytes are still due. A list entry must start with a space, and the last line
// needs no line end.
const ZReadCase kReadCases[] = {
    {"HexUpperCase", "D:\"n\"=0000000A\r\n", {"n=D:10"}},
    {"HexMixedCase", "D:\"n\"=aBcDeF01\r\n", {"n=D:2882400001"}},
    {"OneDigit", "D:\"n\"=A\r\n", {}},
    {"NineDigits", "D:\"n\"=00000000A\r\n", {}},
    {"NotHex", "D:\"n\"=0000000G\r\n", {}},
    {"TrailingSpace", "D:\"n\"=0000000A \r\n", {}},
    {"StringRunsToLineEnd", "S:\"n\"=a=b\"c\r\n", {"n=S:a=b\"c"}},
    {"EmptyString", "S:\"n\"=\r\nS:\"m\"=x", {"n=S:", "m=S:x"}},
    {"EmptyName", "S:\"\"=x\r\n", {"=S:x"}},
    {"LowerCaseLetter", "s:\"n\"=x\r\n", {}},
    {"UnknownLetter", "D:\"a\"=00000001\r\nX:\"n\"=1\r\nD:\"b\"=00000002\r\n", {"a=D:1"}},
    {"EmptyLine", "D:\"a\"=00000001\r\n\r\nD:\"b\"=00000002\r\n", {"a=D:1"}},
    {"Section", "[Section]\r\nD:\"b\"=00000002\r\n", {}},
    {"ShortestRecord", "S:\"\"=\r\n", {"=S:"}},
    {"ShortLine", "S:\"\"\r\n", {}},
    {"NoColon", "D;\"n\"=00000001\r\n", {}},
    {"NoOpeningQuote", "D:n\"=00000001\r\n", {}},
    {"NoClosingQuote", "D:\"n=00000001\r\n", {}},
    {"NoEquals", "D:\"n\"00000001\r\n", {}},
    {"QuoteEndsLine", "S:\"name\"\r\n", {}},
    {"MixedLineEnds", "D:\"a\"=00000001\nD:\"b\"=00000002\rD:\"c\"=00000003\r\nS:\"d\"=", {"a=D:1", "b=D:2", "c=D:3", "d=S:"}},
    {"BinaryWhitespace", "B:\"b\"=00000002\r\n\t0a  1B \r\n", {"b=B:0a1b"}},
    {"BinaryOverLines", "B:\"b\"=00000003\r\n 0a\r\n 1b 2c\r\nD:\"n\"=00000001\r\n", {"b=B:0a1b2c", "n=D:1"}},
    {"BinaryNoSpaces", "B:\"b\"=00000002\r\n0a1b\r\n", {"b=B:0a1b"}},
    {"BinaryLineBeyondCount", "B:\"b\"=00000001\r\n 0a 1b\r\n", {}},
    {"BinaryEmptyDataLine", "B:\"b\"=00000001\r\n\r\n 0a\r\n", {}},
    {"BinaryBadDigit", "B:\"b\"=00000001\r\n zz\r\n", {}},
    {"BinaryLoneDigit", "B:\"b\"=00000001\r\n 0\r\n", {}},
    {"BinaryEndsEarly", "B:\"b\"=00000002\r\n 0a\r\n", {}},
    {"BinaryCountTooLargeForFile", "B:\"b\"=7fffffff\r\n 00\r\n", {}},
    {"ListWithEmptyString", "Z:\"z\"=00000002\r\n x\r\n \r\n", {"z=Z:[x][]"}},
    {"ListMissingLine", "Z:\"z\"=00000002\r\n x\r\nD:\"n\"=00000001\r\n", {}},
    {"ListLineWithoutSpace", "Z:\"z\"=00000001\r\nx\r\n", {}},
    {"ListEndsEarly", "Z:\"z\"=00000003\r\n a\r\n b", {}},
    {"ListHugeCount", "Z:\"z\"=ffffffff\r\n a\r\n", {}},
};

class ZIniReadRecordTest : public ::testing::TestWithParam<ZReadCase> {
protected:
    ZTestFolder folder;
};

TEST_P(ZIniReadRecordTest, ReadsRecordsUntilTheFirstMalformedLine)
{
    const std::wstring path = folder / L"read.ini";
    // The table texts carry no mark; it is added here, so all of them are read as marked UTF-8.
    ASSERT_TRUE(ZWriteFileBytes(path, kMark + GetParam().text));
    EXPECT_EQ(ReadAll(path), GetParam().records);
}

INSTANTIATE_TEST_SUITE_P(Lines, ZIniReadRecordTest, ::testing::ValuesIn(kReadCases),
                         [](const ::testing::TestParamInfo<ZReadCase>& info) { return std::string(info.param.label); });

// Turns the text into file bytes, mark included: L'S' becomes 53 00 in little-endian and 00 53 in
// big-endian order. The other encodings store one byte per character, which is right for ASCII
// text only.
std::string Encode(const std::wstring& text, unsigned encoding)
{
    std::string bytes;
    switch (encoding) {
    case ZTextFile::Utf16LE:
        bytes = "\xFF\xFE";
        for (wchar_t ch : text) {
            bytes += static_cast<char>(ch & 0xFF);
            bytes += static_cast<char>(ch >> 8);
        }
        return bytes;
    case ZTextFile::Utf16BE:
        bytes = "\xFE\xFF";
        for (wchar_t ch : text) {
            bytes += static_cast<char>(ch >> 8);
            bytes += static_cast<char>(ch & 0xFF);
        }
        return bytes;
    default:
        // Only UTF-8 gets a mark here; code page text starts directly with the first record.
        bytes = encoding == ZTextFile::Utf8 ? kMark : std::string();
        for (wchar_t ch : text)
            bytes += static_cast<char>(ch);
        return bytes;
    }
}

TEST(ZIniRecordEncodingTest, SameRecordsInEveryEncoding)
{
    ZTestFolder folder;
    // Longer than one 4096-byte read, so that records span buffer ends.
    std::wstring text;
    std::vector<std::string> expected;
    // Sixty rounds give a little over 7000 characters: more than 4096 bytes at one byte each, and
    // over 14000 in UTF-16.
    for (int i = 0; i < 60; ++i) {
        const std::wstring index = std::to_wstring(i);
        text += L"S:\"Name " + index + L"\"=value " + index + L" " + std::wstring(40, L'v') + L"\r\n";
        text += L"B:\"Bin " + index + L"\"=00000002\r\n 0a ff\r\n";
        text += L"Z:\"List " + index + L"\"=00000002\r\n x\r\n \r\n";
        expected.push_back("Name " + std::to_string(i) + "=S:value " + std::to_string(i) + " " + std::string(40, 'v'));
        expected.push_back("Bin " + std::to_string(i) + "=B:0aff");
        expected.push_back("List " + std::to_string(i) + "=Z:[x][]");
    }
    // No line end follows, so the end of the file must complete the last record in each encoding
    // as well. 0x2a is 42.
    text += L"D:\"Last\"=0000002a";
    expected.push_back("Last=D:42");
    // ReadAll sets no encoding, so the reader has to work it out from the file itself.
    const unsigned encodings[] = {ZTextFile::Utf8, ZTextFile::Utf16LE, ZTextFile::Utf16BE, ZTextFile::CodePage};
    for (unsigned encoding : encodings) {
        SCOPED_TRACE(encoding);
        const std::wstring path = folder / (L"enc" + std::to_wstring(encoding) + L".ini");
        ASSERT_TRUE(ZWriteFileBytes(path, Encode(text, encoding)));
        EXPECT_EQ(ReadAll(path), expected);
    }
}

struct ZHexCase {
    const char* label;
    const wchar_t* text;
    int mode;
    size_t outSize;
    // False passes a null output pointer, which asks only for the number of bytes.
    bool buffer;
    std::string bytes;  // expected, in hex; empty for a result of 0
    size_t result;
};

// Mode 0 takes packed digits and refuses a space, mode 1 allows white space between pairs but not
// inside one, and mode 2 passes over other characters, so "xx0a-1B:" gives 0a1b. A digit left
// without a partner makes the result 0 in modes 1 and 2. Too little room also gives 0, not a
// shortened result: three bytes do not fit into two.
const ZHexCase kHexCases[] = {
    {"SpacesMode1", L" 0a 1B", 1, 8, true, "0a1b", 2},
    {"TrailingSpaceMode1", L" 0a\t", 1, 8, true, "0a", 1},
    {"LoneDigit", L"0a1", 1, 8, true, "", 0},
    {"SpaceInMode0", L"0a 1b", 0, 8, true, "", 0},
    {"Mode0Packed", L"0a1b", 0, 8, true, "0a1b", 2},
    {"Mode2SkipsAnything", L"xx0a-1B:", 2, 8, true, "0a1b", 2},
    {"Mode2LoneDigitAtEnd", L"0a-1", 2, 8, true, "", 0},
    {"SplitPairMode1", L"0 a", 1, 8, true, "", 0},
    {"NotHex", L" 0g", 1, 8, true, "", 0},
    {"Empty", L"", 1, 8, true, "", 0},
    {"MoreThanRoom", L"0a1b2c", 0, 2, true, "", 0},
    {"ExactRoom", L"0a1b", 0, 2, true, "0a1b", 2},
    {"CountOnly", L" 0a 1b 2c", 1, 0, false, "", 3},
    {"BufferWithoutRoom", L"0a", 0, 0, true, "", 0},
};

class ZIniHexDecodeTest : public ::testing::TestWithParam<ZHexCase> {};

TEST_P(ZIniHexDecodeTest, DecodesPairs)
{
    const ZHexCase& c = GetParam();
    unsigned char out[16];
    // The filler makes untouched bytes recognisable. The array is larger than the largest room in
    // the table, 8, so there are always bytes behind the room to check.
    std::fill(std::begin(out), std::end(out), 0xEE);
    const size_t length = wcslen(c.text);
    const size_t result = HexDecode(c.text, length, c.buffer ? out : nullptr, c.outSize, c.mode);
    EXPECT_EQ(result, c.result);
    // After a result of 0 the bytes inside the room are not examined; only those beyond it must be
    // unchanged.
    if (c.buffer && !c.bytes.empty()) {
        EXPECT_EQ(Hex(out, result), c.bytes);
    }
    // Nothing is stored beyond the room given.
    for (size_t i = c.outSize; i < sizeof(out); ++i)
        EXPECT_EQ(out[i], 0xEE) << i;
}

INSTANTIATE_TEST_SUITE_P(Texts, ZIniHexDecodeTest, ::testing::ValuesIn(kHexCases),
                         [](const ::testing::TestParamInfo<ZHexCase>& info) { return std::string(info.param.label); });

// Atomic because the replacement malloc can be entered from more than one thread.
std::atomic<size_t> largestAllocation{0};
void* (*realMalloc)(size_t) = nullptr;

void* RecordingMalloc(size_t size)
{
    size_t seen = largestAllocation.load();
    // A failed exchange reloads seen, so the loop ends once this size is stored or a larger one is
    // found. If 500 meets 300 but another thread stores 800 first, seen becomes 800 and 500 is
    // dropped.
    while (size > seen && !largestAllocation.compare_exchange_weak(seen, size)) {
    }
    return realMalloc(size);
}

TEST(ZIniRecordBoundsTest, BinaryCountIsCheckedAgainstTheFileBeforeAllocating)
{
    ZTestFolder folder;
    const std::wstring path = folder / L"tiny.ini";
    // The count claims 4294967295 bytes while the file holds two.
    ASSERT_TRUE(ZWriteFileBytes(path, kMark + "B:\"b\"=ffffffff\r\n 00 01\r\n"));
    ZTextFile file;
    ASSERT_TRUE(file.Open(path.c_str(), GENERIC_READ, OPEN_EXISTING));
    // Patched only after the file is open, so that allocations made while opening it do not count.
    ZImportPatch patch(GetModuleHandleW(L"zutils.dll"), "malloc", reinterpret_cast<void*>(&RecordingMalloc));
    ASSERT_TRUE(patch.Valid());
    realMalloc = reinterpret_cast<void* (*)(size_t)>(patch.Original());
    largestAllocation = 0;
    ZUnicodeString name;
    ZIniFileData* record = nullptr;
    EXPECT_FALSE(ReadRecord(file, name, record));
    // One megabyte leaves ample space for ordinary working buffers yet is far below the claimed
    // four gigabytes, so an allocation sized by the count would be noticed.
    EXPECT_LT(largestAllocation.load(), size_t{1} << 20);
}

// Memory that ends where an inaccessible page begins, so that reading or
// writing one byte too far faults at once.
class ZGuardedBlock {
public:
    ZGuardedBlock()
    {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        page = info.dwPageSize;
        // Both pages come from one allocation, which makes them adjacent; the second then loses
        // all access and becomes the guard.
        base = static_cast<unsigned char*>(VirtualAlloc(nullptr, page * 2, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old = 0;
        if (base)
            VirtualProtect(base + page, page, PAGE_NOACCESS, &old);
    }
    ~ZGuardedBlock()
    {
        // MEM_RELEASE requires a size of 0 and frees the whole reservation, guard page included.
        if (base)
            VirtualFree(base, 0, MEM_RELEASE);
    }
    // To be checked before Tail is used, which computes its address from base.
    bool Ok() const { return base != nullptr; }
    // size bytes ending at the guard page.
    void* Tail(size_t size) { return base + page - size; }

private:
    unsigned char* base = nullptr;
    // The size of one page, and so the largest block Tail can provide.
    size_t page = 0;
};

// Bounded random mutations of valid text: each decoder must stop cleanly,
// never reading or writing past the buffers it was given.
TEST(ZIniRecordFuzzTest, MutatedInputStopsCleanly)
{
    ZTestFolder folder;
    // Holds all four kinds, a binary record running over two lines, an empty list entry and an
    // empty name, so edits can hit each part of the format.
    const std::string seed = "D:\"Port\"=000004d2\r\nS:\"Host\"=example\r\nB:\"Key\"=00000021\r\n" +
        DataLines(Bytes(33)) + "Z:\"List\"=00000002\r\n x\r\n \r\nS:\"\"=empty name\r\n";
    // Characters that mean something to the format, or nearly do. Three edits in four draw from
    // them, which damages the syntax more often than arbitrary bytes would.
    const char alphabet[] = "DSBZ:\"= \r\n0aF9xz";
    // A fixed seed makes each run go through the same mutations, so a failure can be repeated.
    std::mt19937 random(20261222);
    ZGuardedBlock text;
    ZGuardedBlock out;
    ASSERT_TRUE(text.Ok() && out.Ok());
    const std::wstring path = folder / L"fuzz.ini";
    for (int round = 0; round < 600; ++round) {
        std::string mutated = seed;
        const int edits = 1 + static_cast<int>(random() % 6);
        for (int e = 0; e < edits; ++e) {
            // The position may be one past the end. That is valid for an insertion, while
            // replacing and erasing skip it.
            const size_t at = random() % (mutated.size() + 1);
            const char ch = random() % 4 == 0 ? static_cast<char>(random() % 256) : alphabet[random() % (sizeof(alphabet) - 1)];
            switch (random() % 3) {
            case 0:
                if (at < mutated.size())
                    mutated[at] = ch;
                break;
            case 1:
                mutated.insert(mutated.begin() + static_cast<std::ptrdiff_t>(at), ch);
                break;
            default:
                if (at < mutated.size())
                    mutated.erase(at, 1 + random() % 8);
                break;
            }
        }
        // Puts the mutated text into the message of any failure in this round.
        SCOPED_TRACE(mutated);
        // Odd rounds carry the mark and even rounds do not, so both ways of starting a file are
        // covered.
        ASSERT_TRUE(ZWriteFileBytes(path, (round % 2 ? kMark : std::string()) + mutated));
        {
            ZTextFile file;
            ASSERT_TRUE(file.Open(path.c_str(), GENERIC_READ, OPEN_EXISTING));
            ZUnicodeString name;
            ZIniFileData* record = nullptr;
            int count = 0;
            while (ReadRecord(file, name, record)) {
                std::unique_ptr<ZIniFileData> owned(record);
                EXPECT_LT(owned->GetType(), 4u);
                // Five records and at most six small edits cannot yield 100 records, so reaching
                // that number means the reader is no longer moving forward.
                ASSERT_LT(++count, 100);
            }
        }

        // The same bytes as text for HexDecode, placed against the guards.
        const size_t length = std::min<size_t>(mutated.size(), 1000);
        // At most 1000 characters, 2000 bytes, fit into one page. No terminator follows them, so
        // reading even one character beyond length touches the guard page.
        auto* characters = static_cast<wchar_t*>(text.Tail(length * sizeof(wchar_t)));
        // The cast keeps bytes above 0x7F in the range 0x80 to 0xFF instead of extending their
        // sign.
        for (size_t i = 0; i < length; ++i)
            characters[i] = static_cast<unsigned char>(mutated[i]);
        const size_t room = random() % 64;
        // With no room the pointer is not passed on; HexDecode gets null and only counts.
        auto* bytes = static_cast<unsigned char*>(out.Tail(room ? room : 1));
        const int mode = static_cast<int>(random() % 3);
        const size_t decoded = HexDecode(characters, length, room ? bytes : nullptr, room, mode);
        // A pure count may exceed the room of 0, so this limit applies only when a buffer was
        // given. The next one holds either way, as each byte takes two digits.
        if (room) {
            EXPECT_LE(decoded, room);
        }
        EXPECT_LE(decoded, length / 2);
    }
}

} // namespace
