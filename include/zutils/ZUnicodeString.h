#pragma once

#include <cstdarg>
#include <cstddef>

// For UNICODE_STRING: far lighter than <winternl.h> and compatible with
// <windows.h> included before or after it. It must not bring the min and
// max macros along.
#ifndef NOMINMAX
#define NOMINMAX
#define ZUTILS_NTDEF_NOMINMAX
#endif
#include <ntdef.h>
#ifdef ZUTILS_NTDEF_NOMINMAX
#undef NOMINMAX
#undef ZUTILS_NTDEF_NOMINMAX
#endif

#include "zutils/ZExport.h"
#include "zutils/ZSensitiveState.h"

class ZString;

// A copy-on-write string of UTF-16 code units, one pointer wide, always
// zero-terminated. A buffer marked Str::Sensitive is overwritten with zeros
// before it is freed, and a string that once held a sensitive buffer keeps
// every later buffer sensitive (see operator= and Append).
//
// Counts and positions are in code units. 8-bit input is converted from the
// thread's ANSI code page; when that conversion fails the string is left as
// it was and the operation returns false.
class ZUTILS_API ZUnicodeString {
public:
    // ReleaseBuffer's "measure up to the first zero" count.
    static constexpr size_t npos = static_cast<size_t>(-1);

    ZUnicodeString() noexcept;
    ZUnicodeString(const ZUnicodeString& other) noexcept;
    ZUnicodeString(ZUnicodeString&& other) noexcept;
    ZUnicodeString(const wchar_t* text);
    ZUnicodeString(const char* text);
    ZUnicodeString(const wchar_t* text, Str::SensitiveState state);
    ZUnicodeString(const char* text, Str::SensitiveState state);
    ZUnicodeString(const wchar_t* text, size_t count, Str::SensitiveState state = Str::NotSensitive);
    ZUnicodeString(const char* text, size_t count, Str::SensitiveState state = Str::NotSensitive);
    explicit ZUnicodeString(wchar_t ch, Str::SensitiveState state = Str::NotSensitive);
    // Length / 2 code units from Buffer.
    explicit ZUnicodeString(const UNICODE_STRING& source, Str::SensitiveState state = Str::NotSensitive);
    // Converted; the sensitivity is kept.
    ZUnicodeString(const ZString& other);
    ~ZUnicodeString();

    // Shares other's buffer; a string whose buffer was sensitive takes a
    // private sensitive copy of an ordinary one.
    ZUnicodeString& operator=(const ZUnicodeString& other);
    ZUnicodeString& operator=(ZUnicodeString&& other);
    ZUnicodeString& operator=(const ZString& other);
    // Replaces the text, keeping this string's sensitivity.
    ZUnicodeString& operator=(const wchar_t* text);
    ZUnicodeString& operator=(const char* text);

    // != is derived from these. A null text compares as empty.
    bool operator==(const ZUnicodeString& other) const noexcept;
    bool operator==(const wchar_t* text) const noexcept;
    // <0, 0 or >0 ignoring case; on an equal common part the shorter is less.
    int CompareNoCase(const ZUnicodeString& other) const noexcept;
    int CompareNoCase(const wchar_t* text) const noexcept;

    // Each returns false only when 8-bit text could not be converted (the
    // string is then unchanged). A null text appends nothing.
    //
    // Growth allocates exactly the new length, with no margin, so appending
    // in a loop copies the text every time: Reserve the final length first.
    bool Append(const ZUnicodeString& other);
    bool Append(wchar_t ch);
    bool Append(const wchar_t* text, size_t count);
    bool Append(const char* text, size_t count);
    bool Append(const wchar_t* text);
    bool Append(const char* text);
    ZUnicodeString& operator+=(const ZUnicodeString& other);
    ZUnicodeString& operator+=(const wchar_t* text);
    ZUnicodeString& operator+=(const char* text);
    ZUnicodeString& operator+=(wchar_t ch);

    // position > GetLength() throws std::out_of_range("ZString"); a null text
    // inserts nothing.
    bool Insert(size_t position, const wchar_t* text, size_t count);
    bool Insert(size_t position, const char* text, size_t count);
    // position + count > GetLength() throws std::out_of_range("ZString").
    void Delete(size_t position, size_t count);

    // Index of the first occurrence at or after start, or -1;
    // start > GetLength() throws std::out_of_range("ZString").
    ptrdiff_t Find(const wchar_t* needle, size_t start = 0) const;
    ptrdiff_t Find(wchar_t ch, size_t start = 0) const;
    ptrdiff_t ReverseFind(wchar_t ch) const noexcept;

    // A sub-string covering the whole string shares its buffer; any other is
    // a new ordinary buffer.
    ZUnicodeString Left(size_t count) const;
    ZUnicodeString Mid(size_t start, size_t count) const;
    ZUnicodeString Mid(size_t start) const;
    ZUnicodeString Right(size_t count) const;

    ZUnicodeString& MakeUpper();
    ZUnicodeString& MakeLower();
    ZUnicodeString& TrimLeft();
    ZUnicodeString& TrimRight();
    // Each returns how many occurrences were removed / replaced; an empty
    // needle replaces nothing, a null replacement removes the needle.
    size_t Remove(wchar_t ch);
    size_t Replace(const wchar_t* needle, const wchar_t* replacement);
    // The longest prefix made only of code units in set.
    ZUnicodeString SpanIncluding(const wchar_t* set) const;

    // Takes the empty buffer of the same sensitivity.
    void Empty() noexcept;
    // Room for count code units (plus the terminator) in a buffer of this
    // string's own; returns the writable text.
    wchar_t* GetBuffer(size_t count);
    // Sets the length to count (npos: up to the first zero) and terminates.
    void ReleaseBuffer(size_t count = npos);
    // A new buffer of exactly count code units holding the first
    // min(count, GetLength()) of them.
    void Reserve(size_t count);
    // Changes only this string's buffer (a shared one is copied first).
    void SetSensitive(Str::SensitiveState state);
    Str::SensitiveState GetSensitive() const noexcept;

    // index must be below GetLength() (not checked). The writable form makes
    // the buffer this string's own.
    wchar_t& operator[](int index);
    wchar_t operator[](int index) const noexcept;
    operator const wchar_t*() const noexcept;
    size_t GetLength() const noexcept;
    bool IsEmpty() const noexcept;

    // A view of the text for native calls; both lengths are capped at 65534
    // bytes, so a longer text is cut (never in half a code unit).
    UNICODE_STRING AsUnicodeString() const noexcept;

    // Text with numbered inserts (L"%1!d!") in the platform message syntax.
    // Inserts the platform rejects are left as written; on any other
    // failure the string is unchanged and the result false.
    bool FormatV(const wchar_t* format, va_list args);
    bool Format(const wchar_t* format, ...);

private:
    wchar_t* text;
};

ZUTILS_API ZUnicodeString operator+(const ZUnicodeString& left, const ZUnicodeString& right);
ZUTILS_API ZUnicodeString operator+(const ZUnicodeString& left, const wchar_t* right);
ZUTILS_API ZUnicodeString operator+(const wchar_t* left, const ZUnicodeString& right);
