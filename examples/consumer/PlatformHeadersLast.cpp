// The library's headers first, the platform's after them.
#include "zutils/zutils.h"

#include <windows.h>
#include <shlwapi.h>
#include <winspool.h>

#include "Consumer.h"

void UsePlatformHeadersLast(Checks& checks)
{
    ZRef<ZAddressIPv4> v4 = ZAdoptRef(new ZAddressIPv4);
    checks.Expect(v4->Parse("127.0.0.1", 0), "an IPv4 address parsed");
    v4->SetPort(8080);
    ZString text;
    v4->ToString(text, true);
    checks.Expect(text == "127.0.0.1:8080", "SetPort on the address class");

    ZRef<IInternetAddress> v6 = ZAdoptRef<IInternetAddress>(new ZAddressIPv6);
    v6->ParseHostPort("[::1]:1");
    v6->SetPort(443);
    checks.Expect(v6->IsLoopback() && v6->GetPort() == 443, "SetPort through IInternetAddress");

    checks.Expect(PathAppend(L"C:\\settings\\", L"\\echo.ini") == L"C:\\settings\\echo.ini",
                  "PathAppend joins with one backslash");

    IReportMessageParams* failure = new ZReportMessageParams(ZUTILS_E_HOST_NOT_FOUND, ZLibraryModule());
    ZRef<IReportMessageParams> owned = ZAdoptRef(failure);
    checks.Expect(owned->GetMessage()[0] != L'\0', "GetMessage through IReportMessageParams");
}
