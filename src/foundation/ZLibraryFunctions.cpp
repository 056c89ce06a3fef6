#include "zutils/ZLibraryFunctions.h"

#include <cstring>
#include <utility>

bool ZLoadLibraryFunctions(const wchar_t* file, const ZLibraryFunction* table, ZLibraryResult* result)
{
    ZLibraryResult local;
    ZLibraryResult& outcome = result ? *result : local;
    outcome.module = LoadLibraryW(file);
    if (!outcome.module) {
        outcome.error = GetLastError();
        return false;
    }
    outcome.error = 0;
    for (const ZLibraryFunction* entry = table; entry && entry->variable; ++entry) {
        FARPROC address = GetProcAddress(outcome.module, entry->name);
        if (!address) {
            outcome.error = GetLastError();
            return false;
        }
        std::memcpy(entry->variable, &address, sizeof(address));
    }
    return true;
}

void ZFreeLibrary(ZLibraryResult* result)
{
    if (result)
        ZLibraryHandle(std::exchange(result->module, nullptr));
}
