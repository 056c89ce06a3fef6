#include "support/Files.h"

#include "support/Output.h"

namespace tool {

std::uint32_t OpenForReading(const std::string& path, ZKernelHandle& out)
{
    out.reset(CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    return out ? 0 : GetLastError();
}

std::uint32_t CreateForWriting(const std::string& path, ZKernelHandle& out)
{
    out.reset(CreateFileW(Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
    return out ? 0 : GetLastError();
}

}  // namespace tool
