/*
 * Writes text and raw bytes to the standard streams and converts between UTF-8 and UTF-16. Write
 * picks its path on each call, converting for a console and passing the bytes to WriteAll
 * otherwise, while WriteBytes never converts. Both hold the same lock for the whole call,
 * whichever stream they use. ProgressLine draws through Write and remembers the last length so
 * that it can erase leftovers.
 */
#include "support/Output.h"

#include <windows.h>

#include <cstdio>
#include <mutex>

#include "zutils/ZUtf8.h"

namespace tool {

namespace {

// Lines from several threads (a relay's two directions) stay whole.
std::mutex& OutputLock()
{
    // Created on first use, so output works even while other globals are still being constructed.
    static std::mutex lock;
    return lock;
}

HANDLE HandleOf(Stream stream)
{
    return GetStdHandle(stream == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

bool WriteAll(HANDLE handle, const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        // The 1 MiB cap keeps the cast to DWORD lossless for any size.
        const DWORD chunk = size > 1u << 20 ? 1u << 20 : static_cast<DWORD>(size);
        DWORD written = 0;
        // A write that succeeds with zero bytes counts as failure; otherwise the loop would never
        // end.
        if (!WriteFile(handle, bytes, chunk, &written, nullptr) || written == 0)
            return false;
        bytes += written;
        size -= written;
    }
    return true;
}

}  // namespace

bool IsConsole(Stream stream)
{
    DWORD mode = 0;
    // GetConsoleMode fails for pipes and files, which is what tells them from a console.
    return GetConsoleMode(HandleOf(stream), &mode) != 0;
}

void Write(Stream stream, std::string_view text)
{
    std::lock_guard guard(OutputLock());
    const HANDLE handle = HandleOf(stream);
    // A process without this stream has no usable handle, and the text is dropped silently.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return;
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode)) {
        const std::wstring wide = Wide(text);
        DWORD written = 0;
        WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    WriteAll(handle, text.data(), text.size());
}

bool WriteBytes(const void* data, std::size_t size)
{
    std::lock_guard guard(OutputLock());
    return WriteAll(GetStdHandle(STD_OUTPUT_HANDLE), data, size);
}

std::string Utf8(const wchar_t* text)
{
    return text == nullptr ? std::string() : Utf8(std::wstring(text));
}

std::string Utf8(const std::wstring& text)
{
    std::string out;
    if (ZEncodeUTF8(text.data(), text.size(), out))
        return out;
    // A lone high surrogate: replace it and try again.
    std::wstring repaired = text;
    // D83D 0041 becomes FFFD 0041, while the pair D83D DE00 is kept and its second half skipped.
    for (std::size_t i = 0; i < repaired.size(); ++i) {
        const bool high = repaired[i] >= 0xD800 && repaired[i] <= 0xDBFF;
        const bool paired = i + 1 < repaired.size() && repaired[i + 1] >= 0xDC00 && repaired[i + 1] <= 0xDFFF;
        if (high && !paired)
            repaired[i] = 0xFFFD;
        else if (high)
            ++i;
    }
    ZEncodeUTF8(repaired.data(), repaired.size(), out);
    return out;
}

std::wstring Wide(std::string_view text)
{
    std::wstring out;
    std::size_t offset = 0;
    // Each round decodes as far as the input is valid, then steps over one bad byte, so it always
    // advances. The bytes 61 FF 62 give a, U+FFFD, b.
    while (offset < text.size()) {
        ZUnicodeString part;
        std::size_t consumed = 0;
        ZDecodeUTF8(part, text.data() + offset, text.size() - offset, &consumed);
        out.append(static_cast<const wchar_t*>(part), part.GetLength());
        offset += consumed;
        if (offset < text.size()) {
            // An illegal or cut-off sequence: one replacement character per byte.
            out.push_back(L'\uFFFD');
            ++offset;
        }
    }
    return out;
}

void ProgressLine::Show(const std::string& text)
{
    if (!live)
        return;
    std::string line = "\r" + text;
    // Spaces cover the rest of a longer earlier line: 15 characters after 20 get 5 spaces.
    if (text.size() < shown)
        line.append(shown - text.size(), ' ');
    shown = text.size();
    Write(stream, line);
}

void ProgressLine::Finish()
{
    if (live && shown > 0)
        Write(stream, "\n");
    // With the length back at zero, the destructor's Finish adds no second line break after an
    // explicit one.
    shown = 0;
}

std::string FormatBytes(unsigned long long bytes)
{
    char text[64];
    // 1023 stays in bytes, 1536 gives 1.5 KiB and 4194304 gives 4.00 MiB.
    if (bytes < 1024)
        std::snprintf(text, sizeof text, "%llu bytes", bytes);
    else if (bytes < 1024ull * 1024)
        std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024.0);
    else
        std::snprintf(text, sizeof text, "%.2f MiB", bytes / (1024.0 * 1024.0));
    return text;
}

std::string FormatRate(unsigned long long bytes, double seconds)
{
    char text[64];
    // A duration of zero gives a rate of 0 instead of a division by zero.
    const double rate = seconds > 0 ? bytes / seconds / (1024.0 * 1024.0) : 0;
    std::snprintf(text, sizeof text, "%.1f MiB/s", rate);
    return text;
}

}  // namespace tool
