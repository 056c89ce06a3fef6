#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "zutils/ZKernelHandle.h"

namespace tool {

// Opens path (UTF-8) for reading, or creates it for writing; 0 or the
// platform's code.
std::uint32_t OpenForReading(const std::string& path, ZKernelHandle& out);
std::uint32_t CreateForWriting(const std::string& path, ZKernelHandle& out);

}  // namespace tool
