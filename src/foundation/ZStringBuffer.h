#pragma once

#include <atomic>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <new>
#include <stdexcept>

#include "foundation/ZFreeBlock.h"
#include "zutils/ZConvertToLocale.h"
#include "zutils/ZSensitiveState.h"

// Stands in front of the characters of every string buffer, in the same
// allocation; the layout is fixed.
struct ZStringHeader {
    uint64_t capacity;  // bytes for characters, the terminator included
    uint64_t length;    // bytes of text, the terminator excluded
    void* text;         // the characters that follow this header
    uint32_t sensitive;
    std::atomic<uint32_t> references;
};
static_assert(sizeof(ZStringHeader) == 32, "the characters follow the header directly");
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// The C library's text functions for both widths.
namespace ZText {
inline size_t Length(const char* s) { return strlen(s); }
inline size_t Length(const wchar_t* s) { return wcslen(s); }
inline size_t Length(const char* s, size_t most) { return strnlen(s, most); }
inline size_t Length(const wchar_t* s, size_t most) { return wcsnlen(s, most); }
inline const char* Search(const char* s, const char* needle) { return strstr(s, needle); }
inline const wchar_t* Search(const wchar_t* s, const wchar_t* needle) { return wcsstr(s, needle); }
inline const char* Search(const char* s, char c) { return strchr(s, c); }
inline const wchar_t* Search(const wchar_t* s, wchar_t c) { return wcschr(s, c); }
inline const char* SearchLast(const char* s, char c) { return strrchr(s, c); }
inline const wchar_t* SearchLast(const wchar_t* s, wchar_t c) { return wcsrchr(s, c); }
inline size_t Span(const char* s, const char* set) { return strspn(s, set); }
inline size_t Span(const wchar_t* s, const wchar_t* set) { return wcsspn(s, set); }
inline int CompareNoCase(const char* a, const char* b, size_t n) { return _strnicmp(a, b, n); }
inline int CompareNoCase(const wchar_t* a, const wchar_t* b, size_t n) { return _wcsnicmp(a, b, n); }
inline bool IsSpace(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }
inline bool IsSpace(wchar_t c) { return iswspace(c) != 0; }
inline char Upper(char c) { return static_cast<char>(toupper(static_cast<unsigned char>(c))); }
inline wchar_t Upper(wchar_t c) { return static_cast<wchar_t>(towupper(c)); }
inline char Lower(char c) { return static_cast<char>(tolower(static_cast<unsigned char>(c))); }
inline wchar_t Lower(wchar_t c) { return static_cast<wchar_t>(towlower(c)); }
}

// The buffer operations both string classes are built from. A string is a
// C* to the first character; every function that may replace the buffer
// takes it by reference and releases the old one last.
template <typename C>
class ZStringBuffer {
public:
    static ZStringHeader* Header(const C* text) noexcept
    {
        return reinterpret_cast<ZStringHeader*>(
            reinterpret_cast<char*>(const_cast<C*>(text)) - sizeof(ZStringHeader));
    }

    static size_t Length(const C* text) noexcept { return Header(text)->length / sizeof(C); }

    // Characters that fit, the terminator not counted.
    static size_t Room(const C* text) noexcept
    {
        uint64_t capacity = Header(text)->capacity;
        return capacity == 0 ? 0 : capacity / sizeof(C) - 1;
    }

    static Str::SensitiveState State(const C* text) noexcept
    {
        return static_cast<Str::SensitiveState>(Header(text)->sensitive);
    }

    static bool IsSensitive(const C* text) noexcept { return Header(text)->sensitive == Str::Sensitive; }

    // Only the process-wide empty buffers have no room at all.
    static bool IsSharedEmpty(const C* text) noexcept { return Header(text)->capacity == 0; }

    // The empty buffer of the state. Never freed, and never counted: every
    // thread's empty strings point at it, so a count there would be one
    // cache line written by all of them.
    static C* Empty(Str::SensitiveState state) noexcept
    {
        static_assert(offsetof(EmptyBuffer, terminator) == sizeof(ZStringHeader));
        return emptyBuffers[state == Str::Sensitive ? 1 : 0].terminator;
    }

