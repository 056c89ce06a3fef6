#include "ZTestFolder.h"

#include <windows.h>

#include <atomic>

#include "zutils/ZFileHandles.h"
#include "zutils/ZKernelHandle.h"

namespace {

constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::wstring TempRoot()
{
    wchar_t buffer[MAX_PATH + 1] = {};
    const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
    std::wstring root(buffer, length <= MAX_PATH ? length : 0);
    if (!root.empty() && root.back() == L'\\')
        root.pop_back();
    return root;
}

std::wstring FromUtf8(const std::string& text)
{
    const int count = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(count, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), count);
    return wide;
}

std::string ToUtf8(const std::wstring& text)
{
    const int count =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string narrow(count, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), count, nullptr,
        nullptr);
    return narrow;
}

// The extended-length form, so that paths beyond MAX_PATH go too.
std::wstring Extended(const std::wstring& path)
{
    if (path.rfind(L"\\\\", 0) == 0)
        return path;
    return L"\\\\?\\" + path;
}

void DeleteFolder(const std::wstring& folder)
{
    const std::wstring root = Extended(folder);
    ZWalkFolder(root, [](const std::wstring& path, bool isFolder) {
        if (isFolder) {
            RemoveDirectoryW(path.c_str());
            return;
        }
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(path.c_str());
    });
    RemoveDirectoryW(root.c_str());
}

}

ZTestFolder::ZTestFolder()
{
    static std::atomic<unsigned> counter{0};
    const std::wstring root = TempRoot();
    // Process ids come round again: a name left by an earlier run is passed
    // over.
    for (;;) {
        path = root + L"\\zutils-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(counter++);
        if (CreateDirectoryW(path.c_str(), nullptr) || GetLastError() != ERROR_ALREADY_EXISTS)
            return;
    }
}

ZTestFolder::~ZTestFolder()
{
    DeleteFolder(path);
}

std::string ZTestFolder::File(const std::string& name) const
{
    return ToUtf8(path) + "\\" + name;
}

std::vector<std::wstring> ZTestFolder::Files() const
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    const ZFindHandle listing(FindFirstFileW((path + L"\\*").c_str(), &found));
    if (!listing)
        return names;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            names.push_back(found.cFileName);
    } while (FindNextFileW(listing.get(), &found));
    return names;
}

std::string ZReadFileBytes(const std::wstring& path)
{
    const ZKernelHandle file(
        CreateFileW(path.c_str(), GENERIC_READ, shareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    std::string bytes;
    if (!file)
        return bytes;
    char block[65536];
    DWORD done = 0;
    while (ReadFile(file.get(), block, sizeof block, &done, nullptr) && done > 0)
        bytes.append(block, done);
    return bytes;
}

bool ZWriteFileBytes(const std::wstring& path, const std::string& bytes)
{
    const ZKernelHandle file(
        CreateFileW(path.c_str(), GENERIC_WRITE, shareAll, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        return false;
    DWORD done = 0;
    return WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) &&
        done == bytes.size();
}

std::string ZReadFileBytes(const std::string& path)
{
    return ZReadFileBytes(FromUtf8(path));
}

bool ZWriteFileBytes(const std::string& path, const std::string& bytes)
{
    return ZWriteFileBytes(FromUtf8(path), bytes);
}

bool ZPathExists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void ZWalkFolder(const std::wstring& folder, const std::function<void(const std::wstring&, bool)>& visit)
{
    WIN32_FIND_DATAW data;
    const ZFindHandle find(FindFirstFileW((folder + L"\\*").c_str(), &data));
    if (!find)
        return;
    do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..")
            continue;
        const std::wstring path = folder + L"\\" + name;
        const bool isFolder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // A link to a folder is visited itself, never what it leads to.
        if (isFolder && !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
            ZWalkFolder(path, visit);
        visit(path, isFolder);
    } while (FindNextFileW(find.get(), &data));
}
