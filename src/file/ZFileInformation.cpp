#include "zutils/ZFileInformation.h"

#include <windows.h>

#include "file/ZKeepLastError.h"
#include "zutils/ZKernelHandle.h"
#include "zutils/ZPath.h"

namespace {

// FILE_ATTRIBUTE_NORMAL in the flags as well, as the library has always
// asked; it has no effect on an existing file.
constexpr DWORD kOpenFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_ATTRIBUTE_NORMAL;

}

ZFileInformation::ZFileInformation(const wchar_t* path) : failed(true), information{}
{
    static_assert(sizeof(information) == sizeof(BY_HANDLE_FILE_INFORMATION));
    ZKernelHandle handle;
    bool opened = RetryWithLongPath(path, [&](const wchar_t* candidate) {
        handle.reset(CreateFileW(candidate, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, kOpenFlags, nullptr));
        return handle.valid();
    });
    if (!opened)
        return;
    auto* target = reinterpret_cast<BY_HANDLE_FILE_INFORMATION*>(information);
    failed = !GetFileInformationByHandle(handle.get(), target);
    ZKeepLastError keep;
    handle.reset();
}

const _BY_HANDLE_FILE_INFORMATION& ZFileInformation::GetInformation() const noexcept
{
    return *reinterpret_cast<const BY_HANDLE_FILE_INFORMATION*>(information);
}

std::uint32_t ZFileInformation::GetAttributes() const noexcept
{
    return GetInformation().dwFileAttributes;
}

bool ZFileInformation::IsDirectory() const noexcept
{
    return (GetAttributes() & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool ZFileInformation::IsWritable() const noexcept
{
    return (GetAttributes() & FILE_ATTRIBUTE_READONLY) == 0;
}

std::uint64_t ZFileInformation::GetSize() const noexcept
{
    const BY_HANDLE_FILE_INFORMATION& info = GetInformation();
    return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

std::uint64_t ZFileInformation::GetLastWriteTime() const noexcept
{
    const FILETIME& time = GetInformation().ftLastWriteTime;
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

bool ZFileInformation::IsSameFile(const ZFileInformation& other) const noexcept
{
    if (failed || other.failed)
        return false;
    const BY_HANDLE_FILE_INFORMATION& mine = GetInformation();
    const BY_HANDLE_FILE_INFORMATION& theirs = other.GetInformation();
    return mine.dwVolumeSerialNumber == theirs.dwVolumeSerialNumber && mine.nFileIndexHigh == theirs.nFileIndexHigh &&
        mine.nFileIndexLow == theirs.nFileIndexLow;
}
