/*
 * Times conversion between UTF-8 and UTF-16 through the zutils functions against the Windows API
 * on identical text, and the copying of a ZString. The inputs are 1 MiB of UTF-8, either mixed or
 * pure ASCII, and the encoders take the UTF-16 form of the mixed text. Each input is a
 * function-local static, built on first use and then shared by the benchmarks that read it. The
 * benchmark bodies fetch it before their timed loop, so building it is not measured.
 */
#include <windows.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "zutils/ZString.h"
#include "zutils/ZUtf8.h"

namespace {

// About `size` bytes of text mixing 1- to 4-byte sequences, cut at a
// sequence boundary.
std::string MixedText(size_t size)
{
    // The euro literal is split before "42" because a hex escape takes in every hex digit that
    // follows, so 4 and 2 would join \xAC.
    static const char* const pieces[] = {"Plain ASCII words, ", "caf\xC3\xA9 na\xC3\xAFve ", "\xE2\x82\xAC" "42 ",
                                         "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E ", "\xF0\x9F\x98\x80 ",
                                         "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 "};
    std::string text;
    for (size_t i = 0; text.size() < size; ++i) {
        const std::string piece = pieces[i % std::size(pieces)];
        // A piece that does not fit whole is left out, so no sequence is cut. With size 20, the
        // first piece takes 19 bytes, the next needs 13, and the loop stops.
        if (text.size() + piece.size() > size)
            break;
        text += piece;
    }
    // Fills the rest with one-byte characters so that the result has exactly the size asked for:
    // one 'x' in the example of 20.
    text.append(size - text.size(), 'x');
    return text;
}

// Cycles through the printable characters, codes 32 to 126: index 94 gives '~' and index 95 starts
// again at the space.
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
    // The first call only counts the units. As the length is passed explicitly, the count includes
    // no terminator and is the exact size of the string.
    std::wstring text(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0)), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, text.data(), static_cast<int>(text.size()));
    return text;
}

const std::string& Mixed()
{
    static const std::string text = MixedText(1 << 20);
    return text;
}

const std::string& Ascii()
{
    static const std::string text = AsciiText(1 << 20);
    return text;
}

const std::wstring& MixedUtf16()
{
    static const std::wstring text = Utf16(Mixed());
    return text;
}

using Utf8Input = const std::string& (*)();

void DecodeOurs(benchmark::State& state, Utf8Input input)
{
    const std::string& text = input();
    for (auto _ : state) {
        size_t consumed = 0;
        ZUnicodeString decoded = ZDecodeUTF8(text.data(), text.size(), &consumed);
        benchmark::DoNotOptimize(decoded);
        benchmark::DoNotOptimize(consumed);
    }
    // Throughput counts UTF-8 input bytes, as in the baseline, so the two rates compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Two passes, as the library does: the size first, then into a buffer of it.
void DecodeBaseline(benchmark::State& state, Utf8Input input)
{
    const std::string& text = input();
    const int size = static_cast<int>(text.size());
    for (auto _ : state) {
        const int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
        std::unique_ptr<wchar_t[]> decoded(new wchar_t[static_cast<size_t>(units) + 1]);
        int written = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, decoded.get(), units);
        benchmark::DoNotOptimize(written);
        benchmark::DoNotOptimize(decoded.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void EncodeOurs(benchmark::State& state)
{
    const std::wstring& text = MixedUtf16();
    for (auto _ : state) {
        ZString encoded = ZEncodeUTF8(text.data(), text.size());
        benchmark::DoNotOptimize(encoded);
    }
}

void EncodeBaseline(benchmark::State& state)
{
    const std::wstring& text = MixedUtf16();
    const int size = static_cast<int>(text.size());
    for (auto _ : state) {
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
        std::unique_ptr<char[]> encoded(new char[static_cast<size_t>(bytes) + 1]);
        int written = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, encoded.get(), bytes, nullptr, nullptr);
        benchmark::DoNotOptimize(written);
        benchmark::DoNotOptimize(encoded.get());
    }
}

// A copy costs one atomic increment whatever the length: the two sizes take
// the same time.
void Copy(benchmark::State& state)
{
    // The length comes from the benchmark's argument, 16 or 1 << 20 characters, and the source is
    // built outside the timed loop.
    const ZString source(std::string(static_cast<size_t>(state.range(0)), 'L').c_str());
    for (auto _ : state) {
        ZString copy(source);
        benchmark::DoNotOptimize(copy);
    }
}

} // namespace

// The input is passed as a function, not as a string, so the text is built only when a benchmark
// that uses it runs.
BENCHMARK_CAPTURE(DecodeOurs, mixed, Mixed)->Name("utf8_decode_mixed/ours")->UseRealTime();
BENCHMARK_CAPTURE(DecodeBaseline, mixed, Mixed)->Name("utf8_decode_mixed/baseline")->UseRealTime();
BENCHMARK_CAPTURE(DecodeOurs, ascii, Ascii)->Name("utf8_decode_ascii/ours")->UseRealTime();
BENCHMARK_CAPTURE(DecodeBaseline, ascii, Ascii)->Name("utf8_decode_ascii/baseline")->UseRealTime();
BENCHMARK(EncodeOurs)->Name("utf8_encode_mixed/ours")->UseRealTime();
BENCHMARK(EncodeBaseline)->Name("utf8_encode_mixed/baseline")->UseRealTime();
BENCHMARK(Copy)->Name("zstring_copy")->Arg(16)->Arg(1 << 20)->UseRealTime();

BENCHMARK_MAIN();
