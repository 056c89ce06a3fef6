#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zutils/ZUtf8.h"

namespace {

struct DecodeCase {
    const char* name;
    std::string bytes;
    std::wstring text;    // what both forms produce
    size_t consumed;
    unsigned status;      // of the status form
};

std::wstring Units(std::initializer_list<unsigned> units)
{
    std::wstring text;
    for (unsigned unit : units)
        text.push_back(static_cast<wchar_t>(unit));
    return text;
}

const DecodeCase kDecode[] = {
    // Valid text and the boundaries between sequence lengths.
    {"Empty", "", L"", 0, 0},
    {"Ascii", "Hello, world", L"Hello, world", 12, 0},
    {"Last1Byte", "\x7F", Units({0x7F}), 1, 0},
    {"First2Byte", "\xC2\x80", Units({0x80}), 2, 0},
    {"Last2Byte", "\xDF\xBF", Units({0x7FF}), 2, 0},
    {"First3Byte", "\xE0\xA0\x80", Units({0x800}), 3, 0},
    {"Last3Byte", "\xEF\xBF\xBF", Units({0xFFFF}), 3, 0},
    {"First4Byte", "\xF0\x90\x80\x80", Units({0xD800, 0xDC00}), 4, 0},
    {"Emoji", "\xF0\x9F\x98\x80", Units({0xD83D, 0xDE00}), 4, 0},
    {"Last4Byte", "\xF4\x8F\xBF\xBF", Units({0xDBFF, 0xDFFF}), 4, 0},
    {"Mixed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", Units({'a', 0xE9, 0x20AC, 0xD83D, 0xDE00, 'z'}), 11, 0},
    {"EmbeddedZero", std::string("a\0b", 3), Units({'a', 0, 'b'}), 3, 0},
    // Lenient forms, decoded as they stand.
    {"Overlong2Byte", "\xC0\xAF", Units({0x2F}), 2, 0},
    {"Overlong3Byte", "\xE0\x80\xAF", Units({0x2F}), 3, 0},
    {"Overlong4ByteZero", "\xF0\x80\x80\x80", Units({0}), 4, 0},
    {"EncodedHighSurrogate", "\xED\xA0\x80", Units({0xD800}), 3, 0},
    {"EncodedLowSurrogate", "\xED\xBF\xBF", Units({0xDFFF}), 3, 0},
    {"LoneContinuation", "\x80", Units({0x80}), 1, 0},
    {"ContinuationsAsLeads", "A\x80\xBF" "B", Units({'A', 0x80, 0xBF, 'B'}), 4, 0},
    // A sequence cut off by the end is left unconsumed, without error.
    {"TruncatedAfterText", "A\xC3", L"A", 1, 0},
    {"Truncated3Byte", "\xE2\x82", L"", 0, 0},
    {"Truncated4Byte", "ab\xF0\x9F\x98", L"ab", 2, 0},
    {"TruncatedIllegalLead", "ab\xF8\x80", L"ab", 2, 0},
    {"TruncatedBadContinuation", "\xE2\x41", L"", 0, 0},
    // Illegal sequences end the text where they start.
    {"LeadF8", "\xF8\x80\x80\x80", L"", 0, ERROR_NO_UNICODE_TRANSLATION},
    {"LeadFF", "ok\xFF\xFF\xFF\xFF", L"ok", 2, ERROR_NO_UNICODE_TRANSLATION},
    {"BadContinuation2Byte", "Hi\xC3(xyz", L"Hi", 2, ERROR_NO_UNICODE_TRANSLATION},
    {"BadContinuation3Byte", "\xE2\x28\xA1", L"", 0, ERROR_NO_UNICODE_TRANSLATION},
    {"BadLastContinuation4Byte", "x\xF0\x9F\x98(", L"x", 1, ERROR_NO_UNICODE_TRANSLATION},
    {"Above10FFFF", "\xF4\x90\x80\x80", L"", 0, ERROR_NO_UNICODE_TRANSLATION},
    {"LeadF7", "\xC3\xA9\xF7\xBF\xBF\xBF", Units({0xE9}), 2, ERROR_NO_UNICODE_TRANSLATION},
    {"IllegalBeforeTruncated", "\xC3(\xE2", L"", 0, ERROR_NO_UNICODE_TRANSLATION},
};

class Utf8Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Utf8Decode, BothForms)
{
    const DecodeCase& c = GetParam();
    size_t consumed = 999;
    const ZUnicodeString text = ZDecodeUTF8(c.bytes.data(), c.bytes.size(), &consumed);
    EXPECT_EQ(std::wstring(text, text.GetLength()), c.text);
    EXPECT_EQ(consumed, c.consumed);

