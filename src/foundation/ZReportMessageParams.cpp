#include "zutils/ZReportMessageParams.h"

#include <cwchar>
#include <exception>
#include <new>

#include "zutils/ZExceptions.h"
#include "zutils/ZFormatMessage.h"

#undef GetMessage

namespace {

constexpr unsigned CustomerBit = 0x20000000;
constexpr unsigned long SingleLine = FORMAT_MESSAGE_MAX_WIDTH_MASK;

// A message that is missing from a source, for whatever reason, lets the
// search go on to the next source. Besides the codes the formatter reports
// as "not found", a module without any resources (1812, as programs without
// resources are), without a table of that name (1814) or without the
// language asked for (1815) holds no message either.
bool IsNotFound(unsigned long error)
{
    switch (error) {
    case ERROR_MR_MID_NOT_FOUND:
    case ERROR_RESOURCE_DATA_NOT_FOUND:
    case ERROR_RESOURCE_TYPE_NOT_FOUND:
    case ERROR_RESOURCE_NAME_NOT_FOUND:
    case ERROR_RESOURCE_LANG_NOT_FOUND:
    case ERROR_MUI_FILE_NOT_FOUND:
        return true;
    default:
        return false;
    }
}

HMODULE NtdllModule()
{
    static const HMODULE ntdll = GetModuleHandleW(L"NTDLL.DLL");
    return ntdll;
}

// The highest insert a template uses: every '%' followed by a number from 1
// up, plus one more argument for each '*' in its "!...!" format, since the
// formatter takes widths and precisions from the arguments that follow.
size_t HighestInsert(const wchar_t* characters)
{
    size_t highest = 0;
    size_t i = 0;
    while (characters[i] != L'\0') {
        if (characters[i] != L'%' || characters[i + 1] < L'1' || characters[i + 1] > L'9') {
            ++i;
            continue;
        }
        size_t number = 0;
        for (++i; characters[i] >= L'0' && characters[i] <= L'9'; ++i) {
            if (number < 100000)
                number = number * 10 + static_cast<size_t>(characters[i] - L'0');
        }
        if (characters[i] == L'!') {
            for (++i; characters[i] != L'\0' && characters[i] != L'!'; ++i) {
                if (characters[i] == L'*')
                    ++number;
            }
            if (characters[i] == L'!')
                ++i;
        }
        if (number > highest)
            highest = number;
    }
    return highest;
}

// Like the "not found" sentence, but built without the formatter, which may
// be the very thing that fails.
std::wstring NotFoundSentence(unsigned code, unsigned long flags)
{
    std::wstring sentence = L"Could not retrieve the error text for error code 0x";
    for (int shift = 28; shift >= 0; shift -= 4)
        sentence += L"0123456789abcdef"[(code >> shift) & 0xF];
    sentence += (flags & SingleLine) != 0 ? L". " : L".\r\n";
    return sentence;
}

}

ZReportMessageParams::ZReportMessageParams() : ZReportMessageParams(0, ZLibraryModule())
{
}

ZReportMessageParams::ZReportMessageParams(unsigned code, HMODULE module)
    : tag(-1), code(code), module(module), textLength(0), locationText(nullptr), locationNumber(0),
      userData(0), textFound(false)
{
}

ZReportMessageParams::ZReportMessageParams(const ZReportMessageParams& other)
    : ZUnknown<IReportMessageParams>(other), tag(other.tag), inserts(other.inserts), code(other.code),
      module(other.module), textLength(0), locationText(other.locationText),
      locationNumber(other.locationNumber), userData(other.userData), textFound(false)
{
}

ZReportMessageParams& ZReportMessageParams::operator=(const ZReportMessageParams& other)
{
    if (this == &other)
        return *this;
    userData = other.userData;
    code = other.code;
    module = other.module;
    locationText = other.locationText;
    locationNumber = other.locationNumber;
    inserts = other.inserts;
    text.reset();
    textLength = 0;
    textFound = false;
    return *this;
}

ZReportMessageParams::~ZReportMessageParams() = default;

void ZReportMessageParams::Reset(unsigned newCode)
{
    code = newCode;
    module = ZLibraryModule();
    inserts.clear();
    text.reset();
    textLength = 0;
    textFound = false;
    locationText = nullptr;
    locationNumber = 0;
    userData = 0;
    locationMessage.clear();
}

