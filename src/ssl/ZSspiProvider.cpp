/*
 * Keeps the SSPI function table that the TLS code calls through, together with the module and the
 * error that belong to it. Load fills this state and must run before the accessors give useful
 * answers; after that only currentTable changes, when ZSetSspiFunctionTable swaps it.
 */
#include "ssl/ZSspiProvider.h"

#include <atomic>

#include "zseam/ZSspiSeams.h"

namespace {

const SecurityFunctionTableW* loadedTable = nullptr;
std::atomic<const SecurityFunctionTableW*> currentTable{nullptr};
HMODULE securityModule = nullptr;
std::uint32_t loadError = 0;
bool onWine = false;

// Found beside the import that the loader resolved, without taking a
// reference: the module stays loaded as long as the library.
HMODULE ModuleOf(const void* address)
{
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS
                                | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module))
        return nullptr;
    return module;
}

}

void ZSspiProvider::Load() noexcept
{
    onWine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    securityModule = ModuleOf(reinterpret_cast<const void*>(&InitSecurityInterfaceW));
    loadedTable = InitSecurityInterfaceW();
    if (loadedTable == nullptr) {
        // Read at once, before another call can replace it. A zero error still becomes a failure
        // status, so LoadError is nonzero when Load got no table.
        const DWORD error = GetLastError();
        loadError = error != 0 ? error : static_cast<std::uint32_t>(SEC_E_SECPKG_NOT_FOUND);
    }
    currentTable.store(loadedTable);
}

const SecurityFunctionTableW* ZSspiProvider::Table() noexcept
{
    return currentTable.load(std::memory_order_acquire);
}

HMODULE ZSspiProvider::Module() noexcept
{
    return securityModule;
}

std::uint32_t ZSspiProvider::LoadError() noexcept
{
    return loadError;
}

bool ZSspiProvider::ChecksServerCertificates() noexcept
{
    return !onWine;
}

// Returns the table that was in use; passing null puts the loaded one back.
const _SECURITY_FUNCTION_TABLE_W* ZSetSspiFunctionTable(const _SECURITY_FUNCTION_TABLE_W* table)
{
    return currentTable.exchange(table != nullptr ? table : loadedTable);
}

const _SECURITY_FUNCTION_TABLE_W* ZLoadedSspiFunctionTable()
{
    return loadedTable;
}
