#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>

#include "ZBenchTiming.h"
#include "zutils/ZString.h"
#include "zutils/ZUtf8.h"

using ZBench::BestSeconds;
using ZBench::sink;

namespace {

constexpr int kRepeats = 30;

// About `size` bytes of text mixing 1- to 4-byte sequences, cut at a
// sequence boundary.
std::string MixedText(size_t size)
{
    static const char* const pieces[] = {"Plain ASCII words, ", "caf\xC3\xA9 na\xC3\xAFve ", "\xE2\x82\xAC" "42 ",
                                         "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E ", "\xF0\x9F\x98\x80 ",
                                         "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 "};
    std::string text;
    for (size_t i = 0; text.size() < size; ++i) {
        const std::string piece = pieces[i % std::size(pieces)];
        if (text.size() + piece.size() > size)
            break;
        text += piece;
    }
    text.append(size - text.size(), 'x');
    return text;
}

std::string AsciiText(size_t size)
{
    std::string text;
    for (size_t i = 0; text.size() < size; ++i)
        text += static_cast<char>(' ' + i % 95);
    return text;
}

std::wstring Utf16(const std::string& utf8)
{
    const int size = static_cast<int>(utf8.size());
    std::wstring text(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0)), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, text.data(), static_cast<int>(text.size()));
    return text;
}

// Both sides decode in two passes: the size first, then into a buffer of it.
void CompareDecode(const char* row, const std::string& text)
{
    const int size = static_cast<int>(text.size());
    const double ours = BestSeconds(kRepeats, [&] {
        size_t consumed = 0;
        const ZUnicodeString decoded = ZDecodeUTF8(text.data(), text.size(), &consumed);
        sink += decoded.GetLength() + consumed;
    });
    const double baseline = BestSeconds(kRepeats, [&] {
        const int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
        std::unique_ptr<wchar_t[]> decoded(new wchar_t[static_cast<size_t>(units) + 1]);
        sink += static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, text.data(), size, decoded.get(), units));
    });
    ZBench::Report(row, "MultiByteToWideChar", ours, baseline);
}

void CompareEncode(const char* row, const std::wstring& text)
{
    const int size = static_cast<int>(text.size());
    const double ours = BestSeconds(kRepeats, [&] {
        const ZString encoded = ZEncodeUTF8(text.data(), text.size());
        sink += encoded.GetLength();
    });
    const double baseline = BestSeconds(kRepeats, [&] {
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
        std::unique_ptr<char[]> encoded(new char[static_cast<size_t>(bytes) + 1]);
        sink += static_cast<size_t>(
            WideCharToMultiByte(CP_UTF8, 0, text.data(), size, encoded.get(), bytes, nullptr, nullptr));
    });
    ZBench::Report(row, "WideCharToMultiByte", ours, baseline);
}

// A copy costs one atomic increment whatever the length: the ratio stays 1.
void BenchCopy()
{
    const ZString small(std::string(16, 's').c_str());
    const ZString large(std::string(1 << 20, 'L').c_str());
    constexpr int kCopies = 1000000;
    auto copies = [](const ZString& source) {
        return BestSeconds(10, [&] {
            for (int i = 0; i < kCopies; ++i) {
                const ZString copy(source);
                sink += copy.GetLength();
            }
        }) / kCopies;
    };
    const double smallCopy = copies(small);
    const double largeCopy = copies(large);
    std::printf("zstring-copy: 16 B %.1f ns, 1 MiB %.1f ns, ratio %.2f\n", smallCopy * 1e9, largeCopy * 1e9,
                largeCopy / smallCopy);
}

} // namespace

int main()
{
    const std::string mixed = MixedText(1 << 20);
    CompareDecode("utf8-decode 1 MiB mixed", mixed);
    CompareDecode("utf8-decode 1 MiB ASCII", AsciiText(1 << 20));
    CompareEncode("utf8-encode 1 MiB mixed (as UTF-16)", Utf16(mixed));
    BenchCopy();
    return sink == 0 ? 1 : 0;
}