IReportMessageParams* ZReportMessageParams::CopyFrom(const IReportMessageParams* other)
{
    const auto* record = dynamic_cast<const ZReportMessageParams*>(other);
    if (record == nullptr)
        return nullptr;
    *this = *record;
    return this;
}

unsigned ZReportMessageParams::GetCode() const
{
    return code;
}

void ZReportMessageParams::SetCode(unsigned newCode)
{
    code = newCode;
}

int ZReportMessageParams::GetTag() const
{
    return tag;
}

void ZReportMessageParams::SetTag(int newTag)
{
    tag = newTag;
}

std::uint64_t ZReportMessageParams::GetUserData() const
{
    return userData;
}

void ZReportMessageParams::SetUserData(std::uint64_t value)
{
    userData = value;
}

void ZReportMessageParams::AddInsert(const std::wstring& insert)
{
    inserts.emplace_back(insert.c_str(), insert.size());
}

void ZReportMessageParams::AddInsert(const wchar_t* insert)
{
    inserts.emplace_back(insert);
}

void ZReportMessageParams::AddInsert(const std::string& insert)
{
    inserts.emplace_back(insert.c_str(), insert.size());
}

void ZReportMessageParams::AddInsert(const char* insert)
{
    inserts.emplace_back(insert);
}

void ZReportMessageParams::AddFormattedInsert(const wchar_t* format, unsigned long value)
{
    ZUnicodeString insert;
    insert.Format(format, value);
    inserts.push_back(insert);
}

void ZReportMessageParams::AddFormattedInsert(const wchar_t* format, std::uint64_t value)
{
    ZUnicodeString insert;
    insert.Format(format, value);
    inserts.push_back(insert);
}

HMODULE ZReportMessageParams::GetModule() const
{
    return module;
}

const wchar_t* ZReportMessageParams::GetMessage()
{
    return Produce(0);
}

const wchar_t* ZReportMessageParams::GetMessageTrimmed()
{
    Produce(0);
    RemoveTrailing(L"\r\n");
    return text.get();
}

const wchar_t* ZReportMessageParams::GetMessageSingleLine()
{
    return Produce(SingleLine);
}

const wchar_t* ZReportMessageParams::GetMessageSingleLineTrimmed()
{
    Produce(SingleLine);
    RemoveTrailing(L" ");
    return text.get();
}

const wchar_t* ZReportMessageParams::GetMessageWithLocation(unsigned formatCode)
{
    if (locationText == nullptr)
        return GetMessage();
    ZReportMessageParams located(formatCode, ZLibraryModule());
    located.AddInsert(GetMessage());
    located.AddInsert(locationText);
    located.AddFormattedInsert(L"%1!d!", static_cast<unsigned long>(locationNumber));
    locationMessage = located.GetMessage();
    return locationMessage.c_str();
}

std::uint64_t ZReportMessageParams::GetMessageLength() const
{
    return textLength;
}

const std::vector<ZUnicodeString>* ZReportMessageParams::GetInserts() const
{
    return &inserts;
}

void ZReportMessageParams::SetLocation(const char* locationTextValue, int number) noexcept
{
    locationText = locationTextValue;
    locationNumber = locationTextValue != nullptr ? number : 0;
}

const wchar_t* ZReportMessageParams::Produce(unsigned long flags)
{
    if (!text)
        ProduceText(flags, false);
    return text.get();
}

// Fills the text. When the formatter fails for a reason other than a
// missing message, the text is that failure's own message, produced by a
// nested record; a nested record that fails the same way reports false
// rather than nesting again (under memory pressure every attempt fails), and
// the outer record falls back to the fixed sentence.
bool ZReportMessageParams::ProduceText(unsigned long flags, bool nested)
{
    unsigned long error = ERROR_MR_MID_NOT_FOUND;
    if (SearchSources(flags, error)) {
        textFound = true;
        return true;
    }
    if (IsNotFound(error)) {
        SetNotFoundText(flags);
        return true;
    }
    if (nested)
        return false;

    ZReportMessageParams cause(static_cast<unsigned>(error), ZLibraryModule());
    if (!cause.ProduceText(flags, true)) {
        SetNotFoundText(flags);
        return true;
    }
    const wchar_t* lineEnd = (flags & SingleLine) != 0 ? L" " : L"\r\n";
    cause.RemoveTrailing(lineEnd);
    std::wstring combined(cause.text.get(), cause.textLength);
    combined += lineEnd;
    SetText(combined.c_str(), combined.size());
    return true;
}

