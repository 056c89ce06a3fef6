#pragma once

#include <cstdint>

#include "zutils/ZExport.h"

struct _BY_HANDLE_FILE_INFORMATION;

// What the file system knows about a file or folder, read once at
// construction through a handle that asks for no access (so it works on
// files others hold open and on folders).
class ZUTILS_API ZFileInformation {
public:
    explicit ZFileInformation(const wchar_t* path);

    bool Exists() const noexcept { return !failed; }
    // Valid only when the path exists.
    bool IsDirectory() const noexcept;
    bool IsWritable() const noexcept;
    std::uint32_t GetAttributes() const noexcept;
    std::uint64_t GetSize() const noexcept;
    // The last write time as a FILETIME value.
    std::uint64_t GetLastWriteTime() const noexcept;
    const _BY_HANDLE_FILE_INFORMATION& GetInformation() const noexcept;
    // Both exist and are the same file or folder (the same volume and file
    // index), however their paths were spelt: letter case, "..", links.
    bool IsSameFile(const ZFileInformation& other) const noexcept;

private:
    bool failed;
    // A BY_HANDLE_FILE_INFORMATION; kept opaque so this header needs no
    // <windows.h>.
    alignas(4) unsigned char information[52];
};
