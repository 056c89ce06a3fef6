#include "ZPkiTestSupport.h"

#include <windows.h>

#include <atomic>

#include "ZTestPki.h"
#include "zutils/ZCertificateTrust.h"
#include "zutils/ZFolderOperations.h"

bool RunningOnWine()
{
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::string ReadWholeFile(const std::wstring& path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return std::string();
    std::string bytes(GetFileSize(file, nullptr), '\0');
    DWORD done = 0;
    if (!bytes.empty())
        ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
    CloseHandle(file);
    bytes.resize(done);
    return bytes;
}

bool WriteWholeFile(const std::wstring& path, const std::string& bytes)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD done = 0;
    const BOOL written = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
    CloseHandle(file);
    return written && done == bytes.size();
}

TrustTestCa::TrustTestCa() : status(ZInstallTrustAnchors(ZTestPkiFile(L"ca.crt").c_str())) {}

TrustTestCa::~TrustTestCa()
{
    ZRemoveTrustAnchors();
}

CertTempFolder::CertTempFolder()
{
    static std::atomic<unsigned> counter{0};
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    path = std::wstring(base) + L"zutils-cert-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(counter.fetch_add(1));
    CreateDirectoryW(path.c_str(), nullptr);
}

CertTempFolder::~CertTempFolder()
{
    DeleteTree(path.c_str());
}

std::vector<std::wstring> CertTempFolder::Files() const
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE listing = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (listing == INVALID_HANDLE_VALUE)
        return names;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            names.push_back(found.cFileName);
    } while (FindNextFileW(listing, &found));
    FindClose(listing);
    return names;
}

std::string LinuxPath(const std::wstring& path)
{
    using Convert = char*(CDECL*)(const wchar_t*);
    auto convert = reinterpret_cast<Convert>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (convert == nullptr)
        return std::string();
    char* converted = convert(path.c_str());
    if (converted == nullptr)
        return std::string();
    std::string text(converted);
    HeapFree(GetProcessHeap(), 0, converted);
    return text;
}

std::string RunLinuxOpenSsl(const std::string& arguments)
{
    // A Linux program started from Wine gives neither a usable exit code
    // nor a handle to wait on: it writes its output to a file and renames
    // the file when done.
    CertTempFolder folder;
    const std::string output = LinuxPath(folder / L"output.txt");
    std::string script = "openssl " + arguments + " > '" + output + ".part' 2>&1; mv '" + output + ".part' '" +
                         output + "'";
    std::wstring command = L"/bin/sh -c \"";
    command += std::wstring(script.begin(), script.end());
    command += L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(L"Z:\\bin\\sh", command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
            &process))
        return std::string();
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    for (int tries = 0; tries < 300; ++tries) {
        if (GetFileAttributesW((folder / L"output.txt").c_str()) != INVALID_FILE_ATTRIBUTES)
            return ReadWholeFile(folder / L"output.txt");
        Sleep(100);
    }
    return std::string();
}

