#include <windows.h>

#include <algorithm>
#include <cstdarg>
#include <functional>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "StringWidth.h"
#include "zutils/ZExceptions.h"
#include "zutils/ZFormatMessage.h"
#include "zutils/ZString.h"
#include "zutils/ZUnicodeString.h"

namespace {

template <typename S>
class Format : public ::testing::Test {
protected:
    using Char = typename StringWidth<S>::Char;
    static std::basic_string<Char> T(const char* ascii) { return Widen<Char>(ascii, strlen(ascii)); }
};

TYPED_TEST_SUITE(Format, StringClasses);

TYPED_TEST(Format, NumberedInserts)
{
    using S = TypeParam;
    struct Case {
        const char* format;
        const char* expected;
    };
    // Every case gets the inserts 42 and 255.
    const Case cases[] = {
        {"%1!d!", "42"},
        {"%2!x!-%1!d!", "ff-42"},
        {"[%1!5d!]", "[   42]"},
        {"%2!02X! %1!02X!", "FF 2A"},
        {"%1!u!%%", "42%"},
        {"no inserts", "no inserts"},
        {"line%n", "line\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        S s = Make<S>("previous text");
        EXPECT_TRUE(s.Format(this->T(c.format).c_str(), 42, 255));
        EXPECT_EQ(Contents(s), this->T(c.expected));
    }
}

TYPED_TEST(Format, InsertsThePlatformRejectsAreLeftAsWritten)
{
    using S = TypeParam;
    for (const char* format : {"a %1!d b", "value %1!"}) {
        SCOPED_TRACE(format);
        S s = Make<S>("previous");
        EXPECT_TRUE(s.Format(this->T(format).c_str(), 42));
        EXPECT_EQ(Contents(s), this->T(format));
    }
}

TYPED_TEST(Format, OtherFailuresLeaveTheStringUnchanged)
{
    using S = TypeParam;
    using Char = typename TestFixture::Char;
    S s = Make<S>("previous", Str::Sensitive);
    EXPECT_FALSE(s.Format(this->T("%0").c_str()));
    EXPECT_EQ(Contents(s), this->T("previous"));
    EXPECT_FALSE(s.Format(static_cast<const Char*>(nullptr)));
    EXPECT_EQ(Contents(s), this->T("previous"));

    EXPECT_TRUE(s.Format(this->T("").c_str()));
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_EQ(s.GetSensitive(), Str::Sensitive);
}

// Texts up to a few hundred characters are formatted without the platform's
// allocation; longer ones, from just past that limit on, come out whole too.
TYPED_TEST(Format, TextsOfAnyLengthComeOutWhole)
{
    using S = TypeParam;
    using Char = typename TestFixture::Char;
    for (size_t length : {1u, 508u, 509u, 510u, 511u, 1000u, 5000u}) {
        SCOPED_TRACE(length);
        std::string insert;
        for (size_t i = 0; i < length; ++i)
            insert.push_back(static_cast<char>('a' + i % 26));
        const std::basic_string<Char> wide = Widen<Char>(insert);
        S s = Make<S>("previous", Str::Sensitive);
        EXPECT_TRUE(s.Format(this->T("<%1>").c_str(), wide.c_str()));
        EXPECT_EQ(Contents(s), Widen<Char>("<" + insert + ">"));
        EXPECT_EQ(s.GetSensitive(), Str::Sensitive);

        const std::string rejected = insert + " %1!d b";
        EXPECT_TRUE(s.Format(Widen<Char>(rejected).c_str(), 42));
        EXPECT_EQ(Contents(s), Widen<Char>(rejected));
    }
}

TEST(Format, TextInsertsOfEachWidth)
{
    ZUnicodeString wide;
    EXPECT_TRUE(wide.Format(L"%1 and %2!s! (%3!d!)", L"one", L"two", 3));
    EXPECT_EQ(Contents(wide), L"one and two (3)");
    ZString narrow;
    EXPECT_TRUE(narrow.Format("%2, %1", "first", "second"));
    EXPECT_EQ(Contents(narrow), "second, first");
}

size_t FormatWide(std::unique_ptr<wchar_t[]>& text, uint32_t flags, void* module, uint32_t id, ...)
{
    va_list args;
    va_start(args, id);
    try {
        size_t count = FormatMessageText(text, flags, module, id, &args);
        va_end(args);
        return count;
    } catch (...) {
        va_end(args);
        throw;
    }
}

template <typename C>
size_t FormatString(std::unique_ptr<C[]>& text, const C* format, ...)
{
    va_list args;
    va_start(args, format);
    try {
        size_t count = FormatMessageText(text, 0, format, &args);
        va_end(args);
        return count;
    } catch (...) {
        va_end(args);
        throw;
    }
}

void* LibraryModule()
{
    return GetModuleHandleW(L"zutils.dll");
}

constexpr uint32_t certificateLoaded = 0x61040050;  // "The certificate %1 was loaded."

TEST(FormatMessageText, EveryFormHandsOverTheTextAndItsLength)
{
    std::unique_ptr<char[]> narrow;
    EXPECT_EQ(FormatString(narrow, "x=%1!d! y=%2", 7, "s"), 7u);
    EXPECT_STREQ(narrow.get(), "x=7 y=s");

    std::unique_ptr<wchar_t[]> wide;
    EXPECT_EQ(FormatString(wide, L"%2-%1", L"a", L"b"), 3u);
    EXPECT_STREQ(wide.get(), L"b-a");

    ASSERT_NE(LibraryModule(), nullptr);
    std::unique_ptr<wchar_t[]> fromList;
    size_t count = FormatWide(fromList, 0, LibraryModule(), certificateLoaded, L"key.pfx");
    EXPECT_EQ(count, wcslen(fromList.get()));
    EXPECT_EQ(std::wstring(fromList.get()).rfind(L"The certificate key.pfx was loaded.", 0), 0u);

    const uintptr_t inserts[] = {reinterpret_cast<uintptr_t>(L"other.p12")};
    std::unique_ptr<wchar_t[]> fromArray;
    count = FormatMessageText(fromArray, 0, LibraryModule(), certificateLoaded, inserts);
    EXPECT_EQ(count, wcslen(fromArray.get()));
    EXPECT_EQ(std::wstring(fromArray.get()).rfind(L"The certificate other.p12 was loaded.", 0), 0u);

    std::unique_ptr<wchar_t[]> system;
    count = FormatMessageText(system, FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                              ERROR_FILE_NOT_FOUND, static_cast<va_list*>(nullptr));
    EXPECT_GT(count, 0u);
    EXPECT_EQ(count, wcslen(system.get()));
}

TEST(FormatMessageText, FailuresAreClassified)
{
    enum Kind { NotFound, BadInserts, Other };
    // The platform's code stays the thread's last error for the catcher.
    struct Case {
        const char* name;
        std::function<void()> format;
        Kind expected;
        std::vector<DWORD> errors;  // empty: any code but 0
    };
    // This program's runtime may overwrite the last error at its own first
    // catch on a thread; that is not the library's to keep.
    try {
        throw 0;
    } catch (int) {
    }
    std::unique_ptr<wchar_t[]> text;
    const Case cases[] = {
        {"unknown message of the library",
         [&] { FormatMessageText(text, 0, LibraryModule(), 0x6104DEAD, static_cast<va_list*>(nullptr)); },
         NotFound, {ERROR_MR_MID_NOT_FOUND}},
        {"unknown system message",
         [&] { FormatMessageText(text, FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x2000DEAD, static_cast<va_list*>(nullptr)); },
         NotFound, {ERROR_MR_MID_NOT_FOUND}},
        {"module without that table entry",
         [&] {
             FormatMessageText(text, FORMAT_MESSAGE_IGNORE_INSERTS, GetModuleHandleW(L"ntdll.dll"), 0xDEAD,
                               static_cast<va_list*>(nullptr));
         },
         NotFound, {ERROR_MR_MID_NOT_FOUND, ERROR_RESOURCE_TYPE_NOT_FOUND}},
        {"inserts without arguments",
         [&] { FormatMessageText(text, 0, L"x=%1", nullptr); }, BadInserts, {ERROR_INVALID_PARAMETER}},
        {"malformed insert", [&] { FormatString(text, L"x=%1!d", 5); }, BadInserts, {ERROR_INVALID_PARAMETER}},
        {"no text at all", [&] { FormatMessageText(text, 0, L"", nullptr); }, Other, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DWORD error = 0;
        try {
            SetLastError(0);
            c.format();
            ADD_FAILURE() << "no exception";
        } catch (const MessageNotFound&) {
            error = GetLastError();
            EXPECT_EQ(c.expected, NotFound);
        } catch (const InvalidParameter&) {
            error = GetLastError();
            EXPECT_EQ(c.expected, BadInserts);
        } catch (const std::exception& e) {
            error = GetLastError();
            EXPECT_EQ(c.expected, Other);
            EXPECT_STREQ(e.what(), "FormatMessage");
        }
        if (c.errors.empty())
            EXPECT_NE(error, 0u);
        else
            EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), error), c.errors.end()) << error;
    }
}

}
