/*
 * Writes and reads files through ZTextFile and compares them with raw bytes, built by encoders of
 * its own so that the class is not measured against itself. One table drives round trips, another
 * feeds hand-made bytes to the reader, and a separate fixture switches the thread to a double-byte
 * code page. Reading mostly goes through ReadFileLines, which returns the lines, the detected
 * encoding and the error that ended the text. Tests that look at the bytes on disk either close
 * the ZTextFile first or open it with FILE_SHARE_READ.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZFileTestSupport.h"
#include "zseam/ZFileWriteFault.h"
#include "zutils/ZString.h"
#include "zutils/ZTextFile.h"

namespace {

// The boundary cases compute their lengths from this constant, so they keep hitting the boundary
// if the buffer size changes.
constexpr size_t kBuffer = ZTextFile::BufferSize;
// These three bytes take up room in the first buffer, so the UTF-8 boundary cases subtract them.
const std::string kUtf8Mark = "\xEF\xBB\xBF";

// Independent encoders for the expected bytes (code page 1252 text is kept
// to characters that are one byte there).
std::string EncodeUtf8(const std::wstring& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned point = text[i];
        if (point >= 0xD800 && point < 0xDC00)
            point = 0x10000 + ((point - 0xD800) << 10) + (text[++i] - 0xDC00);
        if (point < 0x80) {
            out += static_cast<char>(point);
        } else if (point < 0x800) {
            // Two bytes carry 5 + 6 bits: U+00E9 becomes C3 A9.
            out += static_cast<char>(0xC0 | (point >> 6));
            out += static_cast<char>(0x80 | (point & 0x3F));
        } else if (point < 0x10000) {
            // Three bytes carry 4 + 6 + 6 bits: U+20AC becomes E2 82 AC.
            out += static_cast<char>(0xE0 | (point >> 12));
            out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (point & 0x3F));
        } else {
            // Four bytes carry 3 + 6 + 6 + 6 bits: U+1F600 becomes F0 9F 98 80.
            out += static_cast<char>(0xF0 | (point >> 18));
            out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (point & 0x3F));
        }
    }
    return out;
}

// Surrogates need no special care because each unit is written as it stands. U+20AC becomes 20 AC
// in big-endian order and AC 20 in little-endian order. The mark is added by Encode.
std::string EncodeUtf16(const std::wstring& text, bool bigEndian)
{
    std::string out;
    for (wchar_t unit : text) {
        char low = static_cast<char>(unit & 0xFF);
        char high = static_cast<char>(unit >> 8);
        out += bigEndian ? high : low;
        out += bigEndian ? low : high;
    }
    return out;
}

// Gives the whole expected file: the mark, if the encoding has one, and then the text. Code page
// text has no mark, and its characters are cut to their low byte, which is right only for those
// whose 1252 code equals their Unicode value, such as U+00E9. UTF-16LE is handled by the default
// branch.
std::string Encode(unsigned encoding, const std::wstring& text)
{
    switch (encoding) {
    case ZTextFile::CodePage: {
        std::string out;
        for (wchar_t unit : text)
            out += static_cast<char>(unit);
        return out;
    }
    case ZTextFile::Utf8:
        return kUtf8Mark + EncodeUtf8(text);
    case ZTextFile::Utf16BE:
        return "\xFE\xFF" + EncodeUtf16(text, true);
    default:
        return "\xFF\xFE" + EncodeUtf16(text, false);
    }
}

std::vector<std::wstring> ReadAllLines(ZTextFile& file, DWORD& endError)
{
    std::vector<std::wstring> lines;
    ZUnicodeString line;
    while (file.ReadLine(line))
        lines.emplace_back(static_cast<const wchar_t*>(line), line.GetLength());
    // ReadLine returns false both at the end of the file and at undecodable bytes; only the last
    // error tells them apart. It must be fetched before another call can change it.
    endError = GetLastError();
    return lines;
}

std::vector<std::wstring> ReadFileLines(const std::wstring& path, DWORD& endError, unsigned* encoding = nullptr)
{
    ZTextFile file;
    if (!file.Open(path.c_str(), GENERIC_READ, OPEN_EXISTING)) {
        // ASSERT macros return without a value and so cannot be used in a function that returns
        // lines. ADD_FAILURE records the failure, and the empty result ends the read.
        ADD_FAILURE() << "open failed with " << GetLastError();
        return {};
    }
    // Asked before the first line is read: the encoding is already known once Open has returned.
    if (encoding != nullptr)
        *encoding = file.GetEncoding();
    return ReadAllLines(file, endError);
}

class ZTextFileTest : public ::testing::Test {
protected:
    ZTestFolder folder;
    // Initialized from folder, which must therefore stay declared before it.
    std::wstring name = folder / L"text.txt";
};

// Round trips: written bytes are exactly the mark and the encoded lines, and
// reading them back gives the lines again.
struct ZRoundTrip {
    const char* name;
    unsigned encoding; // as set before creating; 0 leaves the default
    unsigned lineEnd;
    bool longLine;
};

// Takes the parameter through WithParamInterface because ZTextFileTest already derives from Test.
class ZTextFileRoundTripTest : public ZTextFileTest, public ::testing::WithParamInterface<ZRoundTrip> {};

std::vector<std::wstring> RoundTripLines(const ZRoundTrip& c)
{
    // Encoding 0 counts as wide too, because the default it leaves in place is UTF-16LE.
    const bool wide = c.encoding != ZTextFile::CodePage;
    if (c.longLine) {
        // About 1 MiB of characters of every UTF-8 length, so that buffer
        // boundaries fall inside sequences of each length.
        const std::wstring piece = wide ? L"a\u00E9\u20AC\U0001F600" : L"ab\u00E9";
        std::wstring line;
        // Only whole pieces are added, so the line never ends in half a surrogate pair. The wide
        // line stops at 1,048,580 units, the first multiple of five that reaches 1,048,576.
        while (line.size() < (1u << 20))
            line += piece;
        // The short second line shows that reading continues at the right place after the long
        // one.
        return {line, L"after"};
    }
    if (wide)
        return {L"first", L"zweite \u00DCberschrift", L"", L"\u65E5\u672C \U0001F600 end", L"last"};
    return {L"first", L"caf\u00E9 \u00FC", L"", L"last"};
}

TEST_P(ZTextFileRoundTripTest, WritesExactBytesAndReadsTheLinesBack)
{
    const ZRoundTrip& c = GetParam();
    if (c.encoding == ZTextFile::CodePage && GetACP() != 1252)
        GTEST_SKIP() << "the expected 8-bit bytes are those of code page 1252";
    const std::vector<std::wstring> lines = RoundTripLines(c);
    // Indexed by the row's lineEnd, so the order here must match the values of the LineEnd
    // constants.
    const wchar_t* ends[] = {L"\r\n", L"\r", L"\n"};
    std::wstring all;
    {
        // The inner block closes the file before its bytes are read back.
        ZTextFile file;
        if (c.encoding != 0)
            file.SetEncoding(c.encoding);
        file.SetLineEnd(c.lineEnd);
        ASSERT_TRUE(file.Open(name.c_str(), GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS)) << GetLastError();
        for (const std::wstring& line : lines) {
            ASSERT_TRUE(file.WriteLine(ZUnicodeString(line.c_str(), line.size()))) << GetLastError();
            all += line + ends[c.lineEnd];
        }
    }
    const unsigned effective = c.encoding == 0 ? ZTextFile::Utf16LE : c.encoding;
    // Compared inside EXPECT_TRUE so that a mismatch does not print the contents, which run to
    // megabytes for the long lines. The check on the long line below does the same.
    EXPECT_TRUE(ZReadFileBytes(name) == Encode(effective, all)) << "bytes differ";

    DWORD endError = 0;
    unsigned detected = 0;
    const std::vector<std::wstring> read = ReadFileLines(name, endError, &detected);
    if (c.longLine) {
        EXPECT_TRUE(read == lines) << "the long line did not come back";
    } else {
        EXPECT_EQ(read, lines);
    }
    EXPECT_EQ(endError, static_cast<DWORD>(ERROR_HANDLE_EOF));
    // Detection must agree with what was written: the mark identifies the Unicode encodings, and a
    // file without a mark is reported as CodePage.
    EXPECT_EQ(detected, effective);
}

// The columns are the test name, the encoding, the line end and whether to use the long line.
const ZRoundTrip kRoundTrips[] = {
    {"DefaultIsUtf16LittleEndianCrLf", 0, ZTextFile::LineEndCrLf, false},
    {"CodePageCrLf", ZTextFile::CodePage, ZTextFile::LineEndCrLf, false},
    {"CodePageLf", ZTextFile::CodePage, ZTextFile::LineEndLf, false},
    {"Utf8CrLf", ZTextFile::Utf8, ZTextFile::LineEndCrLf, false},
    {"Utf8Lf", ZTextFile::Utf8, ZTextFile::LineEndLf, false},
    {"Utf8Cr", ZTextFile::Utf8, ZTextFile::LineEndCr, false},
    {"Utf16LECr", ZTextFile::Utf16LE, ZTextFile::LineEndCr, false},
    {"Utf16BECrLf", ZTextFile::Utf16BE, ZTextFile::LineEndCrLf, false},
    {"Utf16BELf", ZTextFile::Utf16BE, ZTextFile::LineEndLf, false},
    {"CodePageLongLine", ZTextFile::CodePage, ZTextFile::LineEndCrLf, true},
    {"Utf8LongLine", ZTextFile::Utf8, ZTextFile::LineEndLf, true},
    {"Utf16LELongLine", ZTextFile::Utf16LE, ZTextFile::LineEndCrLf, true},
    {"Utf16BELongLine", ZTextFile::Utf16BE, ZTextFile::LineEndCr, true},
};

INSTANTIATE_TEST_SUITE_P(Encodings, ZTextFileRoundTripTest, ::testing::ValuesIn(kRoundTrips),
                         [](const ::testing::TestParamInfo<ZRoundTrip>& info) { return std::string(info.param.name); });

// Reading files written by others: detection by mark, every line end, and
// where the 4096-byte buffer cuts the text.
struct ZReadCase {
    const char* name;
    // Kept as a std::string because UTF-16 bytes contain nulls. Rows with nulls in a literal pass
    // its length explicitly, as the text would otherwise end at the first one.
    std::string bytes;
    unsigned encoding;
    std::vector<std::wstring> lines;
    // The last error expected once ReadLine has returned false.
    DWORD endError;
};

class ZTextFileReadTest : public ZTextFileTest, public ::testing::WithParamInterface<ZReadCase> {};

TEST_P(ZTextFileReadTest, DetectsAndSplits)
{
    const ZReadCase& c = GetParam();
    if (c.encoding == ZTextFile::CodePage && GetACP() != 1252)
        GTEST_SKIP() << "the 8-bit cases are written for code page 1252";
    ASSERT_TRUE(ZWriteFileBytes(name, c.bytes));
    DWORD endError = 0;
    unsigned encoding = 0;
    EXPECT_EQ(ReadFileLines(name, endError, &encoding), c.lines);
    EXPECT_EQ(encoding, c.encoding);
    EXPECT_EQ(endError, c.endError);
}

// The wide counterpart of a() below: a row puts a(n) in the file and expects A(n) in the line.
std::wstring A(size_t count)
{
    return std::wstring(count, L'a');
}

std::string a(size_t count)
{
    return std::string(count, 'a');
}

const DWORD kEnd = ERROR_HANDLE_EOF;
const DWORD kIllegal = ERROR_NO_UNICODE_TRANSLATION;

// In Utf8ThreeByteSplitAfterOne, 3 bytes of mark and 4092 letters fill 4095 bytes, so E2 is the
// last byte of the first buffer and 82 AC open the second. In Utf16CrLfAcrossTheBuffer, 2 bytes of
// mark and 2046 letters fill 4094, so CR ends the first buffer and LF starts the next, yet both
// are one line end. A last line without a line end still counts, but a line end at the very end
// starts no further line: "\r\n\r\n" gives two empty lines, not three. In MixedLineEnds, LF
// followed by CR is two ends with an empty line between.
const ZReadCase kReadCases[] = {
    {"EmptyFile", "", ZTextFile::CodePage, {}, kEnd},
    {"MarkOnly", kUtf8Mark, ZTextFile::Utf8, {}, kEnd},
    {"PartialMarkIsEightBit", "\xEF\xBB", ZTextFile::CodePage, {L"\u00EF\u00BB"}, kEnd},
    {"NoMarkIsEightBit", "caf\xE9\r\nx", ZTextFile::CodePage, {L"caf\u00E9", L"x"}, kEnd},
    {"Utf8Mark", kUtf8Mark + "\xC3\xA9t\xC3\xA9\n", ZTextFile::Utf8, {L"\u00E9t\u00E9"}, kEnd},
    {"Utf16LEMark", std::string("\xFF\xFE" "a\0\r\0\n\0", 8), ZTextFile::Utf16LE, {L"a"}, kEnd},
    {"Utf16BEMark", std::string("\xFE\xFF\0a\0\n\x20\xAC", 8), ZTextFile::Utf16BE, {L"a", L"\u20AC"}, kEnd},
    {"MixedLineEnds", "a\nb\rc\r\nd\n\re", ZTextFile::CodePage, {L"a", L"b", L"c", L"d", L"", L"e"}, kEnd},
    {"EmptyLines", "\r\n\r\n", ZTextFile::CodePage, {L"", L""}, kEnd},
    {"CrLfAcrossTheBuffer", a(kBuffer - 1) + "\r\nb", ZTextFile::CodePage, {A(kBuffer - 1), L"b"}, kEnd},
    {"Utf16CrLfAcrossTheBuffer",
     "\xFF\xFE" + EncodeUtf16(A(kBuffer / 2 - 2) + L"\r\nb", false), ZTextFile::Utf16LE,
     {A(kBuffer / 2 - 2), L"b"}, kEnd},
    // The 4096th byte starts a multi-byte character.
    {"Utf8ThreeByteSplitAfterOne", kUtf8Mark + a(kBuffer - 4) + "\xE2\x82\xAC" "z", ZTextFile::Utf8,
     {A(kBuffer - 4) + L"\u20ACz"}, kEnd},
    {"Utf8ThreeByteSplitAfterTwo", kUtf8Mark + a(kBuffer - 5) + "\xE2\x82\xAC" "z", ZTextFile::Utf8,
     {A(kBuffer - 5) + L"\u20ACz"}, kEnd},
    {"Utf8TwoByteSplit", kUtf8Mark + a(kBuffer - 4) + "\xC3\xA9z", ZTextFile::Utf8, {A(kBuffer - 4) + L"\u00E9z"},
     kEnd},
    {"Utf8FourByteSplitAfterThree", kUtf8Mark + a(kBuffer - 6) + "\xF0\x9F\x98\x80z", ZTextFile::Utf8,
     {A(kBuffer - 6) + L"\U0001F600z"}, kEnd},
    {"Utf16SurrogatesAcrossTheBuffer", "\xFF\xFE" + EncodeUtf16(A(kBuffer / 2 - 2) + L"\U0001F600", false),
     ZTextFile::Utf16LE, {A(kBuffer / 2 - 2) + L"\U0001F600"}, kEnd},
    // Undecodable bytes end the text; the line before them still counts.
    {"IllegalUtf8", kUtf8Mark + "good\r\nba\xFFrest\r\nnext", ZTextFile::Utf8, {L"good", L"ba"}, kIllegal},
    {"IllegalUtf8AtLineStart", kUtf8Mark + "good\n\xF8xx\n", ZTextFile::Utf8, {L"good"}, kIllegal},
    // Fewer bytes than a character can take follow the illegal one.
    {"IllegalUtf8NearTheEnd", kUtf8Mark + "good\r\nba\xC3z", ZTextFile::Utf8, {L"good", L"ba"}, kIllegal},
    // A character cut off by the end of the file is not text: reading ends
    // before it, as at the end of any file.
    {"IncompleteUtf8AtTheEnd", kUtf8Mark + "ok\nab\xE2\x82", ZTextFile::Utf8, {L"ok", L"ab"}, kEnd},
    {"IncompleteUtf8AfterTheMark", kUtf8Mark + "\xC3", ZTextFile::Utf8, {}, kEnd},
    {"IncompleteUtf8AfterALineEnd", kUtf8Mark + "ok\r\n\xF0\x9F\x98", ZTextFile::Utf8, {L"ok"}, kEnd},
    {"OddUtf16ByteAtTheEnd", std::string("\xFF\xFE" "a\0b", 5), ZTextFile::Utf16LE, {L"a"}, kEnd},
    {"OddUtf16ByteAfterTheMark", "\xFE\xFF\x61", ZTextFile::Utf16BE, {}, kEnd},
};

INSTANTIATE_TEST_SUITE_P(Files, ZTextFileReadTest, ::testing::ValuesIn(kReadCases),
                         [](const ::testing::TestParamInfo<ZReadCase>& info) { return std::string(info.param.name); });

// A double-byte code page: a lead byte that ends a buffer waits for its trail
// byte, and a trail byte in the lead range is not mistaken for a lead.
class ZTextFileDoubleByteTest : public ZTextFileTest {
protected:
    // Taken while the fixture is constructed, before SetUp changes the locale.
    LCID saved = GetThreadLocale();

    void SetUp() override
    {
        SetThreadLocale(MAKELCID(MAKELANGID(LANG_JAPANESE, SUBLANG_JAPANESE_JAPAN), SORT_DEFAULT));
        CPINFOEXW info{};
        // CP_THREAD_ACP follows the thread's locale, but the switch may have no effect, so the
        // code page actually in use is checked. A skip here leaves out the test body; TearDown
        // still runs and restores the locale.
        if (!GetCPInfoExW(CP_THREAD_ACP, 0, &info) || info.CodePage != 932)
            GTEST_SKIP() << "the thread's code page cannot be switched to 932 here";
    }

    void TearDown() override { SetThreadLocale(saved); }
};

TEST_F(ZTextFileDoubleByteTest, CharactersCutByTheBufferAreDecodedWhole)
{
    struct Case {
        const char* label;
        std::string bytes;
        std::wstring line;
    };
    // 82 A0 is U+3042, 82 82 is U+FF42 (whose trail byte is also a lead byte).
    const Case cases[] = {
        {"lead byte last in the buffer", a(kBuffer - 1) + "\x82\xA0z", A(kBuffer - 1) + L"\u3042z"},
        {"trail byte last in the buffer", a(kBuffer - 2) + "\x82\x82\x82\xA0z", A(kBuffer - 2) + L"\uFF42\u3042z"},
        {"whole characters up to the end", std::string(kBuffer, '\x82') + "z",
         std::wstring(kBuffer / 2, L'\uFF42') + L"z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(ZWriteFileBytes(name, c.bytes));
        DWORD endError = 0;
        unsigned encoding = 0;
        EXPECT_EQ(ReadFileLines(name, endError, &encoding), std::vector<std::wstring>{c.line});
        EXPECT_EQ(encoding, static_cast<unsigned>(ZTextFile::CodePage));
    }
}

TEST_F(ZTextFileDoubleByteTest, WritesInTheThreadCodePage)
{
    {
        ZTextFile file;
        file.SetEncoding(ZTextFile::CodePage);
        ASSERT_TRUE(file.Open(name.c_str(), GENERIC_WRITE, CREATE_NEW));
        ASSERT_TRUE(file.WriteLine(ZUnicodeString(L"\u3042\uFF42")));
    }
    // Four bytes for the two characters and the default CR LF, with no mark in front.
    EXPECT_EQ(ZReadFileBytes(name), "\x82\xA0\x82\x82\r\n");
}

TEST_F(ZTextFileTest, TruncateLeavesTheMarkOfTheEncoding)
{
    ASSERT_TRUE(ZWriteFileBytes(name, kUtf8Mark + "old line\r\nmore\r\n"));
    ZTextFile file;
    // Lets the test read the file's bytes while this object still has it open.
    file.SetShareMode(FILE_SHARE_READ);
    ASSERT_TRUE(file.Open(name.c_str(), GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING));
    ASSERT_EQ(file.GetEncoding(), static_cast<unsigned>(ZTextFile::Utf8));
    ASSERT_TRUE(file.Truncate());
    EXPECT_EQ(ZReadFileBytes(name), kUtf8Mark);
    ASSERT_TRUE(file.WriteLine(ZUnicodeString(L"new")));
    // The new line stands directly after the mark, so Truncate has also reset the write position.
    // The bytes are visible without closing the file.
    EXPECT_EQ(ZReadFileBytes(name), kUtf8Mark + "new\r\n");
}

TEST_F(ZTextFileTest, OpenAlwaysMarksANewFileAndDetectsAnExistingOne)
{
    {
        ZTextFile created;
        created.SetEncoding(ZTextFile::Utf8);
        ASSERT_TRUE(created.Open(name.c_str(), GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS));
        ASSERT_TRUE(created.WriteLine(ZUnicodeString(L"one")));
    }
    EXPECT_EQ(ZReadFileBytes(name), kUtf8Mark + "one\r\n");
    ZTextFile existing;
    existing.SetShareMode(FILE_SHARE_READ);
    // Deliberately differs from the file: for an existing file the mark found there wins over the
    // encoding that was set.
    existing.SetEncoding(ZTextFile::Utf16BE);
    ASSERT_TRUE(existing.Open(name.c_str(), GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS));
    EXPECT_EQ(existing.GetEncoding(), static_cast<unsigned>(ZTextFile::Utf8));
    ZUnicodeString line;
    ASSERT_TRUE(existing.ReadLine(line));
    EXPECT_EQ(line, L"one");
    // Opening an existing file for writing must not add a second mark or change its text.
    EXPECT_EQ(ZReadFileBytes(name), kUtf8Mark + "one\r\n");
}

TEST_F(ZTextFileTest, SeekMovesWhereReadingContinues)
{
    ASSERT_TRUE(ZWriteFileBytes(name, kUtf8Mark + "one\r\ntwo\r\nthree"));
    ZTextFile file;
    ASSERT_TRUE(file.Open(name.c_str(), GENERIC_READ, OPEN_EXISTING));
    ZUnicodeString line;
    ASSERT_TRUE(file.ReadLine(line));
    // Skips the 3 bytes of the mark and two lines of 5 bytes each, "one" and "two" with CR LF, so
    // 13 is where "three" starts. The whole file is 18 bytes and fits in one buffer, so text
    // already read ahead must not be used after the seek.
    ASSERT_TRUE(file.Seek(3 + 10, FILE_BEGIN));
    ASSERT_TRUE(file.ReadLine(line));
    EXPECT_EQ(line, L"three");
    EXPECT_FALSE(file.ReadLine(line));
}

TEST_F(ZTextFileTest, ReadRestKeepsLineEndsAndStopsWhereLinesWould)
{
    struct Case {
        const char* label;
        std::string bytes;
        std::wstring rest;
        DWORD endError;
    };
    const Case cases[] = {
        // The LF after the CR that ended the first line belongs to it.
        {"mixed line ends", kUtf8Mark + "first\r\nsecond\rthird\nlast", L"second\rthird\nlast", kEnd},
        {"UTF-16 across buffers", "\xFF\xFE" + EncodeUtf16(L"first\r\n" + A(kBuffer) + L"\r\n\u20AC", false),
         A(kBuffer) + L"\r\n\u20AC", kEnd},
        {"illegal sequence", kUtf8Mark + "first\r\nok\n\xC3no", L"ok\n", kIllegal},
        {"nothing after the first line", kUtf8Mark + "first\r\n", L"", kEnd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(ZWriteFileBytes(name, c.bytes));
        ZTextFile file;
        ASSERT_TRUE(file.Open(name.c_str(), GENERIC_READ, OPEN_EXISTING));
        ZUnicodeString line;
        ASSERT_TRUE(file.ReadLine(line));
        EXPECT_EQ(line, L"first");
        ZUnicodeString rest;
        // Succeeds even when nothing is left or the text stops at an illegal sequence. The last
        // error alone says why it ended, so it is checked right after the call.
        ASSERT_TRUE(file.ReadRest(rest));
        EXPECT_EQ(GetLastError(), c.endError);
        EXPECT_EQ(std::wstring(rest, rest.GetLength()), c.rest);
    }
}

TEST_F(ZTextFileTest, WritesFormattedLinesAndEightBitText)
{
    {
        ZTextFile file;
        file.SetEncoding(ZTextFile::Utf8);
        file.SetLineEnd(ZTextFile::LineEndLf);
        ASSERT_TRUE(file.Open(name.c_str(), GENERIC_WRITE, CREATE_NEW));
        // The inserts follow the FormatMessage syntax: a number, then an optional printf format
        // between exclamation marks, with a string as the default. The next call does the same
        // with an 8-bit format.
        ASSERT_TRUE(file.WriteFormattedLine(L"%1!d! items in %2", 3, L"box"));
        ASSERT_TRUE(file.WriteFormattedLine("%1=%2!u!", "Port", 22u));
        // WriteString adds no line end, so the file stops right after the text.
        ASSERT_TRUE(file.WriteString(ZString("no end")));
    }
    EXPECT_EQ(ZReadFileBytes(name), kUtf8Mark + "3 items in box\nPort=22\nno end");
}

TEST_F(ZTextFileTest, TextTheEncodingCannotCarryIsRefused)
{
    ZTextFile file;
    file.SetEncoding(ZTextFile::Utf8);
    ASSERT_TRUE(file.Open(name.c_str(), GENERIC_WRITE, CREATE_NEW));
    // D800 is a high surrogate followed by "b" instead of a low one, so it has no UTF-8 form. The
    // final 0 ends the string.
    const wchar_t lone[] = {L'a', 0xD800, L'b', 0};
    EXPECT_FALSE(file.WriteString(ZUnicodeString(lone)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    file.Close();
    // The string is refused as a whole: not even the valid "a" before the lone surrogate reaches
    // the file.
    EXPECT_EQ(ZReadFileBytes(name), kUtf8Mark);
}

TEST_F(ZTextFileTest, AFailedMarkWriteFailsTheOpen)
{
    ZTextFile file;
    file.SetEncoding(ZTextFile::Utf8);
    // Set before Open because the mark is written while a new file is being opened. Open must then
    // report the same error and leave the object closed.
    ZSetFileWriteFault(0, ERROR_DISK_FULL);
    EXPECT_FALSE(file.Open(name.c_str(), GENERIC_READ | GENERIC_WRITE, CREATE_NEW));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_FALSE(file.IsOpen());
}

}