    ZUnicodeString out(L"previous text");
    consumed = 999;
    EXPECT_EQ(ZDecodeUTF8(out, c.bytes.data(), c.bytes.size(), &consumed), c.status);
    EXPECT_EQ(std::wstring(out, out.GetLength()), c.text);
    EXPECT_EQ(consumed, c.consumed);
}

INSTANTIATE_TEST_SUITE_P(Table, Utf8Decode, testing::ValuesIn(kDecode),
                         [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

// Printable ASCII of the given length, every byte different from its neighbours.
std::string AsciiRun(size_t length)
{
    std::string run;
    for (size_t i = 0; i < length; ++i)
        run.push_back(static_cast<char>('!' + i % 90));
    return run;
}

std::string Where(const char* name, size_t run, size_t offset, const char* order)
{
    return std::string(name) + ", run " + std::to_string(run) + ", offset " + std::to_string(offset) + ", " + order;
}

// Long ASCII runs are taken several bytes at a time: every case of the table
// must come out the same after a run of any length and, when it is complete
// text, before one, wherever the input starts in memory.
TEST(Utf8Decode, TableAroundAsciiRunsAtEveryAddress)
{
    for (const DecodeCase& c : kDecode) {
        const bool complete = c.status == 0 && c.consumed == c.bytes.size();
        for (size_t run = 0; run <= 40; ++run) {
            const std::string ascii = AsciiRun(run);
            const std::wstring wide(ascii.begin(), ascii.end());
            struct Input {
                std::string bytes;
                std::wstring text;
                size_t consumed;
                const char* order;
            };
            std::vector<Input> inputs = {{ascii + c.bytes, wide + c.text, run + c.consumed, "run first"}};
            if (complete)
                inputs.push_back({c.bytes + ascii, c.text + wide, c.bytes.size() + run, "run last"});
            for (const Input& input : inputs) {
                for (size_t offset = 0; offset < 16; ++offset) {
                    const std::string storage = std::string(offset, '#') + input.bytes;
                    const char* bytes = storage.data() + offset;
                    const std::string where = Where(c.name, run, offset, input.order);
                    size_t consumed = 999;
                    const ZUnicodeString text = ZDecodeUTF8(bytes, input.bytes.size(), &consumed);
                    ASSERT_EQ(std::wstring(text, text.GetLength()), input.text) << where;
                    ASSERT_EQ(consumed, input.consumed) << where;
                    ZUnicodeString out;
                    consumed = 999;
                    ASSERT_EQ(ZDecodeUTF8(out, bytes, input.bytes.size(), &consumed), c.status) << where;
                    ASSERT_EQ(std::wstring(out, out.GetLength()), input.text) << where;
                    ASSERT_EQ(consumed, input.consumed) << where;
                }
            }
        }
    }
}

TEST(Utf8Decode, CountLimitsInputAndConsumedMayBeNull)
{
    const char bytes[] = "abc\xC3\xA9";
    EXPECT_EQ(ZDecodeUTF8(bytes, 4, nullptr), L"abc");
    ZUnicodeString out;
    EXPECT_EQ(ZDecodeUTF8(out, bytes, 5, nullptr), 0u);
    EXPECT_EQ(out, L"abc\u00E9");
}

TEST(Utf8Decode, NullBytesGiveEmptyText)
{
    size_t consumed = 7;
    EXPECT_TRUE(ZDecodeUTF8(nullptr, 10, &consumed).IsEmpty());
    EXPECT_EQ(consumed, 0u);
    ZUnicodeString out(L"x");
    EXPECT_EQ(ZDecodeUTF8(out, nullptr, 10, &consumed), 0u);
    EXPECT_TRUE(out.IsEmpty());
}

// Decoding writes into the caller's string, whose buffer keeps its state.
TEST(Utf8Decode, StatusFormKeepsSensitivity)
{
    ZUnicodeString secret(L"old secret", Str::Sensitive);
    EXPECT_EQ(ZDecodeUTF8(secret, "p\xC3\xA4ss", 5, nullptr), 0u);
    EXPECT_EQ(secret, L"p\u00E4ss");
    EXPECT_EQ(secret.GetSensitive(), Str::Sensitive);
}

struct EncodeCase {
    const char* name;
    std::wstring text;
    bool ok;
    std::string bytes;
};

const EncodeCase kEncode[] = {
    {"Empty", L"", true, ""},
    {"Ascii", L"plain", true, "plain"},
    {"Zero", Units({0}), true, std::string("\0", 1)},
    {"Last1Byte", Units({0x7F}), true, "\x7F"},
    {"First2Byte", Units({0x80}), true, "\xC2\x80"},
    {"Last2Byte", Units({0x7FF}), true, "\xDF\xBF"},
    {"First3Byte", Units({0x800}), true, "\xE0\xA0\x80"},
    {"BeforeSurrogates", Units({0xD7FF}), true, "\xED\x9F\xBF"},
    {"AfterSurrogates", Units({0xE000}), true, "\xEE\x80\x80"},
    {"Last3Byte", Units({0xFFFF}), true, "\xEF\xBF\xBF"},
    {"FirstPair", Units({0xD800, 0xDC00}), true, "\xF0\x90\x80\x80"},
    {"LastPair", Units({0xDBFF, 0xDFFF}), true, "\xF4\x8F\xBF\xBF"},
    {"Mixed", Units({'a', 0xE9, 0x20AC, 0xD83D, 0xDE00, 'z'}), true, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"},
    {"LoneLowSurrogate", Units({0xDC00}), true, "\xED\xB0\x80"},
    {"LowThenText", Units({'x', 0xDFFF, 'y'}), true, "x\xED\xBF\xBFy"},
    {"LoneHighSurrogate", Units({0xD800}), false, ""},
    {"HighAtEnd", Units({'a', 'b', 0xDBFF}), false, ""},
    {"HighBeforeText", Units({0xD83D, 'x'}), false, ""},
    {"HighBeforeHigh", Units({0xD83D, 0xD83D, 0xDE00}), false, ""},
    {"LowThenHigh", Units({0xDE00, 0xD83D}), false, ""},
};

class Utf8Encode : public testing::TestWithParam<EncodeCase> {};

TEST_P(Utf8Encode, BothForms)
{
    const EncodeCase& c = GetParam();
    const ZString bytes = ZEncodeUTF8(c.text.data(), c.text.size());
    EXPECT_EQ(std::string(bytes, bytes.GetLength()), c.bytes);

    std::string out = "unchanged";
    EXPECT_EQ(ZEncodeUTF8(c.text.data(), c.text.size(), out), c.ok);
    EXPECT_EQ(out, c.ok ? c.bytes : "unchanged");
}

INSTANTIATE_TEST_SUITE_P(Table, Utf8Encode, testing::ValuesIn(kEncode),
                         [](const testing::TestParamInfo<EncodeCase>& info) { return std::string(info.param.name); });

// As for decoding: the table after a run of ASCII units of any length and,
// when it encodes, before one, wherever the text starts in memory.
TEST(Utf8Encode, TableAroundAsciiRunsAtEveryAddress)
{
    for (const EncodeCase& c : kEncode) {
        for (size_t run = 0; run <= 40; ++run) {
            const std::string ascii = AsciiRun(run);
            const std::wstring wide(ascii.begin(), ascii.end());
            struct Input {
                std::wstring text;
                std::string bytes;
                const char* order;
            };
            std::vector<Input> inputs = {{wide + c.text, c.ok ? ascii + c.bytes : "", "run first"}};
            if (c.ok)
                inputs.push_back({c.text + wide, c.bytes + ascii, "run last"});
            for (const Input& input : inputs) {
                for (size_t offset = 0; offset < 8; ++offset) {
                    const std::wstring storage = std::wstring(offset, L'#') + input.text;
                    const wchar_t* text = storage.data() + offset;
                    const std::string where = Where(c.name, run, offset, input.order);
                    const ZString bytes = ZEncodeUTF8(text, input.text.size());
                    ASSERT_EQ(std::string(bytes, bytes.GetLength()), input.bytes) << where;
                    std::string out = "unchanged";
                    ASSERT_EQ(ZEncodeUTF8(text, input.text.size(), out), c.ok) << where;
                    ASSERT_EQ(out, c.ok ? input.bytes : "unchanged") << where;
                }
            }
        }
    }
}

// A pair split by the count is a lone high surrogate.
TEST(Utf8Encode, CountCanSplitAPair)
{
    const wchar_t text[] = {L'a', 0xD83D, 0xDE00};
    std::string out;
    EXPECT_TRUE(ZEncodeUTF8(text, 1, out));
    EXPECT_EQ(out, "a");
    EXPECT_FALSE(ZEncodeUTF8(text, 2, out));
    EXPECT_TRUE(ZEncodeUTF8(text, 3, out));
    EXPECT_EQ(out, "a\xF0\x9F\x98\x80");
}

TEST(Utf8Encode, NullTextIsEmpty)
{
    std::string out = "x";
    EXPECT_TRUE(ZEncodeUTF8(nullptr, 5, out));
    EXPECT_EQ(out, "");
    EXPECT_TRUE(ZEncodeUTF8(nullptr, 5).IsEmpty());
}

} // namespace
