#pragma once

#include <windows.h>

// The thread's last error, or fallback when the platform failed without
// setting one (several of Wine's functions do), so that a failure is never
// recorded as code 0.
inline unsigned long ZLastErrorOr(unsigned long fallback)
{
    const DWORD error = GetLastError();
    return error != 0 ? error : fallback;
}
