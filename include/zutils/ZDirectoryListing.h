#pragma once

#include <cstdint>

#include "zutils/ZExport.h"
#include "zutils/ZFileHandles.h"
#include "zutils/ZUnicodeString.h"

struct _WIN32_FIND_DATAW;

// The entries of one folder, "." and ".." included, in the order the file
// system gives them.
class ZUTILS_API ZDirectoryListing {
public:
    ZDirectoryListing() noexcept;
    ~ZDirectoryListing();
    ZDirectoryListing(const ZDirectoryListing&) = delete;
    ZDirectoryListing& operator=(const ZDirectoryListing&) = delete;

    // Starts listing folder (a listing already begun is closed first).
    // 0, or the Win32 error: 3 for a missing folder, 2 for an empty match.
    unsigned Begin(const wchar_t* folder);
    // The next entry's name; false at the end (the listing is then closed).
    bool Next(ZUnicodeString& name);
    void Close() noexcept;

    // Of the entry Next gave last.
    bool IsDirectory() const noexcept;
    // A junction or symbolic link (which a tree walk must not enter).
    bool IsReparsePoint() const noexcept;
    std::uint32_t GetAttributes() const noexcept;
    const _WIN32_FIND_DATAW& GetFindData() const noexcept;

private:
    ZFindHandle find;
    // A WIN32_FIND_DATAW; kept opaque so this header needs no <windows.h>.
    alignas(4) unsigned char data[592];
    bool first;
};
