// The text half of the tour: strings, wiping, UTF-8, host names and
// formatted text.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "zseam/ZFreeObserver.h"
#include "zutils/zutils.h"

#include "Tour.h"

namespace tour {

namespace {
int failures = 0;
}

void Print(const char* text) { std::fwrite(text, 1, std::strlen(text), stdout); }

void PrintWide(const wchar_t* text)
{
    std::string utf8;
    if (!ZEncodeUTF8(text, std::wcslen(text), utf8))
        utf8 = "(not encodable)";
    Print(utf8.c_str());
}

void Check(bool ok, const char* what)
{
    if (ok)
        return;
    ++failures;
    std::printf("  MISMATCH: %s\n", what);
}

int Failures() { return failures; }

namespace {

// Counts sensitive buffers that reached the heap still holding a non-zero byte.
int freedBlocks = 0;
int unwipedBlocks = 0;
bool watching = false;

void ObserveFree(const void* block, size_t bytes)
{
    if (!watching)
        return;
    ++freedBlocks;
    const auto* p = static_cast<const unsigned char*>(block);
    for (size_t i = 0; i < bytes; ++i) {
        if (p[i] != 0) {
            ++unwipedBlocks;
            return;
        }
    }
}

void ShowStrings()
{
    Print("Strings\n");
    ZUnicodeString greeting(L"Hello, copy-on-write world");
    ZUnicodeString copy = greeting;
    std::printf("  a copy shares the text: %s\n",
                static_cast<const wchar_t*>(copy) == static_cast<const wchar_t*>(greeting) ? "yes" : "no");
    copy.Append(L"!");
    std::printf("  after an edit it has its own: %s\n",
                static_cast<const wchar_t*>(copy) != static_cast<const wchar_t*>(greeting) ? "yes" : "no");

    ZSetFreeObserver(ObserveFree);
    watching = true;
    {
        ZString secret("correct horse battery staple", Str::Sensitive);
        secret.Append(" and more");
    }
    watching = false;
    ZSetFreeObserver(nullptr);
    std::printf("  sensitive buffers freed: %d, of them left unwiped: %d\n", freedBlocks, unwipedBlocks);
    Check(freedBlocks > 0 && unwipedBlocks == 0, "a sensitive buffer was freed without being wiped");
}

void ShowUtf8()
{
    Print("UTF-8\n");
    const wchar_t* samples[] = {L"plain ASCII", L"Gr\u00fc\u00dfe aus K\u00f6ln", L"\u4e16\u754c",
                                L"emoji \U0001F600 pair"};
    for (const wchar_t* text : samples) {
        const size_t count = std::wcslen(text);
        ZString bytes = ZEncodeUTF8(text, count);
        size_t consumed = 0;
        ZUnicodeString back = ZDecodeUTF8(bytes, bytes.GetLength(), &consumed);
        const bool same = back == text && consumed == bytes.GetLength();
        std::printf("  %zu UTF-16 units -> %zu bytes -> %s: ", count, bytes.GetLength(), same ? "same text" : "DIFFERENT");
        Print(bytes);
        Print("\n");
        Check(same, "UTF-8 round trip");
    }
}

void ShowHostNames()
{
    Print("Host names\n");
    struct { const wchar_t* host; const char* ascii; } cases[] = {
        {L"b\u00fccher.example", "xn--bcher-kva.example"},
        {L"\u4f8b\u3048.\u30c6\u30b9\u30c8", "xn--r8jz45g.xn--zckzah"},
        {L"Plain-ASCII.example", "Plain-ASCII.example"},
    };
    for (const auto& c : cases) {
        std::string ascii;
        const bool ok = HostNameToAscii(c.host, std::wcslen(c.host), ascii);
        Print("  ");
        PrintWide(c.host);
        std::printf(" -> %s\n", ok ? ascii.c_str() : "(refused)");
        Check(ok && ascii == c.ascii, "host name to ASCII");
    }
    std::string refused;
    std::printf("  \"bad_label.example\" is %s\n",
                HostNameToAscii(L"bad_label.example", 17, refused) ? "accepted" : "refused");
}

void ShowFormatting()
{
    Print("Formatted text\n");
    ZUnicodeString line;
    line.Format(L"%1!s! holds %2!d! records, %3!08X! in hex", L"settings.ini", 42, 0xBEEFu);
    Print("  ");
    PrintWide(line);
    Print("\n");
    Check(line == L"settings.ini holds 42 records, 0000BEEF in hex", "numbered inserts");

    const unsigned char bytes[] = {0x0A, 0xFF, 0x10};
    Print("  hex dump: ");
    PrintWide(FormatHex(bytes, sizeof bytes, FormatHexUpperCase));
    Print("\n");

    ZArray<ZUnicodeString> tokens;
    Split(L"alpha,,beta gamma", tokens, L',');
    ZUnicodeString joined = Join(tokens, L",", L"'", L" ", JoinQuoteEmpty);
    Print("  split and joined again: ");
    PrintWide(joined);
    Print("\n");
    Check(joined == L"alpha,'','beta gamma'", "split and join");
}

}  // namespace

void ShowText()
{
    ShowStrings();
    ShowUtf8();
    ShowHostNames();
    ShowFormatting();
}

}  // namespace tour
