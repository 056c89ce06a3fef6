// A client of the installed ZUtils package. This file includes the
// platform's headers before the library's, PlatformHeadersLast.cpp after
// them, and LoopbackEcho.cpp <winsock2.h> first: the library's names (among
// them those the platform defines as macros) work in each order.
#include <windows.h>
#include <shlwapi.h>
#include <winspool.h>

#include "zutils/zutils.h"

#include <cstdio>
#include <string>

#include "Consumer.h"

namespace {

void UseText(Checks& checks)
{
    const wchar_t* greeting = L"Gr\u00fc\u00dfe";
    const ZString bytes = ZEncodeUTF8(greeting, 5);
    checks.Expect(ZDecodeUTF8(bytes, bytes.GetLength(), nullptr) == greeting, "UTF-8 there and back");

    std::string ascii;
    checks.Expect(HostNameToAscii(L"b\u00fccher.example", 14, ascii) && ascii == "xn--bcher-kva.example",
                  "an international host name in ASCII");

    ZUnicodeString line;
    line.Format(L"%1!s! listens on %2!d!", L"echo", 7);
    checks.Expect(line == L"echo listens on 7", "numbered inserts");

    ZReportMessageParams failure(ZUTILS_E_HOST_NOT_FOUND, ZLibraryModule());
    checks.Expect(failure.GetMessage()[0] != L'\0', "a status code's text (GetMessage)");
}

void UseSettings(Checks& checks)
{
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // A const first argument: a modifiable buffer would pick the platform's
    // in-place PathAppend of <shlwapi.h>.
    const wchar_t* base = temp;
    const std::wstring leaf = L"zconsumer-" + std::to_wstring(GetCurrentProcessId());
    const ZUnicodeString root = PathAppend(base, leaf.c_str());
    const ZSecurityDescriptor* inherited = nullptr;
    checks.Expect(CreateDirectory(root, inherited), "CreateDirectory and PathAppend");

    const ZUnicodeString settings = PathAppend(root, L"settings");
    {
        ZIniFileStoreFactory factory(settings, nullptr);
        ZProfileStore store(&factory);
        ZProfileKey server(store.GetRootKey(), L"Echo Server", true);
        checks.Expect(server.SetString(L"Host", L"127.0.0.1") && server.SetDword(L"Port", 7),
                      "settings written to INI files");
    }
    ZIniFileStoreFactory factory(settings, nullptr);
    ZProfileStore store(&factory, true);
    ZProfileKey server(store.GetRootKey(), L"Echo Server", false);
    ZUnicodeString host;
    unsigned long port = 0;
    checks.Expect(server.GetString(L"Host", host) && server.GetDword(L"Port", port) && host == L"127.0.0.1" &&
                      port == 7,
                  "settings read back");
    checks.Expect(DeleteTree(root), "the folder removed again");
}

}  // namespace

int main()
{
    Checks checks;
    std::printf("zconsumer: the installed ZUtils package\n");
    UseText(checks);
    UseSettings(checks);
    UsePlatformHeadersLast(checks);
    UseLoopbackEcho(checks);
    std::printf("%s\n", checks.Failures() == 0 ? "all checks passed" : "some checks FAILED");
    return checks.Failures() == 0 ? 0 : 1;
}
