#pragma once

#include <windows.h>

#include "zutils/ZOwned.h"

// Memory handed to the caller to free with LocalFree: what the platform's
// conversion functions return, and ZSecurityDescriptor::MakeSelfRelative's
// result.
struct ZLocalMemoryTraits {
    using Handle = void*;
    static Handle Invalid() noexcept { return nullptr; }
    static void Close(Handle memory) noexcept { LocalFree(memory); }
};

using ZLocalMemory = ZOwned<ZLocalMemoryTraits>;
