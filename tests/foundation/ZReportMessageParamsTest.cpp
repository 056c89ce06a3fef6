/*
 * Checks how a report record turns a status code, a module and its inserts into text, and how that
 * text fares when the record is copied, assigned, reset or given a new code. System texts are
 * fetched from FormatMessageW at run time for comparison, while texts from the library's and the
 * program's message tables are spelled out. A record produces its text at the first request and
 * keeps it, so the order of calls matters in these tests: inserts go in first and later getters
 * see the kept text. The last tests call through the raw interface table and make the library's
 * FormatMessageW fail through an import patch steered by one shared variable.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ZImportPatch.h"
#include "ZTestMessageTable.h"
#include "zutils/ZReportMessageParams.h"
#include "zutils/ZStatusCodes.h"

namespace {

// Fetches a text straight from the platform, for use as an expected value. A null module selects
// the system's table, otherwise the module's own table is searched. Placeholders such as %1 stay
// in the text because inserts are ignored, and a code without a text gives an empty string.
std::wstring PlatformText(DWORD flags, HMODULE module, DWORD code)
{
    wchar_t* buffer = nullptr;
    const DWORD source = module != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function stores a pointer to memory it allocates, so
    // it is handed the address of the pointer, cast to the type of the buffer itself.
    const DWORD count = FormatMessageW(flags | source | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                       module, code, 0x0400, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    // On failure count is 0 and buffer is still null. A std::wstring must not be built from a null
    // pointer, so the empty literal takes its place.
    std::wstring text(buffer != nullptr ? buffer : L"", count);
    // The platform allocated the buffer with LocalAlloc, so LocalFree must release it. It accepts
    // null, which covers the failed call.
    LocalFree(buffer);
    return text;
}

std::wstring SystemText(DWORD code)
{
    return PlatformText(0, nullptr, code);
}

// Builds the fallback text a record gives when no source knows the code. The code is padded to
// eight lower-case digits: 5 becomes 0x00000005 and 0xFFFF becomes 0x0000ffff. The end varies with
// the form asked for: a line break for lines, a space for the single-line form and a bare full
// stop for LoadMessageString.
std::wstring NotFound(unsigned code, const wchar_t* end = L".\r\n")
{
    wchar_t digits[16];
    swprintf(digits, 16, L"%08x", code);
    return std::wstring(L"Could not retrieve the error text for error code 0x") + digits + end;
}

// Cuts the suffix off once at most; a text that does not end in it comes back unchanged. The
// lengths are compared first because the unsigned subtraction would wrap around for a text shorter
// than the suffix.
std::wstring WithoutSuffix(std::wstring text, const std::wstring& suffix)
{
    if (text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0)
        text.resize(text.size() - suffix.size());
    return text;
}

// Has the signature of the module field in TextCase, so the module is looked up when a case runs
// and not when the table is built.
HMODULE Library()
{
    return ZLibraryModule();
}

// A loaded module that holds no message table.
HMODULE WithoutTable()
{
    // Each call adds a reference that is kept, so the module stays loaded and repeated calls
    // return the same handle. The slot test compares two such handles.
    return LoadLibraryW(L"secur32.dll");
}

// One code with its module and inserts, and the text they must give. The module and the expected
// text are functions, so the platform is asked during the test and not during static
// initialisation.
struct TextCase {
    const char* name;
    unsigned code;
    HMODULE (*module)();
    std::vector<const wchar_t*> inserts;
    std::wstring (*expected)();
};

// Covers the system's, the library's and the program's tables and the fallback. Spare inserts are
// ignored, but one missing insert leaves the whole template as it is: with a.pfx alone, both %1
// and %2 stay. A width written as * takes an argument of its own, so %1!*s! needs two inserts and
// the single 5 is not enough.
const TextCase textCases[] = {
    {"Win32Code", 5, Library, {}, [] { return SystemText(5); }},
    {"HResult", 0x80070005, Library, {}, [] { return SystemText(0x80070005); }},
    {"SystemCodeWithoutText", 0xFFFF, Library, {}, [] { return NotFound(0xFFFF); }},
    {"LibraryCodeWithInserts", ZUTILS_E_CERTIFICATE_NOT_LOADED, Library, {L"a.pfx", L"bad password"},
     [] { return std::wstring(L"The certificate a.pfx could not be loaded: bad password\r\n"); }},
    {"LibraryCodeWithSpareInserts", ZUTILS_E_HOST_NOT_FOUND, Library, {L"spare"},
     [] { return std::wstring(L"The host name could not be found.\r\n"); }},
    {"MissingInsertLeavesPlaceholders", ZUTILS_I_CERTIFICATE_LOADED_WITH_COMPANION, Library, {L"a.pfx"},
     [] { return std::wstring(L"The certificate %1 was loaded and paired with the certificate file %2.\r\n"); }},
    {"WidthFromArgumentCountsAsInsert", ProgramPaddedCode, Library, {L"5"},
     [] { return std::wstring(L"Padded: %1!*s!.\r\n"); }},
    {"MainModuleOnly", ProgramTextCode, Library, {L"x"},
     [] { return std::wstring(L"Text from the program's table: x.\r\n"); }},
    {"MainModuleAfterModuleWithoutTable", ProgramTextCode, WithoutTable, {L"y"},
     [] { return std::wstring(L"Text from the program's table: y.\r\n"); }},
    {"CustomerCodeNowhere", UnknownCustomerCode, Library, {}, [] { return NotFound(UnknownCustomerCode); }},
    {"CustomerCodeInModuleWithoutTable", UnknownCustomerCode, WithoutTable, {},
     [] { return NotFound(UnknownCustomerCode); }},
};

// Runs each case through one record and asks for the full text before the trimmed one, because
// trimming changes the text that the record keeps.
TEST(ZReportMessageParamsText, ComesFromTheFirstSourceThatHoldsIt)
{
    for (const TextCase& c : textCases) {
        SCOPED_TRACE(c.name);
        const std::wstring expected = c.expected();
        // The checks below cut two characters off the end, which needs a text of at least that
        // length ending in a line break.
        ASSERT_GE(expected.size(), 2u);
        ASSERT_EQ(expected.substr(expected.size() - 2), L"\r\n");

        ZReportMessageParams record(c.code, c.module());
        for (const wchar_t* insert : c.inserts)
            record.AddInsert(insert);
        EXPECT_FALSE(record.IsTextFound()) << "before any text was produced";
        EXPECT_EQ(record.GetMessage(), expected);
        // The expectation is derived from the text: code 5 has a system text and counts as found,
        // while 0xFFFF gives the fallback and does not.
        EXPECT_EQ(record.IsTextFound(), expected != NotFound(c.code));
        EXPECT_EQ(record.GetMessageLength(), expected.size());
        // Trimming shortens the kept text itself, as the length checked next shows: a text of 35
        // characters with its line break then reports 33.
        EXPECT_EQ(record.GetMessageTrimmed(), expected.substr(0, expected.size() - 2));
        EXPECT_EQ(record.GetMessageLength(), expected.size() - 2);
    }
}

TEST(ZReportMessageParamsText, NtstatusFromNtdll)
{
    const unsigned status = 0xC0000022;
    ZReportMessageParams record(status, ZLibraryModule());
    const std::wstring text = record.GetMessage();
    // The system's table is asked first and ntdll.dll second, so a text held by both is expected
    // from the system.
    std::wstring expected = SystemText(status);
    if (expected.empty())
        expected = PlatformText(0, GetModuleHandleW(L"NTDLL.DLL"), status);
    // With no text in either source the record must give the fallback. The test then ends as
    // skipped, so that a pass is not taken as proof that ntdll.dll was used.
    if (expected.empty()) {
        EXPECT_EQ(text, NotFound(status));
        GTEST_SKIP() << "Wine has no system text for NTSTATUS codes and its ntdll.dll has no message table, "
                        "so the NTDLL.DLL source cannot be shown to give the text";
    }
    EXPECT_EQ(text, expected);
}

// The two characters of a line break become one space. For the host name message that gives 35
// characters with the line break, 34 as a single line and 33 once trimmed.
TEST(ZReportMessageParamsText, SingleLineFormsTurnLineBreaksIntoSpaces)
{
    struct Case {
        unsigned code;
        std::wstring singleLine;
    };
    const Case cases[] = {
        {ZUTILS_E_HOST_NOT_FOUND, L"The host name could not be found. "},
        {UnknownCustomerCode, NotFound(UnknownCustomerCode, L". ")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        ZReportMessageParams record(c.code, ZLibraryModule());
        EXPECT_EQ(record.GetMessageSingleLine(), c.singleLine);
        EXPECT_EQ(record.GetMessageSingleLineTrimmed(), c.singleLine.substr(0, c.singleLine.size() - 1));
        EXPECT_EQ(record.GetMessageLength(), c.singleLine.size() - 1);
        // Only one trailing space goes, however often it is asked.
        EXPECT_EQ(record.GetMessageSingleLineTrimmed(), c.singleLine.substr(0, c.singleLine.size() - 1));
    }
}

// Whichever form is asked for first decides the line breaks for both getters: after GetMessage the
// single-line getter still returns a line break, and after GetMessageSingleLine the plain getter
// returns the trailing space.
TEST(ZReportMessageParamsText, FirstRequestFixesTheText)
{
    ZReportMessageParams lines(ZUTILS_E_HOST_NOT_FOUND, ZLibraryModule());
    EXPECT_EQ(lines.GetMessage(), std::wstring(L"The host name could not be found.\r\n"));
    EXPECT_EQ(lines.GetMessageSingleLine(), std::wstring(L"The host name could not be found.\r\n"));

    ZReportMessageParams single(ZUTILS_E_HOST_NOT_FOUND, ZLibraryModule());
    EXPECT_EQ(single.GetMessageSingleLine(), std::wstring(L"The host name could not be found. "));
    EXPECT_EQ(single.GetMessage(), std::wstring(L"The host name could not be found. "));

    // Neither a new code nor a new insert changes a text once produced.
    single.SetCode(ZUTILS_E_TIMED_OUT);
    single.AddInsert(L"late");
    EXPECT_EQ(single.GetMessage(), std::wstring(L"The host name could not be found. "));
    // The code does change, so from here on the record's code and its kept text no longer belong
    // together.
    EXPECT_EQ(single.GetCode(), ZUTILS_E_TIMED_OUT);
}

// Until a location is set, the result is the plain text.
TEST(ZReportMessageParamsText, WithLocation)
{
    ZReportMessageParams record(ZUTILS_E_HOST_NOT_FOUND, ZLibraryModule());
    EXPECT_EQ(record.GetMessageWithLocation(ProgramLocationCode), std::wstring(L"The host name could not be found.\r\n"));

    // The negative number shows that the line is formatted as a signed value.
    record.SetLocation("ZResolver.cpp", -12);
    EXPECT_EQ(record.GetMessageWithLocation(ProgramLocationCode),
              std::wstring(L"The host name could not be found.\r\n [ZResolver.cpp, line -12]\r\n"));
    // The location goes into the returned string and not into the kept text, so a later GetMessage
    // does not show it.
    EXPECT_EQ(record.GetMessage(), std::wstring(L"The host name could not be found.\r\n"));
}

TEST(ZReportMessageParamsInserts, EveryFormAppendsInOrder)
{
    ZReportMessageParams record(ZUTILS_E_NETWORK_ERROR, ZLibraryModule());
    record.AddInsert(std::wstring(L"wide string"));
    record.AddInsert(L"wide text");
    record.AddInsert(std::string("narrow string"));
    record.AddInsert("narrow text");
    // The cast picks the wide overload, since a bare nullptr would fit several. A null text must
    // still add an empty insert, or the inserts after it would move down one number.
    record.AddInsert(static_cast<const wchar_t*>(nullptr));
    // As an unsigned long of 32 bits, -5 is 4294967291. The !d! format reads the same bits as a
    // signed number and gives -5 again.
    record.AddFormattedInsert(L"%1!d!", static_cast<unsigned long>(-5));
    // The value does not fit in 32 bits, so it takes the std::uint64_t overload and the matching
    // !I64x! format. The digits come out in lower case.
    record.AddFormattedInsert(L"%1!I64x!", static_cast<std::uint64_t>(0x123456789AULL));

    const std::vector<std::wstring> expected = {L"wide string", L"wide text", L"narrow string", L"narrow text",
                                                L"", L"-5", L"123456789a"};
    const std::vector<ZUnicodeString>* inserts = record.GetInserts();
    ASSERT_EQ(inserts->size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(std::wstring(static_cast<const wchar_t*>((*inserts)[i])), expected[i]) << i;
    // The message uses the first three of the seven inserts, in the order they were added; the
    // other four are spare and do not disturb it.
    EXPECT_EQ(record.GetMessage(), std::wstring(L"Network error wide string (in wide text, line narrow string).\r\n"));
}

TEST(ZReportMessageParamsInserts, LoadMessageStringIgnoresInsertsAndJoinsLines)
{
    struct Case {
        const char* name;
        unsigned code;
        std::wstring expected;
    };
    // Placeholders stay and the trailing line break goes. For the system code,
    // FORMAT_MESSAGE_MAX_WIDTH_MASK makes FormatMessageW itself turn line breaks into spaces, and
    // the space this leaves at the end is cut off before comparing.
    const Case cases[] = {
        {"LibraryCode", ZUTILS_E_CERTIFICATE_NOT_LOADED, L"The certificate %1 could not be loaded: %2"},
        {"ProgramCode", ProgramTextCode, L"Text from the program's table: %1."},
        {"SystemCode", 5, WithoutSuffix(PlatformText(FORMAT_MESSAGE_MAX_WIDTH_MASK, nullptr, 5), L" ")},
        {"Nowhere", UnknownCustomerCode, NotFound(UnknownCustomerCode, L".")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The old content must be replaced, not extended, also when no text is found.
        std::wstring out = L"old";
        LoadMessageString(out, c.code, ZLibraryModule());
        EXPECT_EQ(out, c.expected);
    }
}

// Everything but the text, which each record produces for itself.
void ExpectSameContent(const ZReportMessageParams& actual, const ZReportMessageParams& expected)
{
    // The tag is left out as well, because the copy constructor takes it over while assignment
    // keeps the target's; the callers check it themselves.
    EXPECT_EQ(actual.GetCode(), expected.GetCode());
    EXPECT_EQ(actual.GetModule(), expected.GetModule());
    EXPECT_EQ(actual.GetUserData(), expected.GetUserData());
    EXPECT_EQ(actual.GetLocationText(), expected.GetLocationText());
    EXPECT_EQ(actual.GetLocationNumber(), expected.GetLocationNumber());
    // The loop below indexes both lists by the expected size, so it must not run when the sizes
    // differ. A failed ASSERT leaves this helper only; the calling test goes on.
    ASSERT_EQ(actual.GetInserts()->size(), expected.GetInserts()->size());
    for (size_t i = 0; i < expected.GetInserts()->size(); ++i)
        EXPECT_TRUE((*actual.GetInserts())[i] == (*expected.GetInserts())[i]) << i;
}

class ZReportMessageParamsCopy : public ::testing::Test {
protected:
    // A source whose kept text belongs to its old code, so a copied text
    // would show.
    ZReportMessageParamsCopy() : source(ZUTILS_E_HOST_NOT_FOUND, WithoutTable())
    {
        source.SetTag(7);
        source.SetUserData(42);
        source.SetLocation("file.cpp", 9);
        // Must come before SetCode. The module has no table for the library's code, so the kept
        // text is the fallback for ZUTILS_E_HOST_NOT_FOUND while the record goes on to hold
        // ProgramTextCode.
        source.GetMessage();
        source.SetCode(ProgramTextCode);
        source.AddInsert(L"copied");
    }

    // What a copy must produce for itself from the new code and its one insert, as opposed to the
    // fallback that source keeps.
    static constexpr const wchar_t* copiedText = L"Text from the program's table: copied.\r\n";
    ZReportMessageParams source;
};

TEST_F(ZReportMessageParamsCopy, CopyConstructorKeepsTagButNotText)
{
    ZReportMessageParams copy(source);
    ExpectSameContent(copy, source);
    EXPECT_EQ(copy.GetTag(), 7);
    EXPECT_EQ(copy.GetMessage(), std::wstring(copiedText));
    // The copy starts with a reference count of its own: AddRef gives 2 and Release brings it back
    // to 1, short of zero for an object that lives on the stack.
    EXPECT_EQ(copy.AddRef(), 2u);
    EXPECT_EQ(copy.Release(), 1u);
}

// Runs operator= and CopyFrom through the same checks, since both must take over the source's
// content, leave the target's tag at 3 and make the target produce a new text.
TEST_F(ZReportMessageParamsCopy, AssignmentAndCopyFromKeepTargetTagAndDropItsText)
{
    for (bool throughInterface : {false, true}) {
        SCOPED_TRACE(throughInterface ? "CopyFrom" : "operator=");
        ZReportMessageParams target(ZUTILS_E_TIMED_OUT, ZLibraryModule());
        target.SetTag(3);
        target.AddInsert(L"dropped");
        // Gives the target a kept text of its own, so that one surviving the assignment would show
        // up in the last check.
        target.GetMessage();
        if (throughInterface) {
            IReportMessageParams& face = target;
            // On success CopyFrom returns the record it was called on; null is its answer for a
            // source it refuses.
            EXPECT_EQ(face.CopyFrom(&source), &face);
        } else {
            target = source;
        }
        ExpectSameContent(target, source);
        EXPECT_EQ(target.GetTag(), 3);
        EXPECT_EQ(target.GetMessage(), std::wstring(copiedText));
    }
}

// Another implementation of the interface, which CopyFrom does not know.
class ForeignRecord : public ZUnknown<IReportMessageParams> {
public:
    void Reset(unsigned) override {}
    IReportMessageParams* CopyFrom(const IReportMessageParams*) override { return nullptr; }
    unsigned GetCode() const override { return 99; }
    void SetCode(unsigned) override {}
    int GetTag() const override { return 0; }
    void SetTag(int) override {}
    std::uint64_t GetUserData() const override { return 0; }
    void SetUserData(std::uint64_t) override {}
    void AddInsert(const std::wstring&) override {}
    void AddInsert(const wchar_t*) override {}
    void AddInsert(const std::string&) override {}
    void AddInsert(const char*) override {}
    void AddFormattedInsert(const wchar_t*, unsigned long) override {}
    void AddFormattedInsert(const wchar_t*, std::uint64_t) override {}
    HMODULE GetModule() const override { return nullptr; }
#pragma push_macro("GetMessage")
#undef GetMessage
    // windows.h defines GetMessage as a macro. It is removed around this declaration so that the
    // override carries the interface's own name, and restored right after.
    const wchar_t* GetMessage() override { return L""; }
#pragma pop_macro("GetMessage")
    const wchar_t* GetMessageTrimmed() override { return L""; }
    const wchar_t* GetMessageSingleLine() override { return L""; }
    const wchar_t* GetMessageSingleLineTrimmed() override { return L""; }
    const wchar_t* GetMessageWithLocation(unsigned) override { return L""; }
    std::uint64_t GetMessageLength() const override { return 0; }
    const std::vector<ZUnicodeString>* GetInserts() const override { return nullptr; }
};

TEST_F(ZReportMessageParamsCopy, CopyFromAnotherKindChangesNothing)
{
    ForeignRecord foreign;
    EXPECT_EQ(source.CopyFrom(&foreign), nullptr);
    EXPECT_EQ(source.CopyFrom(nullptr), nullptr);
    EXPECT_EQ(source.GetCode(), ProgramTextCode);
    EXPECT_EQ(source.GetTag(), 7);
    // The fallback for the first code proves that the refused copies left the kept text alone. Had
    // it been dropped, the record would now produce copiedText.
    EXPECT_EQ(source.GetMessage(), NotFound(ZUTILS_E_HOST_NOT_FOUND));
}

// Whether a text was found goes with the text: copies, assignments and
// resets start without one; a new code keeps the text and its origin.
TEST(ZReportMessageParamsText, FoundTextGoesWithTheText)
{
    ZReportMessageParams record(5, ZLibraryModule());
    record.GetMessageSingleLine();
    ASSERT_TRUE(record.IsTextFound());
    // UnknownCustomerCode has no text anywhere, yet the flag stays true because it describes the
    // kept text, which was found for code 5.
    record.SetCode(UnknownCustomerCode);
    EXPECT_TRUE(record.IsTextFound());
    EXPECT_FALSE(ZReportMessageParams(record).IsTextFound());
    ZReportMessageParams assigned(UnknownCustomerCode, ZLibraryModule());
    assigned.GetMessage();
    EXPECT_FALSE(assigned.IsTextFound());
    assigned = ZReportMessageParams(5, ZLibraryModule());
    EXPECT_FALSE(assigned.IsTextFound());
    // Assignment dropped the fallback kept for the unknown code, so this request looks up code 5
    // and sets the flag.
    assigned.GetMessageTrimmed();
    EXPECT_TRUE(assigned.IsTextFound());
    // The flag was still true here, so turning false shows that Reset drops it along with the
    // text.
    record.Reset(UnknownCustomerCode);
    EXPECT_FALSE(record.IsTextFound());
    record.GetMessage();
    EXPECT_FALSE(record.IsTextFound());
}

// Compares the reset record with a newly built one: the module, user data, location and inserts
// return to their defaults, and the tag alone stays at 7.
TEST_F(ZReportMessageParamsCopy, ResetStartsAfreshButKeepsTag)
{
    source.Reset(ZUTILS_E_TIMED_OUT);
    ExpectSameContent(source, ZReportMessageParams(ZUTILS_E_TIMED_OUT, ZLibraryModule()));
    EXPECT_EQ(source.GetTag(), 7);
    // The text also shows that the module was reset: with the module without a table this library
    // code would give the fallback.
    EXPECT_EQ(source.GetMessage(), std::wstring(L"The network operation timed out.\r\n"));
}

TEST(ZReportMessageParamsConstruction, Defaults)
{
    const ZReportMessageParams plain;
    EXPECT_EQ(plain.GetCode(), 0u);
    EXPECT_EQ(plain.GetModule(), ZLibraryModule());
    EXPECT_EQ(plain.GetTag(), -1);
    EXPECT_EQ(plain.GetUserData(), 0u);
    EXPECT_EQ(plain.GetLocationText(), nullptr);
    EXPECT_TRUE(plain.GetInserts()->empty());
    EXPECT_EQ(plain.GetMessageLength(), 0u);

    const ZReportMessageParams reported(5, nullptr);
    // An explicit null module is kept as null and not replaced by the library's module, which is
    // the default.
    EXPECT_EQ(reported.GetModule(), nullptr);
    EXPECT_EQ(reported.GetTag(), -1);
    EXPECT_NE(ZMainModule(), ZLibraryModule());
    EXPECT_EQ(ZMainModule(), GetModuleHandleW(nullptr));
}

// Calls slot `slot` of the record's interface table, as a caller that knows
// only the table would.
template <typename Result>
Result CallSlot(IReportMessageParams* record, int slot)
{
    using Function = Result (*)(IReportMessageParams*);
    // Relies on the platform's object layout: an object with virtual functions starts with a
    // pointer to its table of function addresses.
    void** table = *reinterpret_cast<void***>(record);
    // Passing the record as the first argument matches a member call on 64-bit Windows. Nothing
    // checks the cast, so Result must be the return type of the function in that slot.
    return reinterpret_cast<Function>(table[slot])(record);
}

// Pins the slot numbers that binary callers depend on. They follow the order of the overrides in
// ForeignRecord with Reset at 3, which puts GetCode at 5, GetModule at 17 and GetInserts at 24. A
// virtual function added in between would shift those behind it.
TEST(ZReportMessageParamsConstruction, TableHoldsTheOperationsInSlotOrder)
{
    ZReportMessageParams record(ZUTILS_E_HOST_NOT_FOUND, WithoutTable());
    record.SetTag(-9);
    record.SetUserData(77);
    IReportMessageParams* face = &record;
    EXPECT_EQ(CallSlot<unsigned>(face, 5), ZUTILS_E_HOST_NOT_FOUND);
    EXPECT_EQ(CallSlot<int>(face, 7), -9);
    EXPECT_EQ(CallSlot<std::uint64_t>(face, 9), 77u);
    EXPECT_EQ(CallSlot<HMODULE>(face, 17), WithoutTable());
    // Must run before slot 23, which reports the length of the text produced here.
    EXPECT_EQ(std::wstring(CallSlot<const wchar_t*>(face, 18)), NotFound(ZUTILS_E_HOST_NOT_FOUND));
    EXPECT_EQ(CallSlot<std::uint64_t>(face, 23), NotFound(ZUTILS_E_HOST_NOT_FOUND).size());
    EXPECT_EQ(CallSlot<const std::vector<ZUnicodeString>*>(face, 24), record.GetInserts());
}

// Makes the library's FormatMessageW fail on demand, as it does when memory
// runs out.
struct FormatFailure {
    // Left as the thread's last error when a call is made to fail.
    DWORD error;
    DWORD onlyMessage;     // 0: every message
    bool onlyWithInserts;  // only calls that format inserts
};

// Read by FailingFormatMessage on each call that reaches it. An all-zero value does not let calls
// through: onlyMessage 0 matches every message, so they would fail with ERROR_SUCCESS.
FormatFailure failure;
decltype(&FormatMessageW) realFormatMessage;

DWORD WINAPI FailingFormatMessage(DWORD flags, LPCVOID source, DWORD id, DWORD language, LPWSTR buffer, DWORD size,
                                  va_list* arguments)
{
    // Both conditions must hold. With onlyMessage 5 a lookup of code 5 fails, while the lookup of
    // the resulting error's text goes through. With onlyWithInserts set, calls that ignore inserts
    // still succeed, so a template can be loaded.
    const bool fails = (failure.onlyMessage == 0 || failure.onlyMessage == id) &&
                       (!failure.onlyWithInserts || (flags & FORMAT_MESSAGE_IGNORE_INSERTS) == 0);
    if (!fails)
        return realFormatMessage(flags, source, id, language, buffer, size, arguments);
    SetLastError(failure.error);
    return 0;
}

struct FailureCase {
    const char* name;
    FormatFailure failure;
    unsigned code;
    std::vector<const wchar_t*> inserts;
    bool singleLine;
    std::wstring (*expected)();
    // A table gave the text (the template, when only the inserts failed).
    bool found;
};

// When the lookup fails, the record gives the text of the error instead, which does not count as
// found. If that lookup fails too, the fallback names the original code, 5, and not the error. A
// failure that leaves ERROR_SUCCESS must also give the fallback, not the system's text for
// success.
const FailureCase failureCases[] = {
    {"FormatterErrorGivesItsOwnText", {ERROR_NOT_ENOUGH_MEMORY, 5, false}, 5, {}, false,
     [] { return SystemText(ERROR_NOT_ENOUGH_MEMORY); }, false},
    {"FormatterErrorSingleLine", {ERROR_NOT_ENOUGH_MEMORY, 5, false}, 5, {}, true,
     [] { return PlatformText(FORMAT_MESSAGE_MAX_WIDTH_MASK, nullptr, ERROR_NOT_ENOUGH_MEMORY); }, false},
    {"RepeatedFailureStopsAfterOneLevel", {ERROR_NOT_ENOUGH_MEMORY, 0, false}, 5, {}, false,
     [] { return NotFound(5); }, false},
    {"RepeatedFailureSingleLine", {ERROR_NOT_ENOUGH_MEMORY, 0, false}, ZUTILS_E_TIMED_OUT, {}, true,
     [] { return NotFound(ZUTILS_E_TIMED_OUT, L". "); }, false},
    {"FailureWithoutErrorCodeIsNotSuccess", {ERROR_SUCCESS, 5, false}, 5, {}, false, [] { return NotFound(5); }, false},
    {"RejectedInsertsLeaveTemplate", {ERROR_INVALID_PARAMETER, 0, true}, ZUTILS_E_CERTIFICATE_NOT_LOADED,
     {L"a.pfx", L"cause"}, false, [] { return std::wstring(L"The certificate %1 could not be loaded: %2\r\n"); }, true},
};

TEST(ZReportMessageParamsFaults, FormatterFailuresStillGiveText)
{
    ZImportPatch patch(ZLibraryModule(), "FormatMessageW", reinterpret_cast<void*>(&FailingFormatMessage));
    ASSERT_TRUE(patch.Valid());
    // Must be set before a record asks for text, because the replacement calls through it whenever
    // a call is not meant to fail.
    realFormatMessage = reinterpret_cast<decltype(&FormatMessageW)>(patch.Original());

    for (const FailureCase& c : failureCases) {
        SCOPED_TRACE(c.name);
        failure = {};
        // The patch covers the library's import only. This program's own calls to FormatMessageW
        // still reach the platform, so the expected text is real whatever failure holds.
        const std::wstring expected = c.expected();
        ASSERT_FALSE(expected.empty());
        failure = c.failure;

        ZReportMessageParams record(c.code, ZLibraryModule());
        for (const wchar_t* insert : c.inserts)
            record.AddInsert(insert);
        EXPECT_EQ(c.singleLine ? record.GetMessageSingleLine() : record.GetMessage(), expected);
        EXPECT_EQ(record.IsTextFound(), c.found);
    }
    failure = {};
}

}
