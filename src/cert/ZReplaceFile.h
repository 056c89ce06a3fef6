#pragma once

#include <cstddef>

// Writes data to a new file beside path and moves it over path in one step,
// so a write that fails part way leaves the old file as it was. False with
// the reason in GetLastError() (never 0).
bool ZWriteFileReplacing(const wchar_t* path, const void* data, size_t size);
