/*
 * Converts wide text to UTF-8 in a string marked sensitive, and an OpenSSL ASN.1 time to a
 * FILETIME.
 */
#include <windows.h>

#include <ctime>

#include "openssl/ZOpenSsl.h"
#include "zutils/ZDateTime.h"
#include "zutils/ZString.h"

bool ZSensitiveUtf8(const wchar_t* text, ZString& out)
{
    out.Empty();
    out.SetSensitive(Str::Sensitive);
    if (text == nullptr || *text == L'\0')
        return true;
    const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return false;
    char* buffer = out.GetBuffer(static_cast<size_t>(size));
    const int written = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, buffer, size, nullptr, nullptr);
    // Length -1 counts the terminator too: for "abc" both size and written are 4, and 3 is the
    // length kept.
    out.ReleaseBuffer(written > 0 ? static_cast<size_t>(written) - 1 : 0);
    return written > 0;
}

bool ZAsn1TimeToFileTime(const ASN1_TIME* time, FILETIME* out)
{
    struct tm parts {};
    // ASN1_TIME_to_tm takes null to mean the current time, so null is refused first.
    if (time == nullptr || ZOpenSsl().ASN1_TIME_to_tm(time, &parts) != 1)
        return false;
    SYSTEMTIME system{};
    ZTmToSystemTime(&parts, &system);
    return SystemTimeToFileTime(&system, out) != FALSE;
}
