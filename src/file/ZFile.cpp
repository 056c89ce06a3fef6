/*
 * Wraps a Win32 file handle, and optionally a read-only view of the whole file, behind calls that
 * return false and leave the reason in GetLastError(). Share mode, attributes and security are
 * settings that Open applies, so they must be set before it. Read, Write, Seek and Tell use the
 * handle's file pointer, while ReadAt, WriteAt and the lock calls take their own offset. Copying
 * is built on these: it reads from the view if there is one, else through the handle.
 */
#include "zutils/ZFile.h"

#include <windows.h>

#include <memory>

#include "file/ZFileWriteFaultCheck.h"
#include "file/ZKeepLastError.h"
#include "zutils/ZKernelHandle.h"
#include "zutils/ZPath.h"
#include "zutils/ZSecurityDescriptor.h"
#include "zutils/ZString.h"

namespace {

constexpr DWORD kCopyBlock = 4096;
// A view is written in pieces a DWORD size can carry.
constexpr std::uint64_t kLargestWrite = 0x40000000;

// Splits the offset into its two halves: 0x100000002 becomes Offset 2 and OffsetHigh 1.
OVERLAPPED At(std::uint64_t offset)
{
    OVERLAPPED overlapped{};
    overlapped.Offset = static_cast<DWORD>(offset);
    overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return overlapped;
}

// A write that moved fewer bytes than asked for.
bool Complete(BOOL written, DWORD moved, DWORD size)
{
    if (!written)
        return false;
    if (moved == size)
        return true;
    SetLastError(ERROR_WRITE_FAULT);
    return false;
}

}

// Share mode 0 means exclusive use: other opens of the file fail until this one is closed, unless
// a caller sets another mode.
ZFile::ZFile() : shareMode(0), flagsAndAttributes(FILE_ATTRIBUTE_NORMAL)
{
}

ZFile::~ZFile()
{
    Close();
}

bool ZFile::Open(const wchar_t* name, unsigned long access, unsigned long disposition)
{
    // A null descriptor gives a new file the default security, and FALSE keeps the handle from
    // being inherited by child processes.
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    if (security)
        attributes.lpSecurityDescriptor = security->GetDescriptor();
    // A handle left behind would keep its byte-range locks for good.
    Close();
    HANDLE opened = INVALID_HANDLE_VALUE;
    bool ok = RetryWithLongPath(name, [&](const wchar_t* candidate) {
        opened = CreateFileW(candidate, access, shareMode, &attributes, disposition, flagsAndAttributes, nullptr);
        return opened != INVALID_HANDLE_VALUE;
    });
    if (!ok)
        return false;
    // A successful CreateFileW can still report ERROR_ALREADY_EXISTS, for CREATE_ALWAYS or
    // OPEN_ALWAYS. It is saved here so that storing the handle and path cannot overwrite it.
    DWORD created = GetLastError();
    handle.reset(opened);
    path = name;
    SetLastError(created);
    return true;
}

bool ZFile::Open(const ZString& name, unsigned long access, unsigned long disposition)
{
    ZUnicodeString converted;
    if (!name.IsEmpty() && !converted.Append(static_cast<const char*>(name), name.GetLength()))
        return false;
    return Open(static_cast<const wchar_t*>(converted), access, disposition);
}

// SetEndOfFile cuts at the file pointer, so the pointer goes to 0 and then back to where it was.
// If it stood at 100, it ends up past the end of the empty file, and the next Write lands at 100,
// not at 0.
bool ZFile::Truncate()
{
    LARGE_INTEGER zero{};
    LARGE_INTEGER position{};
    if (!SetFilePointerEx(handle.get(), zero, &position, FILE_CURRENT))
        return false;
    if (!SetFilePointerEx(handle.get(), zero, nullptr, FILE_BEGIN))
        return false;
    bool emptied = SetEndOfFile(handle.get()) != FALSE;
    ZKeepLastError keep;
    bool restored = SetFilePointerEx(handle.get(), position, nullptr, FILE_BEGIN) != FALSE;
    return emptied && restored;
}

bool ZFile::Seek(std::int64_t offset, unsigned long method)
{
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    return SetFilePointerEx(handle.get(), distance, nullptr, method) != FALSE;
}

// A failure also returns 0, so only the last error tells it from the start of the file.
std::uint64_t ZFile::Tell()
{
    LARGE_INTEGER zero{};
    LARGE_INTEGER position{};
    if (!SetFilePointerEx(handle.get(), zero, &position, FILE_CURRENT))
        return 0;
    return static_cast<std::uint64_t>(position.QuadPart);
}

// Releases the view as well as the handle. Calling it on a file that is not open does nothing,
// which Open and the destructor rely on.
void ZFile::Close()
{
    view.reset();
    handle.reset();
}

void ZFile::CloseAndDelete(const wchar_t* name)
{
    // Callers use this to clean up after a failure, so the error that brought them here has to
    // survive both steps. The close comes first, since an open handle without delete sharing would
    // block the deletion.
    ZKeepLastError keep;
    Close();
    RetryWithLongPath(name, [](const wchar_t* candidate) { return DeleteFileW(candidate) != FALSE; });
}

bool ZFile::IsOpen() const noexcept
{
    return handle.valid() || view.valid();
}

bool ZFile::Read(void* buffer, unsigned long size, unsigned long* done)
{
    DWORD moved = 0;
    bool ok = ReadFile(handle.get(), buffer, size, &moved, nullptr) != FALSE;
    if (done != nullptr)
        *done = moved;
    return ok;
}

