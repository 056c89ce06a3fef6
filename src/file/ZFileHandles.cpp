#include "zutils/ZFileHandles.h"

#include <windows.h>

void ZFileHandleTraits::Close(Handle handle) noexcept
{
    CloseHandle(handle);
}

void ZMappedViewTraits::Close(Handle view) noexcept
{
    UnmapViewOfFile(view);
}

void ZFindHandleTraits::Close(Handle handle) noexcept
{
    FindClose(handle);
}
