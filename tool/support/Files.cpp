/*
 * Opens, creates and reads files through Win32, with 0 or the GetLastError code as the answer.
 * ReadWholeFile opens through OpenForReading and fills the caller's buffer in place with one
 * ReadFile call.
 */
#include "support/Files.h"

#include "support/Output.h"
#include "zutils/IBuffer.h"

namespace tool {

std::uint32_t OpenForReading(const std::string& path, ZKernelHandle& out)
{
    out.reset(CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    return out ? 0 : GetLastError();
}

std::uint32_t CreateForWriting(const std::string& path, ZKernelHandle& out)
{
    // An existing file is emptied; other programs may read it while it is being written, but not
    // write to it.
    out.reset(CreateFileW(Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
    return out ? 0 : GetLastError();
}

std::uint32_t ReadWholeFile(const std::string& path, IBuffer& out, std::size_t limit)
{
    ZKernelHandle file;
    if (const std::uint32_t error = OpenForReading(path, file); error != 0)
        return error;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size))
        return GetLastError();
    if (static_cast<unsigned long long>(size.QuadPart) > limit)
        return ERROR_FILE_TOO_LARGE;
    const auto expected = static_cast<DWORD>(size.QuadPart);
    std::uint8_t* area = out.Append(nullptr, expected, 0);
    DWORD read = 0;
    if (!ReadFile(file.get(), area, expected, &read, nullptr)) {
        // The code is saved before the buffer is cut back, since later calls could overwrite it.
        const std::uint32_t error = GetLastError();
        out.SetDataLength(out.GetDataLength() - expected);
        return error;
    }
    // A short read gives back the unused part: 10 bytes held, 100 expected and 80 read leave 90.
    out.SetDataLength(out.GetDataLength() - expected + read);
    return 0;
}

}  // namespace tool