// A short write is reported as ERROR_WRITE_FAULT, so true means that all of size was written; done
// still tells how much moved. It is zeroed first so that it holds a value on the early return too.
bool ZFile::Write(const void* data, unsigned long size, unsigned long* done)
{
    if (done != nullptr)
        *done = 0;
    if (ZFileWriteFaultFires())
        return false;
    DWORD moved = 0;
    BOOL written = WriteFile(handle.get(), data, size, &moved, nullptr);
    if (done != nullptr)
        *done = moved;
    return Complete(written, moved, size);
}

bool ZFile::ReadAt(void* buffer, unsigned long size, std::uint64_t offset, unsigned long* done)
{
    OVERLAPPED overlapped = At(offset);
    DWORD moved = 0;
    bool ok = ReadFile(handle.get(), buffer, size, &moved, &overlapped) != FALSE;
    // With an explicit offset, reading at or past the end fails with ERROR_HANDLE_EOF, where Read
    // would succeed with 0 bytes. This makes both report the end alike: true and nothing moved.
    if (!ok && GetLastError() == ERROR_HANDLE_EOF) {
        ok = true;
        moved = 0;
    }
    if (done != nullptr)
        *done = moved;
    return ok;
}

bool ZFile::WriteAt(const void* data, unsigned long size, std::uint64_t offset, unsigned long* done)
{
    if (done != nullptr)
        *done = 0;
    if (ZFileWriteFaultFires())
        return false;
    OVERLAPPED overlapped = At(offset);
    DWORD moved = 0;
    BOOL written = WriteFile(handle.get(), data, size, &moved, &overlapped);
    if (done != nullptr)
        *done = moved;
    return Complete(written, moved, size);
}

bool ZFile::Flush()
{
    if (ZFileWriteFaultFires())
        return false;
    return FlushFileBuffers(handle.get()) != FALSE;
}

// Without wait, a range that someone else holds fails at once; with it, the call blocks until the
// range is free. Unlock must be given the same offset and length.
bool ZFile::Lock(std::uint64_t offset, std::uint64_t length, bool exclusive, bool wait)
{
    OVERLAPPED overlapped = At(offset);
    DWORD flags = exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0;
    if (!wait)
        flags |= LOCKFILE_FAIL_IMMEDIATELY;
    return LockFileEx(handle.get(), flags, 0, static_cast<DWORD>(length), static_cast<DWORD>(length >> 32),
               &overlapped) != FALSE;
}

bool ZFile::Unlock(std::uint64_t offset, std::uint64_t length)
{
    OVERLAPPED overlapped = At(offset);
    return UnlockFileEx(handle.get(), 0, static_cast<DWORD>(length), static_cast<DWORD>(length >> 32),
               &overlapped) != FALSE;
}

// Returns 0 on failure as well as for an empty file; a caller that cares must clear the last error
// before the call.
std::uint64_t ZFile::GetSize()
{
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle.get(), &size))
        return 0;
    return static_cast<std::uint64_t>(size.QuadPart);
}

bool ZFile::MapForRead(const wchar_t* name)
{
    if (!Open(name, GENERIC_READ, OPEN_EXISTING))
        return false;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle.get(), &size)) {
        ZKeepLastError keep;
        Close();
        return false;
    }
    // An empty file cannot be mapped, so it succeeds without a view and the handle stays open.
    // CopyTo then goes through Read and finds the end at once.
    if (size.QuadPart == 0)
        return true;
    {
        // The view keeps the mapping alive; its handle is not needed.
        ZKernelHandle mapping(CreateFileMappingW(handle.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
        if (mapping)
            view.reset(MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
        // Keeps the error of a failed mapping from being overwritten when the mapping handle
        // closes.
        ZKeepLastError keep;
        mapping.reset();
    }
    if (view)
        return true;
    ZKeepLastError keep;
    Close();
    return false;
}

// Stores a copy, so the caller's descriptor need not outlive the call. It affects only files that
// are opened afterwards.
void ZFile::SetSecurity(const ZSecurityDescriptor& descriptor)
{
    if (security.get() == &descriptor)
        return;
    if (security)
        *security = descriptor;
    else
        security = std::make_unique<ZSecurityDescriptor>(descriptor);
}

// A mapped source is copied whole, from its first byte. An unmapped one is copied from its current
// file pointer to the end. Either way the bytes go to the target's current position.
bool ZFile::CopyTo(ZFile& target)
{
    if (view) {
        const auto* bytes = static_cast<const unsigned char*>(view.get());
        std::uint64_t left = GetSize();
        while (left > 0) {
            // A view of 0x50000000 bytes goes out as 0x40000000 and then 0x10000000.
            DWORD piece = static_cast<DWORD>(left < kLargestWrite ? left : kLargestWrite);
            if (!target.Write(bytes, piece, nullptr))
                return false;
            bytes += piece;
            left -= piece;
        }
        return true;
    }
    std::unique_ptr<unsigned char[]> block(new unsigned char[kCopyBlock]);
    for (;;) {
        DWORD moved = 0;
        if (!Read(block.get(), kCopyBlock, &moved))
            return GetLastError() == ERROR_HANDLE_EOF;
        if (moved == 0)
            return true;
        if (!target.Write(block.get(), moved, nullptr))
            return false;
    }
}

// The source's access list is read first, because it has to be in place when the copy is created.
bool ZFile::CopyToFile(const wchar_t* name, bool overwrite)
{
    ZSecurityDescriptor descriptor;
    descriptor.ReadFromFile(path, DACL_SECURITY_INFORMATION);
    ZFile copy;
    copy.SetSecurity(descriptor);
    if (!copy.Open(name, GENERIC_READ | GENERIC_WRITE, overwrite ? CREATE_ALWAYS : CREATE_NEW))
        return false;
    if (CopyTo(copy))
        return true;
    // Removes the partial copy and keeps the error of the failed copy. With overwrite, the
    // previous contents of name were already gone once the file was opened.
    copy.CloseAndDelete(name);
    return false;
}
