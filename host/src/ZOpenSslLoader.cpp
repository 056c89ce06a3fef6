#include "zhost/ZOpenSslLoader.h"

#include <windows.h>

#include <mutex>
#include <string>
#include <string_view>

#include "zutils/ZOpenSslFunctions.h"
#include "zutils/ZUtilsMessages.h"

namespace {

struct LoadResult {
    std::uint32_t status = 0;
    bool legacy = false;
};

using SetSearchPath = int (*)(OSSL_LIB_CTX*, const char*);
using LoadProvider = OSSL_PROVIDER* (*)(OSSL_LIB_CTX*, const char*);

// The folder of the program's executable, with its trailing backslash.
std::wstring ProgramFolder()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return std::wstring();
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

HMODULE LoadBeside(const std::wstring& folder, const wchar_t* name)
{
    const std::wstring path = folder + name;
    return LoadLibraryExW(path.c_str(), nullptr,
                          LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// OpenSSL loads its provider modules with the 8-bit file functions, so the
// folder goes to it in the code page; a folder the code page cannot spell
// goes by its short name.
std::string FolderForProviders(const std::wstring& folder)
{
    auto narrow = [](const std::wstring& text, std::string& out) {
        BOOL lossy = FALSE;
        const int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.c_str(), -1, nullptr,
                                             0, nullptr, &lossy);
        if (size <= 0 || lossy)
            return false;
        out.assign(static_cast<std::size_t>(size), '\0');
        WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.c_str(), -1, out.data(), size,
                            nullptr, &lossy);
        out.resize(static_cast<std::size_t>(size) - 1);
        return !lossy;
    };
    std::string result;
    if (narrow(folder, result))
        return result;
    std::wstring shortName(folder.size() + 1, L'\0');
    const DWORD length = GetShortPathNameW(folder.c_str(), shortName.data(),
                                           static_cast<DWORD>(shortName.size()));
    if (length == 0 || length >= shortName.size())
        return std::string();
    shortName.resize(length);
    return narrow(shortName, result) ? result : std::string();
}

template <class Function>
bool Find(HMODULE ssl, HMODULE crypto, bool fromSsl, const char* name, Function& slot)
{
    FARPROC found = GetProcAddress(fromSsl ? ssl : crypto, name);
    slot = reinterpret_cast<Function>(reinterpret_cast<void*>(found));
    return found != nullptr;
}

std::uint32_t FillTable(HMODULE ssl, HMODULE crypto, ZOpenSslFunctions& table)
{
    bool complete = true;
#define ZHOST_OPENSSL_FIND(library, result, name, parameters)                                      \
    complete = Find(ssl, crypto, std::string_view(#library) == "Ssl", #name, table.name) && complete;
    ZUTILS_OPENSSL_FUNCTIONS(ZHOST_OPENSSL_FIND)
#undef ZHOST_OPENSSL_FIND
    return complete ? 0 : ZUTILS_E_OPENSSL_ENTRY_POINT_MISSING;
}

LoadResult Load()
{
    LoadResult result;
    const std::wstring folder = ProgramFolder();
    if (folder.empty()) {
        result.status = GetLastError() != 0 ? GetLastError() : ERROR_PATH_NOT_FOUND;
        return result;
    }
    HMODULE crypto = LoadBeside(folder, L"libcrypto-3-x64.dll");
    HMODULE ssl = crypto != nullptr ? LoadBeside(folder, L"libssl-3-x64.dll") : nullptr;
    if (ssl == nullptr) {
        result.status = GetLastError();
        return result;
    }
    ZOpenSslFunctions table;
    result.status = FillTable(ssl, crypto, table);
    SetSearchPath setSearchPath = nullptr;
    LoadProvider loadProvider = nullptr;
    if (result.status == 0
        && (!Find(ssl, crypto, false, "OSSL_PROVIDER_set_default_search_path", setSearchPath)
            || !Find(ssl, crypto, false, "OSSL_PROVIDER_load", loadProvider)))
        result.status = ZUTILS_E_OPENSSL_ENTRY_POINT_MISSING;
    if (result.status != 0)
        return result;
    const std::string providers = FolderForProviders(folder);
    if (!providers.empty())
        setSearchPath(nullptr, providers.c_str());
    // Loading any provider by name stops OpenSSL from loading the default
    // one by itself, so both are loaded here.
    result.legacy = loadProvider(nullptr, "legacy") != nullptr;
    if (loadProvider(nullptr, "default") == nullptr) {
        result.status = ZUTILS_E_OPENSSL_PROVIDER_NOT_LOADED;
        return result;
    }
    table.ERR_clear_error();
    ZSetOpenSslFunctions(&table, ZOpenSslFlags::Both);
    return result;
}

const LoadResult& Loaded()
{
    static const LoadResult result = Load();
    return result;
}

}

std::uint32_t ZLoadOpenSsl()
{
    return Loaded().status;
}

bool ZOpenSslHasLegacyProvider()
{
    return Loaded().legacy;
}
