#include "zutils/ZDateTime.h"

#include <cstring>
#include <string>

#include "zutils/ZLibraryFunctions.h"

namespace {

constexpr LCID frenchCanada = 3084;
constexpr int partCharacters = 128;
constexpr size_t bufferCharacters = 257;
constexpr ULONG languageBufferCharacters = 850;
constexpr DWORD muiLanguageName = 8;

using GetLanguagesFunction = BOOL(WINAPI*)(DWORD, PULONG, PZZWSTR, PULONG);

// Read until one read succeeds; a failed read leaves the next conversion to
// try again.
struct ZTimeZone {
    INIT_ONCE once = INIT_ONCE_STATIC_INIT;
    DWORD status = TIME_ZONE_ID_INVALID;
    TIME_ZONE_INFORMATION information{};
};

ZTimeZone timeZone;

BOOL CALLBACK ReadTimeZone(PINIT_ONCE, PVOID, PVOID*)
{
    TIME_ZONE_INFORMATION information{};
    const DWORD status = GetTimeZoneInformation(&information);
    if (status == TIME_ZONE_ID_INVALID)
        return FALSE;
    timeZone.information = information;
    timeZone.status = status;
    return TRUE;
}

const TIME_ZONE_INFORMATION* ProcessTimeZone()
{
    if (!InitOnceExecuteOnce(&timeZone.once, ReadTimeZone, nullptr, nullptr))
        return nullptr;
    return &timeZone.information;
}

struct ZLanguageCache {
    INIT_ONCE once = INIT_ONCE_STATIC_INIT;
    std::wstring names;
};

ZLanguageCache languageCache;

// What GetProcessPreferredUILanguages reports, read through a library
// handle that is freed again before the caller keeps the list.
bool ReadPreferredLanguages(std::wstring& names)
{
    GetLanguagesFunction getLanguages = nullptr;
    const ZLibraryFunction table[] = {
        {&getLanguages, "GetProcessPreferredUILanguages"},
        {nullptr, nullptr},
    };
    ZLibraryResult library;
    const bool loaded = ZLoadLibraryFunctions(L"kernel32.dll", table, &library);
    const ZLibraryHandle module(library.module);
    if (!loaded)
        return false;
    names.assign(languageBufferCharacters, L'\0');
    ULONG count = 0;
    ULONG size = languageBufferCharacters;
    if (!getLanguages(muiLanguageName, &count, names.data(), &size) || size == 0 || size > languageBufferCharacters)
        return false;
    names.resize(size);
    return true;
}

BOOL CALLBACK ReadLanguages(PINIT_ONCE, PVOID, PVOID*)
{
    std::wstring names;
    if (!ReadPreferredLanguages(names))
        return FALSE;
    languageCache.names = std::move(names);
    return TRUE;
}

// GetDateFormatW's count includes the terminator, so a text needs two.
bool Formatted(int count)
{
    return count >= 2;
}

// The weekday and what belongs to it (up to the next day, month or year
// field; quoted text is passed over whole).
std::wstring WithoutWeekday(const std::wstring& picture, size_t weekday)
{
    size_t end = weekday + 4;
    while (end < picture.size()) {
        const wchar_t ch = picture[end];
        if (ch == L'd' || ch == L'M' || ch == L'y')
            break;
        if (ch == L'\'') {
            const size_t closing = picture.find(L'\'', end + 1);
            end = closing == std::wstring::npos ? picture.size() : closing + 1;
            continue;
        }
        ++end;
    }
    return picture.substr(0, weekday) + picture.substr(end);
}

bool ReadLongDatePicture(LCID locale, std::wstring& picture)
{
    const int needed = GetLocaleInfoW(locale, LOCALE_SLONGDATE, nullptr, 0);
    if (needed <= 0)
        return false;
    picture.assign(static_cast<size_t>(needed), L'\0');
    const int read = GetLocaleInfoW(locale, LOCALE_SLONGDATE, picture.data(), needed);
    if (read <= 0)
        return false;
    picture.resize(static_cast<size_t>(read - 1));
    return true;
}

int FormatLongDate(LCID locale, const SYSTEMTIME* st, std::uint32_t flags, wchar_t* buffer)
{
    const bool french = locale == frenchCanada;
    std::wstring picture;
    const bool obtained = ReadLongDatePicture(locale, picture);
    const size_t weekday = obtained && picture.size() >= 4 ? picture.find(L"dddd") : std::wstring::npos;
    const bool hasWeekday = weekday != std::wstring::npos;

    if (!(flags & ZDT_NOWEEKDAY)) {
        if (!obtained)
            picture = french ? L"dddd d MMMM yyyy" : L"dddd, MMMM d',' yyyy";
        else if (hasWeekday)
            return GetDateFormatW(locale, DATE_LONGDATE, st, nullptr, buffer, partCharacters);
        else
            picture = (french ? L"dddd " : L"dddd, ") + picture;
        return GetDateFormatW(locale, 0, st, picture.c_str(), buffer, partCharacters);
    }
    if (!obtained)
        picture = french ? L"d MMMM yyyy" : L"MMMM d',' yyyy";
    else if (!hasWeekday)
        return GetDateFormatW(locale, DATE_LONGDATE, st, nullptr, buffer, partCharacters);
    else
        picture = WithoutWeekday(picture, weekday);
    return GetDateFormatW(locale, 0, st, picture.c_str(), buffer, partCharacters);
}

LCID FormatLocale()
{
    std::uint32_t lcid = 0;
    if (ZGetUILanguageLcid(&lcid) && lcid == frenchCanada)
        return frenchCanada;
    return LOCALE_USER_DEFAULT;
}

} // namespace

