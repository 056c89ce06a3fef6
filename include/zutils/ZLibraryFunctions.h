#pragma once

#include <windows.h>

#include "zutils/ZExport.h"
#include "zutils/ZOwned.h"

// One function to resolve: the variable that receives it and its exported
// name. A table ends with an entry whose variable is null.
struct ZLibraryFunction {
    void* variable;
    const char* name;
};

// The loaded module and the outcome (0, or the platform's error).
struct ZLibraryResult {
    HMODULE module = nullptr;
    unsigned long error = 0;
};

// Loads file and resolves the table's names in order into their variables.
// The first name that does not resolve stops the walk (the library stays
// loaded; result keeps it). result may be null.
ZUTILS_API bool ZLoadLibraryFunctions(const wchar_t* file, const ZLibraryFunction* table, ZLibraryResult* result);
// Frees the module held by result, if any, and clears it.
ZUTILS_API void ZFreeLibrary(ZLibraryResult* result);

// A module loaded with LoadLibrary, freed with FreeLibrary.
struct ZLibraryHandleTraits {
    using Handle = HMODULE;
    static Handle Invalid() noexcept { return nullptr; }
    static void Close(Handle module) noexcept { FreeLibrary(module); }
};

using ZLibraryHandle = ZOwned<ZLibraryHandleTraits>;
