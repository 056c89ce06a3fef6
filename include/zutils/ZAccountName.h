#pragma once

#include <windows.h>

#include <cstdint>

#include "zutils/ZExport.h"
#include "zutils/ZSid.h"
#include "zutils/ZUnicodeString.h"

// <windows.h> defines these names as macros; the library's functions keep
// their own names (forwarders for the macros' spelling follow).
#pragma push_macro("LookupAccountSid")
#pragma push_macro("LookupAccountName")
#undef LookupAccountSid
#undef LookupAccountName

// "domain\user" splits at the first backslash, "user@domain" at the first
// "@"; any other name is a user without domain.
ZUTILS_API void SplitAccountName(const wchar_t* name, ZUnicodeString& domain, ZUnicodeString& user);
// The reverse: a domain containing '.' gives "user@domain".
ZUTILS_API ZUnicodeString JoinAccountName(const wchar_t* domain, const wchar_t* user);

// The name of this computer, read once per process.
ZUTILS_API const ZUnicodeString& GetLocalComputerName();
// Between this computer's name and "localhost" as the domain part, so that
// stored names do not depend on the computer.
ZUTILS_API void ToLocalhostName(ZUnicodeString& name);
ZUTILS_API void FromLocalhostName(ZUnicodeString& name);

// Account name <-> identifier through the Local Security Authority. On
// failure the thread's last error holds the platform's code.
ZUTILS_API bool LookupAccountSid(const SID* sid, ZUnicodeString& name, SID_NAME_USE& use);
ZUTILS_API bool LookupAccountName(const wchar_t* name, ZSid& sid, SID_NAME_USE& use);

// The machine's domain identifier (DNS domain when joined, else the account
// domain) with rid appended; empty with the error recorded on failure.
ZUTILS_API ZSid DomainRelativeSid(std::uint32_t rid);

// "S-1-..." text of sid; empty on failure.
ZUTILS_API ZUnicodeString SidToText(const SID* sid);
// As SidToText, with "Unknown User" in place of an empty text.
ZUTILS_API ZUnicodeString SidToDisplayText(const SID* sid);

#pragma pop_macro("LookupAccountName")
#pragma pop_macro("LookupAccountSid")

// Calls spelt as the macros, in either width.
inline bool LookupAccountSidW(const SID* sid, ZUnicodeString& name, SID_NAME_USE& use)
{
#pragma push_macro("LookupAccountSid")
#undef LookupAccountSid
    return ::LookupAccountSid(sid, name, use);
#pragma pop_macro("LookupAccountSid")
}
inline bool LookupAccountSidA(const SID* sid, ZUnicodeString& name, SID_NAME_USE& use)
{
    return LookupAccountSidW(sid, name, use);
}
inline bool LookupAccountNameW(const wchar_t* name, ZSid& sid, SID_NAME_USE& use)
{
#pragma push_macro("LookupAccountName")
#undef LookupAccountName
    return ::LookupAccountName(name, sid, use);
#pragma pop_macro("LookupAccountName")
}
inline bool LookupAccountNameA(const wchar_t* name, ZSid& sid, SID_NAME_USE& use)
{
    return LookupAccountNameW(name, sid, use);
}