    static void AddRef(C* text) noexcept
    {
        ZStringHeader* header = Header(text);
        if (header->capacity != 0)
            header->references.fetch_add(1, std::memory_order_relaxed);
    }

    static void Release(C* text) noexcept
    {
        ZStringHeader* header = Header(text);
        if (header->capacity == 0 || header->references.fetch_sub(1, std::memory_order_acq_rel) != 1)
            return;
        size_t bytes = sizeof(ZStringHeader) + header->capacity;
        if (header->sensitive == Str::Sensitive)
            ZWipeBlock(header, bytes);
        ZFreeBlock(header, bytes);
    }

    // A new buffer with room for exactly count characters, holding none.
    static C* Allocate(size_t count, Str::SensitiveState state)
    {
        if (count >= (SIZE_MAX - sizeof(ZStringHeader)) / sizeof(C))
            throw std::bad_alloc();
        uint64_t capacity = (count + 1) * sizeof(C);
        void* block = malloc(sizeof(ZStringHeader) + capacity);
        if (!block)
            throw std::bad_alloc();
        ZStringHeader* header = new (block) ZStringHeader{capacity, 0, nullptr, state, 1};
        C* text = reinterpret_cast<C*>(header + 1);
        header->text = text;
        text[0] = 0;
        return text;
    }

    static C* Copy(const C* source, size_t count, Str::SensitiveState state)
    {
        if (count == 0)
            return Empty(state);
        C* text = Allocate(count, state);
        memcpy(text, source, count * sizeof(C));
        SetLength(text, count);
        return text;
    }

    static void SetLength(C* text, size_t count) noexcept
    {
        Header(text)->length = count * sizeof(C);
        text[count] = 0;
    }

    // Replaces text by fresh, whose reference the caller hands over.
    static void Take(C*& text, C* fresh) noexcept
    {
        C* old = text;
        text = fresh;
        Release(old);
    }

    // The empty buffers are shared by everyone, whatever their count says.
    static bool Owns(const C* text, size_t count) noexcept
    {
        const ZStringHeader* header = Header(text);
        return header->capacity != 0 && Room(text) >= count &&
               header->references.load(std::memory_order_acquire) < 2;
    }

    // Makes the buffer this string's own with room for count characters,
    // keeping min(count, length) of them.
    static void MakeOwn(C*& text, size_t count)
    {
        if (!Owns(text, count))
            Reallocate(text, count);
    }

    static void SetState(C*& text, Str::SensitiveState state)
    {
        if (State(text) == state)
            return;
        if (IsSharedEmpty(text)) {
            Take(text, Empty(state));
            return;
        }
        MakeOwn(text, Length(text));
        Header(text)->sensitive = state;
    }

    // Shares source, unless text was sensitive and source is not: then a
    // private sensitive copy, so that the variable keeps wiping.
    static void Assign(C*& text, C* source)
    {
        if (text == source)
            return;
        if (IsSensitive(text) && !IsSensitive(source)) {
            Take(text, Copy(source, Length(source), Str::Sensitive));
            return;
        }
        AddRef(source);
        Take(text, source);
    }

    // Takes over source's buffer (source is left empty, of its state).
    static void Move(C*& text, C*& source)
    {
        if (text == source)
            return;
        bool keepSensitive = IsSensitive(text);
        C* taken = source;
        source = Empty(State(taken));
        Take(text, taken);
        if (keepSensitive)
            SetState(text, Str::Sensitive);
    }

