#pragma once

// The library's public names that the platform's headers define as macros
// (the character-width renames of <windows.h>, <shlwapi.h> and <winspool.h>),
// called as a program spells them. The translation unit that includes this
// has brought in those headers before or after the library's and defines
// ZUTILS_SDK_SUITE; each name must compile, link and reach the library.
#include <gtest/gtest.h>

#include <cwchar>

TEST(ZUTILS_SDK_SUITE, AddressPortsThroughTheInterfaceAndTheClasses)
{
    ZRef<ZAddressIPv4> v4 = ZAdoptRef(new ZAddressIPv4);
    v4->SetPort(8080);
    EXPECT_EQ(v4->GetPort(), 8080);
    ZRef<ZAddressIPv6> v6 = ZAdoptRef(new ZAddressIPv6);
    v6->SetPort(443);
    EXPECT_EQ(v6->GetPort(), 443);
    IInternetAddress* address = v4.get();
    address->SetPort(53);
    EXPECT_EQ(v4->GetPort(), 53);
}

TEST(ZUTILS_SDK_SUITE, PathAppendAndCreateDirectoryAreTheLibrarys)
{
    EXPECT_STREQ(PathAppend(L"C:\\work", L"file.ini"), L"C:\\work\\file.ini");

    wchar_t temp[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
    // A modifiable first argument would be the platform's in-place form.
    const wchar_t* base = temp;
    wchar_t leaf[64];
    std::swprintf(leaf, 64, L"zutils-sdk-names-%lu", GetCurrentProcessId());
    const ZUnicodeString folder = PathAppend(base, leaf);
    const ZSecurityDescriptor* inherited = nullptr;
    ASSERT_TRUE(CreateDirectory(folder, inherited)) << GetLastError();
    EXPECT_TRUE(RemoveDirectoryW(folder)) << GetLastError();
}

TEST(ZUTILS_SDK_SUITE, AccountLookupsAreTheLibrarys)
{
    BYTE world[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof world;
    ASSERT_TRUE(CreateWellKnownSid(WinWorldSid, nullptr, world, &size)) << GetLastError();
    ZUnicodeString name;
    SID_NAME_USE use = SidTypeUnknown;
    ASSERT_TRUE(LookupAccountSid(reinterpret_cast<const SID*>(world), name, use)) << GetLastError();
    EXPECT_STREQ(name, L"Everyone");
    ZSid back;
    ASSERT_TRUE(LookupAccountName(name, back, use)) << GetLastError();
    EXPECT_TRUE(EqualSid(back.Get(), world));
}

TEST(ZUTILS_SDK_SUITE, GetMessageThroughTheRecordAndTheInterface)
{
    ZReportMessageParams record(ZUTILS_E_HOST_NOT_FOUND, ZLibraryModule());
    const wchar_t* text = record.GetMessage();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::wcsstr(text, L"Could not retrieve"), nullptr) << text;
    IReportMessageParams* failure = &record;
    EXPECT_EQ(failure->GetMessage(), text);
}
