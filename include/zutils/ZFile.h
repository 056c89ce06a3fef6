#pragma once

#include <cstdint>
#include <memory>

#include "zutils/ZExport.h"
#include "zutils/ZFileHandles.h"
#include "zutils/ZUnicodeString.h"

class ZString;
class ZSecurityDescriptor;

// An owned Win32 file: reads and writes at the file pointer or at explicit
// offsets, byte-range locks, a read-only view of the whole file and copying.
// Every operation returns false (or 0) on failure and leaves the reason in
// GetLastError(); nothing throws for file-system failures. An operation on a
// path that fails because the path is too long is tried once more with the
// path's extended-length form.
//
// Handles are synchronous: a FILE_FLAG_OVERLAPPED attribute is not supported.
// Access, disposition and method values are the Win32 ones (GENERIC_READ,
// OPEN_EXISTING, FILE_BEGIN, ...).
class ZUTILS_API ZFile {
public:
    ZFile();
    // Unmaps the view and closes the handle.
    virtual ~ZFile();
    ZFile(const ZFile&) = delete;
    ZFile& operator=(const ZFile&) = delete;

    // CreateFileW with this object's share mode, attributes and descriptor
    // (the descriptor applies only to a file the call creates). After
    // success GetLastError() is what CreateFileW left (183 when OPEN_ALWAYS
    // or CREATE_ALWAYS met an existing file). Whatever this object had open
    // is closed first.
    virtual bool Open(const wchar_t* path, unsigned long access, unsigned long disposition);
    // The path converted from the thread's code page.
    virtual bool Open(const ZString& path, unsigned long access, unsigned long disposition);
    // Empties the file; the file pointer stays where it was.
    virtual bool Truncate();
    virtual bool Seek(std::int64_t offset, unsigned long method);
    // The file pointer; 0 on failure.
    virtual std::uint64_t Tell();

    // Unmaps the view and closes the handle; harmless when closed.
    void Close();
    // Closes and deletes path, keeping the thread's last error as it was
    // before the call (for clean-up after a failure).
    void CloseAndDelete(const wchar_t* path);
    // A handle is open or a view is mapped.
    bool IsOpen() const noexcept;

    // At the file pointer. done (may be null) receives the bytes moved. A
    // write that moves fewer bytes than asked for fails.
    bool Read(void* buffer, unsigned long size, unsigned long* done);
    bool Write(const void* data, unsigned long size, unsigned long* done);
    // At offset. Reading at or past the end succeeds with 0 bytes.
    bool ReadAt(void* buffer, unsigned long size, std::uint64_t offset, unsigned long* done);
    bool WriteAt(const void* data, unsigned long size, std::uint64_t offset, unsigned long* done);
    // FlushFileBuffers.
    bool Flush();

    // Locks [offset, offset + length), shared or exclusive. With wait the
    // call returns once the lock is granted; without, a range another lock
    // holds fails at once with ERROR_LOCK_VIOLATION (33).
    bool Lock(std::uint64_t offset, std::uint64_t length, bool exclusive, bool wait = true);
    bool Unlock(std::uint64_t offset, std::uint64_t length);

    // 0 on failure (and for an empty file).
    std::uint64_t GetSize();
    // The view MapForRead mapped, or null (also for an empty file).
    const void* GetView() const noexcept { return view.get(); }
    // Opens path for reading and maps the whole file read-only. True for an
    // empty file (no view) or when the view was mapped; on failure the file
    // is closed again.
    bool MapForRead(const wchar_t* path);

    // Used by the next Open. Sharing is 0 and attributes FILE_ATTRIBUTE_NORMAL
    // by default.
    void SetShareMode(unsigned long mode) noexcept { shareMode = mode; }
    void SetFlagsAndAttributes(unsigned long flags) noexcept { flagsAndAttributes = flags; }
    // A copy given to files that Open creates from now on.
    void SetSecurity(const ZSecurityDescriptor& descriptor);
    const ZSecurityDescriptor* GetSecurity() const noexcept { return security.get(); }

    // Everything from the file pointer (the whole view when mapped) written
    // to target at its file pointer.
    bool CopyTo(ZFile& target);
    // Copies this file into a new file at path that carries this file's
    // access list. overwrite replaces an existing file; without it an
    // existing file makes the copy fail and stays untouched. A copy that
    // fails part way is deleted.
    bool CopyToFile(const wchar_t* path, bool overwrite);

    // The path given to the last successful Open (never its extended form).
    const ZUnicodeString& GetPath() const noexcept { return path; }
    // The Win32 HANDLE; INVALID_HANDLE_VALUE when closed.
    void* GetHandle() const noexcept { return handle.get(); }

protected:
    ZFileHandle handle;
    ZUnicodeString path;
    unsigned long shareMode;
    unsigned long flagsAndAttributes;
    std::unique_ptr<ZSecurityDescriptor> security;
    ZMappedView view;
};