    // text[0, position) + source[0, count) + text[position + removed, length).
    // source may point into text's own buffer.
    static void Splice(C*& text, size_t position, size_t removed, const C* source, size_t count)
    {
        // Nothing changes: keep sharing.
        if (count == removed && (count == 0 || source == text + position))
            return;
        size_t length = Length(text);
        size_t tail = length - position - removed;
        if (count > SIZE_MAX / 2 - (length - removed))
            throw std::bad_alloc();
        size_t result = position + count + tail;
        if (!Inside(text, source) && Owns(text, result)) {
            memmove(text + position + count, text + position + removed, tail * sizeof(C));
            if (count)
                memcpy(text + position, source, count * sizeof(C));
            SetLength(text, result);
            return;
        }
        if (result == 0) {
            Take(text, Empty(State(text)));
            return;
        }
        C* fresh = Allocate(result, State(text));
        memcpy(fresh, text, position * sizeof(C));
        if (count)
            memcpy(fresh + position, source, count * sizeof(C));
        memcpy(fresh + position + count, text + position + removed, tail * sizeof(C));
        SetLength(fresh, result);
        Take(text, fresh);
    }

    // Keeps only text[start, start + count).
    static void Keep(C*& text, size_t start, size_t count)
    {
        if (start == 0 && count == Length(text))
            return;
        if (Owns(text, count)) {
            memmove(text, text + start, count * sizeof(C));
            SetLength(text, count);
            return;
        }
        Take(text, Copy(text + start, count, State(text)));
    }

    // Inserts text of the other width, converted through the thread's code
    // page. On failure the text is left as it was.
    template <typename Other>
    static bool InsertConverted(C*& text, size_t position, const Other* source, size_t count)
    {
        if (!source || count == 0)
            return true;
        size_t needed = ZConvertToLocale(source, count, static_cast<C*>(nullptr), 0);
        if (needed == 0)
            return false;
        size_t length = Length(text);
        MakeOwn(text, length + needed);
        size_t tail = length - position;
        memmove(text + position + needed, text + position, tail * sizeof(C));
        size_t converted = 0;
        try {
            converted = ZConvertToLocale(source, count, text + position, needed);
        } catch (const std::overflow_error&) {
            converted = 0;
        }
        if (converted != needed) {
            memmove(text + position, text + position + needed, tail * sizeof(C));
            text[length] = 0;
            return false;
        }
        SetLength(text, length + needed);
        return true;
    }

    static bool Equal(const C* text, const C* other, size_t otherLength) noexcept
    {
        return Length(text) == otherLength && memcmp(text, other, otherLength * sizeof(C)) == 0;
    }

    static int CompareNoCase(const C* text, const C* other, size_t otherLength) noexcept
    {
        size_t length = Length(text);
        size_t common = length < otherLength ? length : otherLength;
        if (int result = ZText::CompareNoCase(text, other, common))
            return result;
        if (length == otherLength)
            return 0;
        return length < otherLength ? -1 : 1;
    }

    static ptrdiff_t Index(const C* text, const C* found) noexcept
    {
        return found ? found - text : -1;
    }

    static ptrdiff_t Find(const C* text, const C* needle, size_t start)
    {
        if (start > Length(text))
            throw std::out_of_range("ZString");
        if (!needle)
            return -1;
        // An empty needle is found where the search starts, for both widths
        // (the C library's wide search does not agree with its narrow one).
        if (!*needle)
            return static_cast<ptrdiff_t>(start);
        return Index(text, ZText::Search(text + start, needle));
    }

    static ptrdiff_t Find(const C* text, C character, size_t start)
    {
        if (start > Length(text))
            throw std::out_of_range("ZString");
        return Index(text, ZText::Search(text + start, character));
    }

    template <typename Map>
    static void Transform(C*& text, Map map)
    {
        size_t length = Length(text);
        if (length == 0)
            return;
        MakeOwn(text, length);
        for (size_t i = 0; i < length; ++i)
            text[i] = map(text[i]);
    }

    static void TrimLeft(C*& text)
    {
        size_t end = ZText::Length(text, Length(text));
        size_t start = 0;
        while (start < end && ZText::IsSpace(text[start]))
            ++start;
        Keep(text, start, end - start);
    }

