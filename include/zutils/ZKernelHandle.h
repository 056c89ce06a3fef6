#pragma once

#include <windows.h>

#include "zutils/ZOwned.h"

// Kernel objects (files, events, threads, mappings, completion ports):
// functions that fail answer null or INVALID_HANDLE_VALUE depending on the
// function, so neither is ever closed.
struct ZKernelHandleTraits {
    using Handle = HANDLE;
    static Handle Invalid() noexcept { return nullptr; }
    static bool IsValid(Handle handle) noexcept
    {
        return handle != nullptr && handle != INVALID_HANDLE_VALUE;
    }
    static void Close(Handle handle) noexcept { CloseHandle(handle); }
};

using ZKernelHandle = ZOwned<ZKernelHandleTraits>;
