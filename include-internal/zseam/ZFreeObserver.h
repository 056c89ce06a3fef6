#pragma once

#include <cstddef>

#include "zutils/ZExport.h"

// Test seam of the string and buffer layer (not installed; see
// zseam/ZFileWriteFault.h): called with every string buffer and wiping
// buffer the library frees, just before it goes back to the heap (after any
// wiping), so tests can check what a freed block held without reading freed
// memory. It may be called on any thread.
using ZFreeObserver = void (*)(const void* block, size_t bytes);

// Installs observer (null removes it) and returns the previous one.
ZUTILS_API ZFreeObserver ZSetFreeObserver(ZFreeObserver observer);
