#pragma once

#include <cstdarg>
#include <cstddef>

#include "zutils/ZExport.h"
#include "zutils/ZSensitiveState.h"

class ZUnicodeString;

// A copy-on-write string of 8-bit characters: text in the thread's ANSI code
// page, or UTF-8 bytes where the caller says so. One pointer wide; the text
// is always zero-terminated. A buffer marked Str::Sensitive is overwritten
// with zeros before it is freed, and a string that once held a sensitive
// buffer keeps every later buffer sensitive (see operator= and Append).
//
// Counts and positions are in bytes. UTF-16 input is converted through the
// thread's ANSI code page; when that conversion fails the string is left as
// it was and the operation returns false.
class ZUTILS_API ZString {
public:
    // ReleaseBuffer's "measure up to the first zero" count.
    static constexpr size_t npos = static_cast<size_t>(-1);

    ZString() noexcept;
    ZString(const ZString& other) noexcept;
    ZString(ZString&& other) noexcept;
    ZString(const char* text);
    ZString(const wchar_t* text);
    ZString(const char* text, Str::SensitiveState state);
    ZString(const wchar_t* text, Str::SensitiveState state);
    ZString(const char* text, size_t count, Str::SensitiveState state = Str::NotSensitive);
    ZString(const wchar_t* text, size_t count, Str::SensitiveState state = Str::NotSensitive);
    explicit ZString(char ch, Str::SensitiveState state = Str::NotSensitive);
    // Converted; the sensitivity is kept.
    ZString(const ZUnicodeString& other);
    ~ZString();

    // Shares other's buffer; a string whose buffer was sensitive takes a
    // private sensitive copy of an ordinary one.
    ZString& operator=(const ZString& other);
    ZString& operator=(ZString&& other);
    ZString& operator=(const ZUnicodeString& other);
    // Replaces the text, keeping this string's sensitivity.
    ZString& operator=(const char* text);
    ZString& operator=(const wchar_t* text);

    // != is derived from these. A null text compares as empty.
    bool operator==(const ZString& other) const noexcept;
    bool operator==(const char* text) const noexcept;
    // <0, 0 or >0 ignoring case; on an equal common part the shorter is less.
    int CompareNoCase(const ZString& other) const noexcept;
    int CompareNoCase(const char* text) const noexcept;

    // Each returns false only when UTF-16 text could not be converted (the
    // string is then unchanged). A null text appends nothing.
    //
    // Growth allocates exactly the new length, with no margin, so appending
    // in a loop copies the text every time: Reserve the final length first.
    bool Append(const ZString& other);
    bool Append(char ch);
    bool Append(const char* text, size_t count);
    bool Append(const wchar_t* text, size_t count);
    bool Append(const char* text);
    bool Append(const wchar_t* text);
    ZString& operator+=(const ZString& other);
    ZString& operator+=(const char* text);
    ZString& operator+=(const wchar_t* text);
    ZString& operator+=(char ch);

    // position > GetLength() throws std::out_of_range("ZString"); a null text
    // inserts nothing.
    bool Insert(size_t position, const char* text, size_t count);
    bool Insert(size_t position, const wchar_t* text, size_t count);
    // position + count > GetLength() throws std::out_of_range("ZString").
    void Delete(size_t position, size_t count);

    // Index of the first occurrence at or after start, or -1;
    // start > GetLength() throws std::out_of_range("ZString").
    ptrdiff_t Find(const char* needle, size_t start = 0) const;
    ptrdiff_t Find(char ch, size_t start = 0) const;
    ptrdiff_t ReverseFind(char ch) const noexcept;

    // A sub-string covering the whole string shares its buffer; any other is
    // a new ordinary buffer.
    ZString Left(size_t count) const;
    ZString Mid(size_t start, size_t count) const;
    ZString Mid(size_t start) const;
    ZString Right(size_t count) const;

    ZString& MakeUpper();
    ZString& MakeLower();
    ZString& TrimLeft();
    ZString& TrimRight();
    // Each returns how many occurrences were removed / replaced; an empty
    // needle replaces nothing, a null replacement removes the needle.
    size_t Remove(char ch);
    size_t Replace(const char* needle, const char* replacement);
    // The longest prefix made only of characters in set.
    ZString SpanIncluding(const char* set) const;

    // Takes the empty buffer of the same sensitivity.
    void Empty() noexcept;
    // Room for count characters (plus the terminator) in a buffer of this
    // string's own; returns the writable text.
    char* GetBuffer(size_t count);
    // Sets the length to count (npos: up to the first zero) and terminates.
    void ReleaseBuffer(size_t count = npos);
    // A new buffer of exactly count characters holding the first
    // min(count, GetLength()) of them.
    void Reserve(size_t count);
    // Changes only this string's buffer (a shared one is copied first).
    void SetSensitive(Str::SensitiveState state);
    Str::SensitiveState GetSensitive() const noexcept;

    // index must be below GetLength() (not checked). The writable form makes
    // the buffer this string's own.
    char& operator[](int index);
    char operator[](int index) const noexcept;
    operator const char*() const noexcept;
    size_t GetLength() const noexcept;
    bool IsEmpty() const noexcept;

    // Text with numbered inserts ("%1!d!") in the platform message syntax.
    // Inserts the platform rejects are left as written; on any other
    // failure the string is unchanged and the result false.
    bool FormatV(const char* format, va_list args);
    bool Format(const char* format, ...);

private:
    char* text;
};

ZUTILS_API ZString operator+(const ZString& left, const ZString& right);
ZUTILS_API ZString operator+(const ZString& left, const char* right);
ZUTILS_API ZString operator+(const char* left, const ZString& right);