bool ZFormatDateTime(const SYSTEMTIME* st, std::uint32_t flags, ZUnicodeString& out)
{
    out.Empty();
    if (!st)
        return false;
    const LCID locale = FormatLocale();
    wchar_t* buffer = out.GetBuffer(bufferCharacters);
    size_t length = 0;
    if (flags & ZDT_DATE) {
        const int count = (flags & ZDT_SHORTDATE)
            ? GetDateFormatW(locale, DATE_SHORTDATE, st, nullptr, buffer, partCharacters)
            : FormatLongDate(locale, st, flags, buffer);
        if (!Formatted(count)) {
            out.ReleaseBuffer(0);
            return false;
        }
        length = static_cast<size_t>(count - 1);
    }
    if (!(flags & ZDT_TIME)) {
        out.ReleaseBuffer(length);
        return true;
    }
    if (length > 0)
        buffer[length++] = L' ';
    const DWORD timeFlags = (flags & (ZDT_SHORTDATE | ZDT_NOSECONDS)) == (ZDT_SHORTDATE | ZDT_NOSECONDS)
        ? TIME_NOSECONDS
        : 0;
    const int count = GetTimeFormatW(locale, timeFlags, st, nullptr, buffer + length, partCharacters);
    if (!Formatted(count)) {
        out.ReleaseBuffer(0);
        return false;
    }
    out.ReleaseBuffer(length + static_cast<size_t>(count - 1));
    return true;
}

bool ZFileTimeToLocal(const FILETIME* utc, FILETIME* local, const TIME_ZONE_INFORMATION* zone)
{
    if (!zone)
        zone = ProcessTimeZone();
    if (!zone || !utc || !local)
        return false;
    SYSTEMTIME universal{};
    SYSTEMTIME converted{};
    return FileTimeToSystemTime(utc, &universal)
        && SystemTimeToTzSpecificLocalTime(zone, &universal, &converted)
        && SystemTimeToFileTime(&converted, local);
}

bool ZFileTimeToLocal(const FILETIME* utc, FILETIME* local)
{
    return ZFileTimeToLocal(utc, local, nullptr);
}

void ZFormatFileTime(const FILETIME* utc, std::uint32_t flags, ZUnicodeString& out, const TIME_ZONE_INFORMATION* zone)
{
    out.Empty();
    FILETIME local{};
    SYSTEMTIME st{};
    if (!ZFileTimeToLocal(utc, &local, zone) || !FileTimeToSystemTime(&local, &st))
        return;
    ZFormatDateTime(&st, flags, out);
}

void ZFormatFileTime(const FILETIME* utc, std::uint32_t flags, ZUnicodeString& out)
{
    ZFormatFileTime(utc, flags, out, nullptr);
}

void ZTmToSystemTime(const struct tm* tm, SYSTEMTIME* st)
{
    if (!tm || !st)
        return;
    st->wYear = static_cast<WORD>(1900 + tm->tm_year);
    st->wMonth = static_cast<WORD>(tm->tm_mon + 1);
    st->wDayOfWeek = static_cast<WORD>(tm->tm_wday);
    st->wDay = static_cast<WORD>(tm->tm_mday);
    st->wHour = static_cast<WORD>(tm->tm_hour);
    st->wMinute = static_cast<WORD>(tm->tm_min);
    st->wSecond = static_cast<WORD>(tm->tm_sec);
    st->wMilliseconds = 0;
}

bool ZGetPreferredUILanguage(ZUnicodeString& name)
{
    name.Empty();
    if (!InitOnceExecuteOnce(&languageCache.once, ReadLanguages, nullptr, nullptr))
        return false;
    name = ZUnicodeString(languageCache.names.data(), languageCache.names.size());
    return true;
}

bool ZGetUILanguageLcid(std::uint32_t* lcid)
{
    ZUnicodeString names;
    if (!lcid || !ZGetPreferredUILanguage(names))
        return false;
    *lcid = LocaleNameToLCID(names, 0);
    return *lcid != 0;
}
