#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zutils/IReportMessageParams.h"
#include "zutils/ZExport.h"
#include "zutils/ZModuleHandles.h"
#include "zutils/ZUnicodeString.h"
#include "zutils/ZUnknown.h"

#pragma push_macro("GetMessage")
#undef GetMessage

// The text of code from module's table (or the system's), with inserts left
// as written and line breaks turned into spaces, without a trailing space:
// for short texts such as labels.
ZUTILS_API void LoadMessageString(std::wstring& out, unsigned code, HMODULE module);

// The library's failure record. Usually built on the stack and copied by
// value; the text is searched for on first request in the system's table
// (for codes without the customer bit), "NTDLL.DLL", the record's module and
// the process's main module, and kept. Producing it never fails: a message
// found nowhere reads "Could not retrieve the error text for error code
// 0x<code>.".
class ZUTILS_API ZReportMessageParams : public ZUnknown<IReportMessageParams> {
public:
    // Code 0 in the library's module.
    ZReportMessageParams();
    ZReportMessageParams(unsigned code, HMODULE module);
    // Copies everything but the text, which the copy produces on request.
    ZReportMessageParams(const ZReportMessageParams& other);
    // Copies everything but the tag and the text; the old text is dropped.
    ZReportMessageParams& operator=(const ZReportMessageParams& other);
    ~ZReportMessageParams() override;

    void Reset(unsigned code) override;
    IReportMessageParams* CopyFrom(const IReportMessageParams* other) override;
    unsigned GetCode() const override;
    void SetCode(unsigned code) override;
    int GetTag() const override;
    void SetTag(int tag) override;
    std::uint64_t GetUserData() const override;
    void SetUserData(std::uint64_t value) override;
    void AddInsert(const std::wstring& text) override;
    void AddInsert(const wchar_t* text) override;
    void AddInsert(const std::string& text) override;
    void AddInsert(const char* text) override;
    void AddFormattedInsert(const wchar_t* format, unsigned long value) override;
    void AddFormattedInsert(const wchar_t* format, std::uint64_t value) override;
    HMODULE GetModule() const override;
    const wchar_t* GetMessage() override;
    const wchar_t* GetMessageTrimmed() override;
    const wchar_t* GetMessageSingleLine() override;
    const wchar_t* GetMessageSingleLineTrimmed() override;
    const wchar_t* GetMessageWithLocation(unsigned formatCode) override;
    std::uint64_t GetMessageLength() const override;
    const std::vector<ZUnicodeString>* GetInserts() const override;

    // The location is not owned: text must outlive the record and its
    // copies (a literal such as __FILE__). Null clears it.
    void SetLocation(const char* text, int number) noexcept;
    const char* GetLocationText() const noexcept { return locationText; }
    int GetLocationNumber() const noexcept { return locationNumber; }

    // Whether the text produced (by any GetMessage form) came from a message
    // table: false before a text is produced, and when the text is the "Could
    // not retrieve" sentence or the message of a formatter failure.
    bool IsTextFound() const noexcept { return textFound; }

private:
    friend ZUTILS_API void LoadMessageString(std::wstring& out, unsigned code, HMODULE module);

    const wchar_t* Produce(unsigned long flags);
    bool ProduceText(unsigned long flags, bool nested);
    bool SearchSources(unsigned long flags, unsigned long& error);
    int LoadFromSource(unsigned long flags, HMODULE module, unsigned long& error);
    void SetText(const wchar_t* characters, size_t count);
    void SetNotFoundText(unsigned long flags);
    void RemoveTrailing(const wchar_t* suffix);

    int tag;
    std::vector<ZUnicodeString> inserts;
    unsigned code;
    HMODULE module;
    std::unique_ptr<wchar_t[]> text;
    std::uint64_t textLength;
    const char* locationText;
    int locationNumber;
    std::uint64_t userData;
    std::wstring locationMessage;
    // The text came from a message table.
    bool textFound;
};

#pragma pop_macro("GetMessage")
