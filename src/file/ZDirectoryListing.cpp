/*
 * Walks a folder's entries with the Win32 find functions. Begin already fetches the first entry,
 * so Next hands that one out before it asks for more, and the attribute queries describe the entry
 * Next returned last. Entries come unfiltered, "." and ".." included.
 */
#include "zutils/ZDirectoryListing.h"

#include <windows.h>

#include "file/ZKeepLastError.h"
#include "zutils/ZPath.h"

ZDirectoryListing::ZDirectoryListing() noexcept : data{}, first(false)
{
    // The class holds the find data as raw storage; a size mismatch would let the system write
    // past it.
    static_assert(sizeof(data) == sizeof(WIN32_FIND_DATAW));
}

ZDirectoryListing::~ZDirectoryListing()
{
    Close();
}

void ZDirectoryListing::Close() noexcept
{
    find.reset();
}

unsigned ZDirectoryListing::Begin(const wchar_t* folder)
{
    // Beginning again drops an earlier search, even if the new one fails.
    Close();
    ZUnicodeString pattern = PathAppend(folder, L"*");
    auto* entry = reinterpret_cast<WIN32_FIND_DATAW*>(data);
    HANDLE found = INVALID_HANDLE_VALUE;
    bool ok = RetryWithLongPath(pattern, [&](const wchar_t* candidate) {
        found = FindFirstFileW(candidate, entry);
        return found != INVALID_HANDLE_VALUE;
    });
    if (!ok)
        return GetLastError();
    find.reset(found);
    first = true;
    return 0;
}

bool ZDirectoryListing::Next(ZUnicodeString& name)
{
    if (!find)
        return false;
    auto* entry = reinterpret_cast<WIN32_FIND_DATAW*>(data);
    if (first) {
        first = false;
    } else if (!FindNextFileW(find.get(), entry)) {
        // Closing the search must not replace the error, by which a caller tells
        // ERROR_NO_MORE_FILES from a real failure.
        ZKeepLastError keep;
        Close();
        return false;
    }
    name = entry->cFileName;
    return true;
}

const _WIN32_FIND_DATAW& ZDirectoryListing::GetFindData() const noexcept
{
    return *reinterpret_cast<const WIN32_FIND_DATAW*>(data);
}

std::uint32_t ZDirectoryListing::GetAttributes() const noexcept
{
    return GetFindData().dwFileAttributes;
}

bool ZDirectoryListing::IsDirectory() const noexcept
{
    return (GetAttributes() & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool ZDirectoryListing::IsReparsePoint() const noexcept
{
    return (GetAttributes() & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}
