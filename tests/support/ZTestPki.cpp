#include "ZTestPki.h"

#include <windows.h>

std::wstring ZTestBuildFile(const wchar_t* folder, const wchar_t* name)
{
    // Test programs live in <build>/bin.
    wchar_t module[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH);
    std::wstring path(module, length);
    path.resize(path.find_last_of(L'\\'));
    path.resize(path.find_last_of(L'\\'));
    return path + L"\\" + folder + L"\\" + name;
}

std::wstring ZTestPkiFile(const wchar_t* name)
{
    return ZTestBuildFile(L"pki", name);
}
