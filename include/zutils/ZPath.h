#pragma once

#include <windows.h>

#include <cstddef>
#include <string>
#include <type_traits>

#include "zutils/IReportMessageParams.h"
#include "zutils/ZExport.h"
#include "zutils/ZString.h"
#include "zutils/ZUnicodeString.h"

class ZSecurityDescriptor;

// <windows.h> defines CreateDirectory and <shlwapi.h> PathAppend as macros;
// the library's functions keep their own names (forwarders for the macros'
// spellings follow).
#pragma push_macro("CreateDirectory")
#pragma push_macro("PathAppend")
#undef CreateDirectory
#undef PathAppend

// The full path name of path. A failure resets report (when given) to the
// platform's error, a result that does not fit to 122.
ZUTILS_API bool GetFullPath(const wchar_t* path, ZUnicodeString& out, IReportMessageParams* report);
// The full path in its long form with an upper-case drive letter. A missing
// file is accepted (as its full path) when allowMissing is set.
ZUTILS_API bool GetCanonicalPath(const wchar_t* path, ZUnicodeString& out, IReportMessageParams* report,
    bool allowMissing);

// True for "X:" and "X:\"; letter receives X.
ZUTILS_API bool GetDriveLetter(const wchar_t* path, wchar_t& letter);
ZUTILS_API bool GetDriveLetter(const char* path, char& letter);
// True when path is a drive root; exists tells whether that drive is there.
ZUTILS_API bool IsExistingDriveRoot(const wchar_t* path, bool& exists);

// After an operation on path failed with error 206 or 3, produces the
// extended-length form ("\\?\" or "\\?\UNC\") of a path longer than its
// volume allows; true when prefixed was produced and the operation should be
// repeated with it. After a failure that gives false, the thread's last
// error is error again.
ZUTILS_API bool AddLongPathPrefix(bool succeeded, unsigned error, const wchar_t* path, std::wstring& prefixed);

// Runs operation(path) and, when it fails with an error AddLongPathPrefix
// accepts, once more with the extended-length form. operation returns true on
// success and leaves its error in the thread's last error, which is what the
// caller sees after a failure.
template <typename Operation>
bool RetryWithLongPath(const wchar_t* path, Operation&& operation)
{
    if (operation(path))
        return true;
    std::wstring prefixed;
    if (!AddLongPathPrefix(false, ::GetLastError(), path, prefixed))
        return false;
    return operation(prefixed.c_str());
}

// Creates one directory carrying security's descriptor (or the inherited
// one when null), with the long-path retry. At the root of an existing drive
// the last error is 183 (already exists) rather than 5.
ZUTILS_API bool CreateDirectory(const wchar_t* path, const ZSecurityDescriptor* security);

// first and second joined by exactly one backslash (none added when either
// side already has one).
ZUTILS_API ZUnicodeString PathAppend(const wchar_t* first, const wchar_t* second);

#pragma pop_macro("PathAppend")
#pragma pop_macro("CreateDirectory")

// A call spelt CreateDirectory(path, security) in code that sees the macro,
// in either width, lands here when security is a descriptor pointer; a bare
// nullptr still reaches the platform's function, so pass a typed null to
// mean this one.
template <typename Security>
using ZIfDescriptorPointer = std::enable_if_t<std::is_convertible_v<Security, const ZSecurityDescriptor*>
    && !std::is_same_v<std::decay_t<Security>, std::nullptr_t>, bool>;

template <typename Security>
inline ZIfDescriptorPointer<Security> CreateDirectoryW(const wchar_t* path, Security security)
{
#pragma push_macro("CreateDirectory")
#undef CreateDirectory
    return ::CreateDirectory(path, static_cast<const ZSecurityDescriptor*>(security));
#pragma pop_macro("CreateDirectory")
}

template <typename Security>
inline ZIfDescriptorPointer<Security> CreateDirectoryA(const wchar_t* path, Security security)
{
    return CreateDirectoryW(path, security);
}

// The same for PathAppend, which <shlwapi.h> may define after this header.
// A modifiable first argument (wchar_t buffer[N]) matches the platform's
// in-place function better and reaches that one.
inline ZUnicodeString PathAppendW(const wchar_t* first, const wchar_t* second)
{
#pragma push_macro("PathAppend")
#undef PathAppend
    return ::PathAppend(first, second);
#pragma pop_macro("PathAppend")
}

inline ZUnicodeString PathAppendA(const wchar_t* first, const wchar_t* second)
{
    return PathAppendW(first, second);
}
