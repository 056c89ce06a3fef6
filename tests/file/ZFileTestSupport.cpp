#include "ZFileTestSupport.h"

#include <atomic>
#include <cwchar>
#include <memory>
#include <vector>

#include "ZImportPatch.h"
#include "zutils/ZFolderOperations.h"
#include "zutils/ZKernelHandle.h"

namespace {

std::wstring TempRoot()
{
    wchar_t buffer[MAX_PATH + 1] = {};
    DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
    std::wstring root(buffer, length);
    if (!root.empty() && root.back() == L'\\')
        root.pop_back();
    return root;
}

}

ZTempFolder::ZTempFolder()
{
    static std::atomic<unsigned> counter{0};
    const std::wstring root = TempRoot();
    for (;;) {
        wchar_t name[64];
        std::swprintf(name, 64, L"\\zutils-file-%lu-%u", GetCurrentProcessId(), counter++);
        path = root + name;
        if (CreateDirectoryW(path.c_str(), nullptr) || GetLastError() != ERROR_ALREADY_EXISTS)
            return;
    }
}

ZTempFolder::~ZTempFolder()
{
    DeleteTree(path.c_str());
}

std::string ReadBytes(const std::wstring& path)
{
    const ZKernelHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                         0, nullptr));
    std::string bytes;
    if (!file)
        return bytes;
    char block[65536];
    DWORD got = 0;
    while (ReadFile(file.get(), block, sizeof block, &got, nullptr) && got > 0)
        bytes.append(block, got);
    return bytes;
}

bool WriteBytes(const std::wstring& path, const std::string& bytes)
{
    const ZKernelHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    if (!file)
        return false;
    DWORD done = 0;
    return WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) &&
        done == bytes.size();
}

bool Exists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

namespace {

std::atomic<unsigned> refused{0};

bool Refuse(const wchar_t* path)
{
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
    HMODULE library = GetModuleHandleW(L"zutils.dll");
    if (library == nullptr)
        return;
    refused = 0;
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
