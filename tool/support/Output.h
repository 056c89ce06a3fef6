#pragma once

#include <string>
#include <string_view>

// Console and pipe output. Text is UTF-8 inside the tool: a console gets it
// as UTF-16 through WriteConsoleW, a pipe or file gets the UTF-8 bytes as
// they are (the C runtime's narrow conversion would turn them into the
// console code page, or '?').
namespace tool {

enum class Stream { Out, Err };

void Write(Stream stream, std::string_view text);
inline void Print(std::string_view text) { Write(Stream::Out, text); }
inline void PrintError(std::string_view text) { Write(Stream::Err, text); }
// Raw bytes to standard output, unchanged (relayed data).
bool WriteBytes(const void* data, std::size_t size);

// Whether the stream is an interactive console (progress lines are drawn
// only there).
bool IsConsole(Stream stream);

// UTF-16 to UTF-8 and back through the library's converters; invalid input
// is replaced by U+FFFD rather than dropped.
std::string Utf8(const wchar_t* text);
std::string Utf8(const std::wstring& text);
std::wstring Wide(std::string_view text);

// A line that redraws itself on a console (carriage return, no line feed)
// and stays silent elsewhere; Finish ends it.
class ProgressLine {
public:
    explicit ProgressLine(Stream stream) : stream(stream), live(IsConsole(stream)) {}
    ~ProgressLine() { Finish(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void Show(const std::string& text);
    void Finish();

private:
    Stream stream;
    bool live;
    std::size_t shown = 0;
};

// "4.00 MiB", "512 bytes".
std::string FormatBytes(unsigned long long bytes);
// "12.3 MiB/s" for bytes over seconds.
std::string FormatRate(unsigned long long bytes, double seconds);

}  // namespace tool
