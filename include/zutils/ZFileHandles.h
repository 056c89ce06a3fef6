#pragma once

#include <cstdint>

#include "zutils/ZExport.h"
#include "zutils/ZOwned.h"

// Traits for ZOwned of the file layer's platform handles, spelt without
// <windows.h> (a HANDLE is a void*) so that the public file classes can own
// theirs through the template.

// A file opened with CreateFileW; INVALID_HANDLE_VALUE when none, and null
// is never closed either.
struct ZUTILS_API ZFileHandleTraits {
    using Handle = void*;
    static Handle Invalid() noexcept { return reinterpret_cast<Handle>(static_cast<std::intptr_t>(-1)); }
    static bool IsValid(Handle handle) noexcept { return handle != nullptr && handle != Invalid(); }
    // CloseHandle.
    static void Close(Handle handle) noexcept;
};

// A view from MapViewOfFile; null when none.
struct ZUTILS_API ZMappedViewTraits {
    using Handle = const void*;
    static Handle Invalid() noexcept { return nullptr; }
    // UnmapViewOfFile.
    static void Close(Handle view) noexcept;
};

// A directory search from FindFirstFileW; INVALID_HANDLE_VALUE when none.
struct ZUTILS_API ZFindHandleTraits {
    using Handle = void*;
    static Handle Invalid() noexcept { return reinterpret_cast<Handle>(static_cast<std::intptr_t>(-1)); }
    static bool IsValid(Handle handle) noexcept { return handle != nullptr && handle != Invalid(); }
    // FindClose.
    static void Close(Handle handle) noexcept;
};

using ZFileHandle = ZOwned<ZFileHandleTraits>;
using ZMappedView = ZOwned<ZMappedViewTraits>;
using ZFindHandle = ZOwned<ZFindHandleTraits>;
