/*
 * Makes zutils.dll fail on long paths by routing six of its imported file calls through local
 * replacements. Each replacement asks Refuse first and forwards to the real function, whose
 * address Place saved, only when the path passes. The constructor places the patches, the list
 * keeps them alive and the destructor drops them, newest first. The saved pointers, the list and
 * the counter are shared by the whole program rather than held per object.
 */
#include "ZFileTestSupport.h"

#include <atomic>
#include <cwchar>
#include <memory>
#include <vector>

#include "ZImportPatch.h"

namespace {

std::atomic<unsigned> refused{0};

bool Refuse(const wchar_t* path)
{
    // With MAX_PATH at 260, a path of 260 characters passes and one of 261 is refused. A null path
    // passes too, which leaves the real function to deal with it.
    if (path == nullptr || std::wcslen(path) <= MAX_PATH || std::wcsncmp(path, L"\\\\?\\", 4) == 0)
        return false;
    ++refused;
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return true;
}

decltype(&CreateFileW) realCreateFile;
decltype(&CreateDirectoryW) realCreateDirectory;
decltype(&FindFirstFileW) realFindFirstFile;
decltype(&DeleteFileW) realDeleteFile;
decltype(&RemoveDirectoryW) realRemoveDirectory;
decltype(&MoveFileExW) realMoveFileEx;

HANDLE WINAPI LimitedCreateFile(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES attributes,
                                DWORD disposition, DWORD flags, HANDLE pattern)
{
    if (Refuse(path))
        return INVALID_HANDLE_VALUE;
    return realCreateFile(path, access, share, attributes, disposition, flags, pattern);
}

BOOL WINAPI LimitedCreateDirectory(LPCWSTR path, LPSECURITY_ATTRIBUTES attributes)
{
    return !Refuse(path) && realCreateDirectory(path, attributes);
}

HANDLE WINAPI LimitedFindFirstFile(LPCWSTR path, LPWIN32_FIND_DATAW data)
{
    if (Refuse(path))
        return INVALID_HANDLE_VALUE;
    return realFindFirstFile(path, data);
}

BOOL WINAPI LimitedDeleteFile(LPCWSTR path)
{
    return !Refuse(path) && realDeleteFile(path);
}

BOOL WINAPI LimitedRemoveDirectory(LPCWSTR path)
{
    return !Refuse(path) && realRemoveDirectory(path);
}

BOOL WINAPI LimitedMoveFileEx(LPCWSTR source, LPCWSTR target, DWORD flags)
{
    // The checks short-circuit, so a call with two long paths is counted once.
    return !Refuse(source) && !Refuse(target) && realMoveFileEx(source, target, flags);
}

std::vector<std::unique_ptr<ZImportPatch>> patches;

template <typename Function>
bool Place(HMODULE module, const char* name, Function replacement, Function& original)
{
    auto patch = std::make_unique<ZImportPatch>(module, name, reinterpret_cast<void*>(replacement));
    if (!patch->Valid())
        return false;
    original = reinterpret_cast<Function>(patch->Original());
    patches.push_back(std::move(patch));
    return true;
}

}

ZLongPathLimit::ZLongPathLimit() : ok(false)
{
    // GetModuleHandleW loads nothing: the DLL must already be in the process, or ok stays false.
    HMODULE library = GetModuleHandleW(L"zutils.dll");
    if (library == nullptr)
        return;
    refused = 0;
    // The chain stops at the first patch that fails; those placed before it stay in the list until
    // the destructor runs.
    ok = Place(library, "CreateFileW", &LimitedCreateFile, realCreateFile) &&
        Place(library, "CreateDirectoryW", &LimitedCreateDirectory, realCreateDirectory) &&
        Place(library, "FindFirstFileW", &LimitedFindFirstFile, realFindFirstFile) &&
        Place(library, "DeleteFileW", &LimitedDeleteFile, realDeleteFile) &&
        Place(library, "RemoveDirectoryW", &LimitedRemoveDirectory, realRemoveDirectory) &&
        Place(library, "MoveFileExW", &LimitedMoveFileEx, realMoveFileEx);
}

ZLongPathLimit::~ZLongPathLimit()
{
    while (!patches.empty())
        patches.pop_back();
}

unsigned ZLongPathLimit::Refused()
{
    return refused;
}
