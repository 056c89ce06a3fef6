/*
 * Writes the data to a temporary file, flushes it, closes it and only then renames it over the
 * target. Each failure after the temporary file is created also removes it.
 */
#include "cert/ZReplaceFile.h"

#include <windows.h>

#include <atomic>

#include "foundation/ZLastErrorOr.h"
#include "zutils/ZFile.h"
#include "zutils/ZFolderOperations.h"
#include "zutils/ZUnicodeString.h"

namespace {

constexpr size_t kLargestPiece = 1u << 30;

// A name in path's folder that no other writer in this or another process
// picks at the same time.
ZUnicodeString TemporaryName(const wchar_t* path)
{
    static std::atomic<unsigned> counter{0};
    ZUnicodeString name(path);
    ZUnicodeString suffix;
    // The first call in process 0x1a4 turns "key.pfx" into "key.pfx.1a4-1.tmp".
    suffix.Format(L".%1!x!-%2!x!.tmp", static_cast<unsigned>(GetCurrentProcessId()), counter.fetch_add(1) + 1);
    name += suffix;
    return name;
}

bool WriteAll(ZFile& file, const void* data, size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size != 0) {
        const auto piece = static_cast<unsigned long>(size < kLargestPiece ? size : kLargestPiece);
        unsigned long done = 0;
        if (!file.Write(bytes, piece, &done))
            return false;
        // Write fails on a short write, so done equals piece here and the loop always advances.
        // Empty data skips the loop but is still flushed.
        bytes += done;
        size -= done;
    }
    return file.Flush();
}

}

bool ZWriteFileReplacing(const wchar_t* path, const void* data, size_t size)
{
    const ZUnicodeString temporary = TemporaryName(path);
    ZFile file;
    if (!file.Open(static_cast<const wchar_t*>(temporary), GENERIC_WRITE, CREATE_NEW)) {
        SetLastError(ZLastErrorOr(ERROR_WRITE_FAULT));
        return false;
    }
    if (!WriteAll(file, data, size)) {
        SetLastError(ZLastErrorOr(ERROR_WRITE_FAULT));
        file.CloseAndDelete(temporary);
        return false;
    }
    // The file was opened without sharing, so it must be closed before it can be renamed.
    file.Close();
    if (!MoveFileReplacing(temporary, path)) {
        // Saved first, because removing the temporary file can change the last error.
        const DWORD error = ZLastErrorOr(ERROR_WRITE_FAULT);
        RemoveFile(temporary);
        SetLastError(error);
        return false;
    }
    return true;
}
