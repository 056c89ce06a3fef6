#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "zutils/ZKernelHandle.h"

struct IBuffer;

namespace tool {

// Opens path (UTF-8) for reading, or creates it for writing; 0 or the
// platform's code.
std::uint32_t OpenForReading(const std::string& path, ZKernelHandle& out);
std::uint32_t CreateForWriting(const std::string& path, ZKernelHandle& out);
// Appends the whole file to out; a file larger than limit bytes gives
// ERROR_FILE_TOO_LARGE.
std::uint32_t ReadWholeFile(const std::string& path, IBuffer& out, std::size_t limit);

}  // namespace tool