// True once a source gave the text. Otherwise error tells why the last try
// failed; a failure other than a missing message ends the search.
bool ZReportMessageParams::SearchSources(unsigned long flags, unsigned long& error)
{
    struct Source {
        unsigned long flags;
        HMODULE module;
    };
    Source sources[4];
    size_t count = 0;
    if ((code & CustomerBit) == 0) {
        sources[count++] = {flags | FORMAT_MESSAGE_FROM_SYSTEM, nullptr};
        if (NtdllModule() != nullptr)
            sources[count++] = {flags, NtdllModule()};
    }
    sources[count++] = {flags, module};
    if (ZMainModule() != module)
        sources[count++] = {flags, ZMainModule()};

    for (size_t i = 0; i < count; ++i) {
        const int result = LoadFromSource(sources[i].flags, sources[i].module, error);
        if (result > 0)
            return true;
        if (result < 0)
            return false;
    }
    return false;
}

// 1: the text was stored; 0: the source does not hold the message; -1: the
// formatter failed otherwise. error receives the platform's code for the
// last two.
int ZReportMessageParams::LoadFromSource(unsigned long flags, HMODULE source, unsigned long& error)
{
    const bool ignoringInserts = (flags & FORMAT_MESSAGE_IGNORE_INSERTS) != 0;
    try {
        std::unique_ptr<wchar_t[]> templateText;
        size_t length = FormatMessageText(templateText, flags | FORMAT_MESSAGE_IGNORE_INSERTS, source,
                                          code, static_cast<const uintptr_t*>(nullptr));
        if (HighestInsert(templateText.get()) > inserts.size() || ignoringInserts) {
            SetText(templateText.get(), length);
            return 1;
        }
        std::vector<uintptr_t> arguments;
        arguments.reserve(inserts.size());
        for (const ZUnicodeString& insert : inserts)
            arguments.push_back(reinterpret_cast<uintptr_t>(static_cast<const wchar_t*>(insert)));
        std::unique_ptr<wchar_t[]> formatted;
        length = FormatMessageText(formatted, flags, source, code, arguments.data());
        SetText(formatted.get(), length);
        return 1;
    } catch (const MessageNotFound&) {
        error = GetLastError();
        if (!IsNotFound(error))
            error = ERROR_MR_MID_NOT_FOUND;
        return 0;
    } catch (const InvalidParameter&) {
        if (!ignoringInserts)
            return LoadFromSource(flags | FORMAT_MESSAGE_IGNORE_INSERTS, source, error);
        error = ERROR_INVALID_PARAMETER;
        return -1;
    } catch (const std::bad_alloc&) {
        error = ERROR_NOT_ENOUGH_MEMORY;
        return -1;
    } catch (const std::exception&) {
        error = GetLastError();
        if (IsNotFound(error))
            return 0;
        // A failure must never read as the text of "success".
        if (error == ERROR_SUCCESS)
            error = ERROR_MR_MID_NOT_FOUND;
        return -1;
    }
}

void ZReportMessageParams::SetText(const wchar_t* characters, size_t count)
{
    std::unique_ptr<wchar_t[]> copy(new wchar_t[count + 1]);
    wmemcpy(copy.get(), characters, count);
    copy[count] = L'\0';
    text = std::move(copy);
    textLength = count;
}

void ZReportMessageParams::SetNotFoundText(unsigned long flags)
{
    const std::wstring sentence = NotFoundSentence(code, flags);
    SetText(sentence.c_str(), sentence.size());
}

void ZReportMessageParams::RemoveTrailing(const wchar_t* suffix)
{
    const size_t count = wcslen(suffix);
    if (!text || textLength < count || wmemcmp(text.get() + textLength - count, suffix, count) != 0)
        return;
    textLength -= count;
    text[textLength] = L'\0';
}

void LoadMessageString(std::wstring& out, unsigned code, HMODULE module)
{
    ZReportMessageParams record(code, module);
    record.Produce(FORMAT_MESSAGE_IGNORE_INSERTS | SingleLine);
    record.RemoveTrailing(L" ");
    out.assign(record.text.get(), record.textLength);
}
