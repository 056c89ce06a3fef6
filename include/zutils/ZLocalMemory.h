#pragma once

#include <windows.h>

#include "zutils/ZOwned.h"

// Memory the platform allocated for the caller with LocalAlloc: string forms
// of SIDs, SIDs parsed from text, self-relative security descriptors
// (ZSecurityDescriptor::MakeSelfRelative). T is what it points to.
template <class T = void>
struct ZLocalMemoryTraits {
    using Handle = T*;
    static Handle Invalid() noexcept { return nullptr; }
    static void Close(Handle memory) noexcept { LocalFree(memory); }
};

template <class T = void>
using ZLocalMemory = ZOwned<ZLocalMemoryTraits<T>>;
