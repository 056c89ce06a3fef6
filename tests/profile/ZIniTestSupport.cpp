#include "ZIniTestSupport.h"

#include <atomic>

#include "zutils/ZFileHandles.h"
#include "zutils/ZKernelHandle.h"

namespace {

// Calls visit(path, isFolder) for everything below folder, depth first, a
// folder after its contents.
template <typename Visit>
void WalkFolder(const std::wstring& folder, Visit&& visit)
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
        if (isFolder)
            WalkFolder(path, visit);
        visit(path, isFolder);
    } while (FindNextFileW(find.get(), &data));
}

void DeleteFolder(const std::wstring& folder)
{
    WalkFolder(folder, [](const std::wstring& path, bool isFolder) {
        if (isFolder) {
            RemoveDirectoryW(path.c_str());
            return;
        }
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(path.c_str());
    });
    RemoveDirectoryW(folder.c_str());
}

} // namespace

ZIniTempFolder::ZIniTempFolder()
{
    static std::atomic<unsigned> counter{0};
    wchar_t temp[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH, temp);
    std::wstring base = temp;
    if (!base.empty() && base.back() == L'\\')
        base.pop_back();
    for (;;) {
        path = base + L"\\zini-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64()) +
            L"-" + std::to_wstring(counter++);
        if (CreateDirectoryW(path.c_str(), nullptr))
            return;
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            return;
    }
}

ZIniTempFolder::~ZIniTempFolder()
{
    DeleteFolder(path);
}

std::string IniReadBytes(const std::wstring& path)
{
    const ZKernelHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        return std::string();
    std::string bytes;
    char block[65536];
    DWORD done = 0;
    while (ReadFile(file.get(), block, sizeof(block), &done, nullptr) && done > 0)
        bytes.append(block, done);
    return bytes;
}

bool IniWriteBytes(const std::wstring& path, const std::string& bytes)
{
    const ZKernelHandle file(CreateFileW(path.c_str(), GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        return false;
    DWORD done = 0;
    return WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) &&
        done == bytes.size();
}

bool IniExists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::wstring IniFileHolding(const std::wstring& folder, const std::string& bytes)
{
    std::wstring found;
    WalkFolder(folder, [&](const std::wstring& path, bool isFolder) {
        if (!isFolder && found.empty() && IniReadBytes(path).find(bytes) != std::string::npos)
            found = path;
    });
    return found;
}

std::string IniFileText(const std::wstring& path)
{
    const std::string bytes = IniReadBytes(path);
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        return bytes.substr(3);
    return bytes;
}