    static void TrimRight(C*& text)
    {
        size_t end = ZText::Length(text, Length(text));
        while (end > 0 && ZText::IsSpace(text[end - 1]))
            --end;
        Keep(text, 0, end);
    }

    static size_t Remove(C*& text, C character)
    {
        size_t length = Length(text);
        size_t found = 0;
        for (size_t i = 0; i < length; ++i)
            found += text[i] == character;
        if (found == 0)
            return 0;
        MakeOwn(text, length);
        size_t kept = 0;
        for (size_t i = 0; i < length; ++i)
            if (text[i] != character)
                text[kept++] = text[i];
        SetLength(text, kept);
        return found;
    }

    // The new text is built at its final size in a buffer of the string's
    // own state, so no unwiped partial copy of a secret is left behind.
    static size_t Replace(C*& text, const C* needle, const C* replacement)
    {
        if (!needle || !*needle)
            return 0;
        size_t length = Length(text);
        size_t needleLength = ZText::Length(needle);
        size_t found = 0;
        for (size_t position = 0; position < length;) {
            const C* match = ZText::Search(text + position, needle);
            if (!match)
                break;
            ++found;
            position = static_cast<size_t>(match - text) + needleLength;
        }
        if (found == 0)
            return 0;
        size_t replacementLength = replacement ? ZText::Length(replacement) : 0;
        size_t result = length - found * needleLength + found * replacementLength;
        C* fresh = result == 0 ? Empty(State(text)) : Allocate(result, State(text));
        C* out = fresh;
        size_t position = 0;
        for (size_t i = 0; i < found; ++i) {
            size_t match = static_cast<size_t>(ZText::Search(text + position, needle) - text);
            memcpy(out, text + position, (match - position) * sizeof(C));
            out += match - position;
            memcpy(out, replacement, replacementLength * sizeof(C));
            out += replacementLength;
            position = match + needleLength;
        }
        memcpy(out, text + position, (length - position) * sizeof(C));
        if (result != 0)
            SetLength(fresh, result);
        Take(text, fresh);
        return found;
    }

    // The text up to its first zero, within the buffer's room.
    static size_t Measure(const C* text) noexcept
    {
        return IsSharedEmpty(text) ? 0 : ZText::Length(text, Room(text));
    }

    static void ReleaseBuffer(C*& text, size_t count)
    {
        if (count == 0 && !Owns(text, 0)) {
            Take(text, Empty(State(text)));
            return;
        }
        if (!Owns(text, count)) {
            size_t kept = count < Length(text) ? count : Length(text);
            MakeOwn(text, count);
            // Never expose what the heap left in the new room.
            memset(text + kept, 0, (count - kept) * sizeof(C));
        }
        SetLength(text, count);
    }

    static void Reserve(C*& text, size_t count)
    {
        if (count == 0) {
            Take(text, Empty(State(text)));
            return;
        }
        Reallocate(text, count);
    }

private:
    // A new buffer of the same state with room for exactly count characters,
    // holding the first min(count, length) of them.
    static void Reallocate(C*& text, size_t count)
    {
        size_t keep = count < Length(text) ? count : Length(text);
        C* fresh = Allocate(count, State(text));
        memcpy(fresh, text, keep * sizeof(C));
        SetLength(fresh, keep);
        Take(text, fresh);
    }

    struct EmptyBuffer {
        explicit constexpr EmptyBuffer(Str::SensitiveState state)
            : header{0, 0, terminator, state, 1}
        {
        }
        ZStringHeader header;
        C terminator[1] = {0};
    };

    // Constant-initialised, so they exist before any string is made.
    static constinit inline EmptyBuffer emptyBuffers[2] = {EmptyBuffer(Str::NotSensitive),
                                                            EmptyBuffer(Str::Sensitive)};

    static bool Inside(const C* text, const C* pointer) noexcept
    {
        auto address = reinterpret_cast<uintptr_t>(pointer);
        auto start = reinterpret_cast<uintptr_t>(Header(text));
        return address >= start && address < start + sizeof(ZStringHeader) + Header(text)->capacity;
    }
};
