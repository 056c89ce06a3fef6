#pragma once

#include <windows.h>

#include <cstdarg>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "foundation/ZFormatMessageInto.h"
#include "foundation/ZFreeBlock.h"
#include "foundation/ZStringBuffer.h"
#include "zutils/ZExceptions.h"
#include "zutils/ZFormatMessage.h"

// The member functions of ZString and ZUnicodeString, written once for both
// widths: S is the class, C its character. Each works on the class's one
// pointer, taken by reference where the buffer may be replaced. Text of the
// other width is converted through the thread's code page.
template <typename S, typename C>
struct ZStringOps {
    using Core = ZStringBuffer<C>;
    using Other = std::conditional_t<std::is_same_v<C, char>, wchar_t, char>;

    template <typename T>
    static size_t LengthOf(const T* source) noexcept
    {
        return source ? ZText::Length(source) : 0;
    }

    static C* Make(const C* source, size_t count, Str::SensitiveState state)
    {
        return Core::Copy(source, source ? count : 0, state);
    }

    static C* Make(const Other* source, size_t count, Str::SensitiveState state)
    {
        C* text = Core::Empty(state);
        Core::InsertConverted(text, 0, source, count);
        return text;
    }

    template <typename T>
    static C* Make(const T* source, Str::SensitiveState state)
    {
        return Make(source, LengthOf(source), state);
    }

    // Replaces the text, keeping a buffer of the string's own state.
    static void SetText(C*& text, const C* source)
    {
        Core::Splice(text, 0, Core::Length(text), source, LengthOf(source));
    }

    static void SetText(C*& text, const Other* source)
    {
        Core::Splice(text, 0, Core::Length(text), nullptr, 0);
        Core::InsertConverted(text, 0, source, LengthOf(source));
    }

    // A null other compares as empty.
    static bool Equal(const C* text, const C* other) noexcept
    {
        return other ? Core::Equal(text, other, ZText::Length(other)) : Core::Length(text) == 0;
    }

    static int CompareNoCase(const C* text, const C* other) noexcept
    {
        if (!other)
            return Core::Length(text) == 0 ? 0 : 1;
        return Core::CompareNoCase(text, other, ZText::Length(other));
    }

    // Appending a sensitive string makes this one sensitive too.
    static bool AppendString(C*& text, const C* other)
    {
        Core::Splice(text, Core::Length(text), 0, other, Core::Length(other));
        if (Core::IsSensitive(other))
            Core::SetState(text, Str::Sensitive);
        return true;
    }

    static bool Append(C*& text, const C* source, size_t count)
    {
        return Insert(text, Core::Length(text), source, count);
    }

    static bool Append(C*& text, const Other* source, size_t count)
    {
        return Core::InsertConverted(text, Core::Length(text), source, count);
    }

    template <typename T>
    static bool Append(C*& text, const T* source)
    {
        return source ? Append(text, source, ZText::Length(source)) : true;
    }

    static bool Insert(C*& text, size_t position, const C* source, size_t count)
    {
        CheckPosition(text, position);
        if (source && count)
            Core::Splice(text, position, 0, source, count);
        return true;
    }

    static bool Insert(C*& text, size_t position, const Other* source, size_t count)
    {
        CheckPosition(text, position);
        return Core::InsertConverted(text, position, source, count);
    }

    static void Delete(C*& text, size_t position, size_t count)
    {
        size_t length = Core::Length(text);
        if (position > length || count > length - position)
            throw std::out_of_range("ZString");
        if (count)
            Core::Splice(text, position, count, nullptr, 0);
    }

    static S Mid(const S& self, size_t start, size_t count)
    {
        size_t length = self.GetLength();
        if (start == 0 && count >= length)
            return self;
        if (start >= length)
            return S();
        size_t taken = count < length - start ? count : length - start;
        return S(static_cast<const C*>(self) + start, taken, Str::NotSensitive);
    }

    static S Right(const S& self, size_t count)
    {
        size_t length = self.GetLength();
        return count >= length ? self : Mid(self, length - count, count);
    }

    static S SpanIncluding(const S& self, const C* set)
    {
        if (!set || !*set)
            return S();
        return Mid(self, 0, ZText::Span(static_cast<const C*>(self), set));
    }

    static void MakeUpper(C*& text)
    {
        Core::Transform(text, [](C c) { return ZText::Upper(c); });
    }

    static void MakeLower(C*& text)
    {
        Core::Transform(text, [](C c) { return ZText::Lower(c); });
    }

    static void Empty(C*& text) noexcept { Core::Take(text, Core::Empty(Core::State(text))); }

    static C* GetBuffer(C*& text, size_t count)
    {
        Core::MakeOwn(text, count);
        return text;
    }

    static void ReleaseBuffer(C*& text, size_t count)
    {
        Core::ReleaseBuffer(text, count == S::npos ? Core::Measure(text) : count);
    }

    static C& At(C*& text, int index)
    {
        Core::MakeOwn(text, Core::Length(text));
        return text[index];
    }

    // Inserts the platform rejects are left as written; on any other failure
    // the text stays as it was.
    static bool FormatV(C*& text, const C* format, va_list args)
    {
        if (!format)
            return false;
        if (!*format) {
            Core::Splice(text, 0, Core::Length(text), nullptr, 0);
            return true;
        }
        // Most texts fit here; a longer one comes in a buffer of the platform's.
        C local[kLocalRoom];
        std::unique_ptr<C[]> produced;
        size_t count = 0;
        try {
            try {
                count = FormatOnce(local, produced, 0, format, args);
            } catch (const InvalidParameter&) {
                count = FormatOnce(local, produced, FORMAT_MESSAGE_IGNORE_INSERTS, format, args);
            }
        } catch (const std::exception&) {
            return false;
        }
        // The inserts may be secrets: neither copy outlives the string's own.
        C* result = produced ? produced.get() : local;
        ZWipeOnExit wipe{result, count * sizeof(C)};
        Core::Splice(text, 0, Core::Length(text), result, count);
        return true;
    }

    template <typename L, typename R>
    static S Concat(const L& left, const R& right)
    {
        S result(left);
        result.Append(right);
        return result;
    }

private:
    static void CheckPosition(const C* text, size_t position)
    {
        if (position > Core::Length(text))
            throw std::out_of_range("ZString");
    }

    static constexpr size_t kLocalRoom = 512;

    struct ZWipeOnExit {
        void* block;
        size_t bytes;
        ~ZWipeOnExit() { ZWipeBlock(block, bytes); }
    };

    // One formatting attempt: into local when the text fits, else into
    // produced. Each call gets its own copy of the list, so the caller's
    // stays usable for the retry.
    static size_t FormatOnce(C (&local)[kLocalRoom], std::unique_ptr<C[]>& produced, uint32_t flags,
                             const C* format, va_list args)
    {
        va_list copy;
        va_copy(copy, args);
        size_t count = FormatMessageInto(local, kLocalRoom, flags, format, &copy);
        va_end(copy);
        if (count != 0)
            return count;
        // Too long, or a failure that the platform's own buffer form reports
        // and classifies.
        ZWipeBlock(local, sizeof local);
        va_copy(copy, args);
        try {
            count = FormatMessageText(produced, flags, format, &copy);
            va_end(copy);
            return count;
        } catch (...) {
            va_end(copy);
            throw;
        }
    }
};
