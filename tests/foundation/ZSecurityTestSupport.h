#pragma once

#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cwchar>
#include <ostream>
#include <string>
#include <vector>

#include "zutils/ZLocalMemory.h"
#include "zutils/ZSid.h"
#include "zutils/ZUnicodeString.h"

// Helpers shared by the security descriptor, access list and account tests.
namespace security_test {

inline std::wstring Text(const ZUnicodeString& s)
{
    return std::wstring(static_cast<const wchar_t*>(s), s.GetLength());
}

inline std::wstring SidText(const void* sid)
{
    ZLocalMemory<wchar_t> text;
    if (!sid || !ConvertSidToStringSidW(const_cast<void*>(sid), text.put()))
        return std::wstring();
    return text.get();
}

inline ZSid SidFromText(const wchar_t* text)
{
    ZLocalMemory<> parsed;
    EXPECT_TRUE(ConvertStringSidToSidW(text, parsed.put())) << testing::PrintToString(std::wstring(text));
    return ZSid(static_cast<SID*>(parsed.get()));
}

inline ZSid WellKnown(WELL_KNOWN_SID_TYPE type)
{
    BYTE buffer[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof(buffer);
    EXPECT_TRUE(CreateWellKnownSid(type, nullptr, buffer, &size)) << type;
    return ZSid(reinterpret_cast<SID*>(buffer));
}

inline ZSid CurrentUser()
{
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    BYTE buffer[256];
    DWORD size = 0;
    const BOOL read = GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size);
    CloseHandle(token);
    EXPECT_TRUE(read);
    return ZSid(static_cast<SID*>(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid));
}

inline std::wstring ComputerName()
{
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
    return GetComputerNameW(name, &length) ? std::wstring(name, length) : std::wstring();
}

inline std::wstring UserName()
{
    wchar_t name[256];
    DWORD length = 256;
    return GetUserNameW(name, &length) ? std::wstring(name) : std::wstring();
}

// One allowed or denied entry of an access list, as tests compare them.
struct AceEntry {
    char type; // 'A' allowed, 'D' denied
    std::wstring sid;
    DWORD mask;
    BYTE flags = 0;

    bool operator==(const AceEntry& other) const
    {
        return type == other.type && sid == other.sid && mask == other.mask && flags == other.flags;
    }
};

inline void PrintTo(const AceEntry& e, std::ostream* os)
{
    *os << e.type << ' ' << testing::PrintToString(e.sid) << " 0x" << std::hex << e.mask << " flags 0x"
        << static_cast<int>(e.flags);
}

inline std::vector<AceEntry> Entries(const ACL* acl)
{
    std::vector<AceEntry> entries;
    if (!acl)
        return entries;
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        void* raw = nullptr;
        if (!GetAce(const_cast<ACL*>(acl), i, &raw))
            break;
        auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
        entries.push_back({ace->Header.AceType == ACCESS_DENIED_ACE_TYPE ? 'D' : 'A', SidText(&ace->SidStart),
            ace->Mask, ace->Header.AceFlags});
    }
    return entries;
}

} // namespace security_test
