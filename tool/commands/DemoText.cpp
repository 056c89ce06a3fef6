// The text part of the demo: copy-on-write strings, wiping of sensitive
// buffers, UTF-8, host names in their ASCII form and formatted text.
#include <cstring>
#include <string>

#include "commands/Demo.h"
#include "support/Output.h"
#include "zutils/ZArray.h"
#include "zseam/ZFreeObserver.h"
#include "zutils/ZHexDump.h"
#include "zutils/ZPunycode.h"
#include "zutils/ZString.h"
#include "zutils/ZTokenize.h"
#include "zutils/ZUnicodeString.h"
#include "zutils/ZUtf8.h"

namespace tool::demo {

namespace {

// Sensitive buffers that reached the heap still holding a non-zero byte.
int freedBlocks = 0;
// Counts blocks, not bytes. Neither counter is reset, so both add up over the life of the process.
int unwipedBlocks = 0;

// Reads the block's bytes, so it has to be called while the memory is still valid. The first
// non-zero byte settles the matter: a block of 0 0 7 0 9 adds one to unwipedBlocks, not two.
void ObserveFree(const void* block, size_t bytes)
{
    ++freedBlocks;
    const auto* p = static_cast<const unsigned char*>(block);
    for (size_t i = 0; i < bytes; ++i) {
        if (p[i] != 0) {
            ++unwipedBlocks;
            return;
        }
    }
}

void ShowStrings(Checks& checks)
{
    ZUnicodeString greeting(L"Hello, copy-on-write world");
    ZUnicodeString copy = greeting;
    // The pointers are compared, not the characters: equal addresses mean that both objects use
    // one buffer.
    const bool shared = static_cast<const wchar_t*>(copy) == static_cast<const wchar_t*>(greeting);
    copy.Append(L"!");
    const bool separate = static_cast<const wchar_t*>(copy) != static_cast<const wchar_t*>(greeting);
    Line(std::string("a copy shares the text: ") + (shared ? "yes" : "no") + "; after an edit it has its own: " +
         (separate ? "yes" : "no"));
    checks.Check(shared && separate, "copy-on-write strings");

    // The observer is set before the string exists and cleared only after the inner block ends, so
    // the free in the string's destructor is seen too. If Append has to move the text to a larger
    // buffer, the smaller one is counted as well.
    ZSetFreeObserver(ObserveFree);
    {
        ZString secret("correct horse battery staple", Str::Sensitive);
        secret.Append(" and more");
    }
    ZSetFreeObserver(nullptr);
    Line(Format("sensitive buffers freed: %d, of them left unwiped: %d", freedBlocks, unwipedBlocks));
    // Without the test for freedBlocks, an observer that was never called would pass as a success.
    checks.Check(freedBlocks > 0 && unwipedBlocks == 0, "a sensitive buffer was freed without being wiped");
}

void ShowUtf8(Checks& checks)
{
    // The samples cover two, three and four byte sequences. The first has 14 units and 17 bytes,
    // the second 2 units and 6 bytes, and the third 13 units and 15 bytes, because its emoji is a
    // surrogate pair of two units that becomes four bytes.
    const wchar_t* samples[] = {L"Gr\u00fc\u00dfe aus K\u00f6ln", L"\u4e16\u754c", L"emoji \U0001F600 pair"};
    for (const wchar_t* text : samples) {
        const size_t count = std::wcslen(text);
        ZString bytes = ZEncodeUTF8(text, count);
        size_t consumed = 0;
        ZUnicodeString back = ZDecodeUTF8(bytes, bytes.GetLength(), &consumed);
        // Comparing consumed with the length catches a decoder that stops early, apart from the
        // comparison of the text.
        const bool same = back == text && consumed == bytes.GetLength();
        Line(Format("UTF-8: %zu UTF-16 units -> %zu bytes -> %s: ", count, bytes.GetLength(),
                    same ? "same text" : "DIFFERENT") +
             static_cast<const char*>(bytes));
        checks.Check(same, "UTF-8 round trip");
    }
}

void ShowHostNames(Checks& checks)
{
    // Each label is converted by itself: "example" stays as it is beside an encoded label, and in
    // the second host both labels get their own "xn--" prefix.
    struct {
        const wchar_t* host;
        const char* ascii;
    } cases[] = {
        {L"b\u00fccher.example", "xn--bcher-kva.example"},
        {L"\u4f8b\u3048.\u30c6\u30b9\u30c8", "xn--r8jz45g.xn--zckzah"},
    };
    for (const auto& c : cases) {
        std::string ascii;
        const bool ok = HostNameToAscii(c.host, std::wcslen(c.host), ascii);
        Line("host name " + Utf8(c.host) + " -> " + (ok ? ascii : "(refused)"));
        checks.Check(ok && ascii == c.ascii, "host name to ASCII");
    }
}

void ShowFormatting(Checks& checks)
{
    ZUnicodeString line;
    // The digit after the percent sign picks the argument, and the part between exclamation marks
    // is its printf format, so 08X pads 0xBEEF to 0000BEEF.
    line.Format(L"%1!s! holds %2!d! records, %3!08X! in hex", L"settings.ini", 42, 0xBEEFu);
    Line("numbered inserts: " + Utf8(static_cast<const wchar_t*>(line)));
    checks.Check(line == L"settings.ini holds 42 records, 0000BEEF in hex", "numbered inserts");

    ZArray<ZUnicodeString> tokens;
    // The two commas in a row must give an empty token. JoinQuoteEmpty makes it visible as '' in
    // the result, and "beta gamma" is quoted because it contains the space passed as the fourth
    // argument.
    Split(L"alpha,,beta gamma", tokens, L',');
    ZUnicodeString joined = Join(tokens, L",", L"'", L" ", JoinQuoteEmpty);
    Line("split and joined again: " + Utf8(static_cast<const wchar_t*>(joined)));
    checks.Check(joined == L"alpha,'','beta gamma'", "split and join");
}

}  // namespace

void ShowText(Checks& checks)
{
    Section("Text");
    ShowStrings(checks);
    ShowUtf8(checks);
    ShowHostNames(checks);
    ShowFormatting(checks);
}

}  // namespace tool::demo
