#pragma once

#include <cstddef>
#include <string>

#include "zutils/ZArray.h"
#include "zutils/ZExport.h"
#include "zutils/ZUnicodeString.h"
#include "zutils/ZWipingAllocator.h"

class ZTextFile;

// One typed value of an INI key, as kept in memory and as written to the
// key's file. Each kind answers only the getter and setter of its own type;
// asking it for another type answers false (or does nothing).
//
// A record is one header line, D:"name"=00000000 with the type letter, the
// name in double quotes and the header value, followed for binary values and
// string lists by their data lines. The format has no escapes: a name cannot
// hold a double quote, and neither a name nor a string can hold CR or LF.
class ZUTILS_API ZIniFileData {
public:
    ZIniFileData() = default;
    ZIniFileData(const ZIniFileData&) = delete;
    ZIniFileData& operator=(const ZIniFileData&) = delete;
    virtual ~ZIniFileData();

    virtual bool GetStringList(ZArray<ZUnicodeString>& out) const;
    // A null buffer asks for the length. With a buffer, *size holds its room
    // on entry and the length on success; a buffer too small fails and
    // leaves *size as it was.
    virtual bool GetBinary(void* buffer, size_t* size) const;
    virtual bool GetString(ZUnicodeString& out) const;
    virtual bool GetDword(unsigned long* out) const;
    virtual void SetStringList(const ZArray<ZUnicodeString>& values);
    virtual void SetBinary(const void* data, size_t size);
    virtual void SetString(const wchar_t* value);
    virtual void SetDword(unsigned long value);
    // 0 number, 1 string, 2 binary, 3 string list.
    virtual unsigned GetType() const = 0;
    // The record's lines under name, each ended by CR LF, in the file's
    // encoding. False when a write fails.
    virtual bool Write(ZTextFile& file, const wchar_t* name) const;
    // The same lines appended to out, for writing many records at once.
    virtual void AppendText(ZWipingWString& out, const wchar_t* name) const = 0;
};

class ZUTILS_API ZIniFileDataDword : public ZIniFileData {
public:
    explicit ZIniFileDataDword(unsigned long value) noexcept : value(value) {}
    bool GetDword(unsigned long* out) const override;
    void SetDword(unsigned long newValue) override;
    unsigned GetType() const override { return 0; }
    void AppendText(ZWipingWString& out, const wchar_t* name) const override;

private:
    unsigned long value;
};

class ZUTILS_API ZIniFileDataString : public ZIniFileData {
public:
    explicit ZIniFileDataString(const wchar_t* value);
    explicit ZIniFileDataString(const ZUnicodeString& value);
    bool GetString(ZUnicodeString& out) const override;
    void SetString(const wchar_t* newValue) override;
    unsigned GetType() const override { return 1; }
    void AppendText(ZWipingWString& out, const wchar_t* name) const override;

private:
    ZUnicodeString value;
};

class ZUTILS_API ZIniFileDataBinary : public ZIniFileData {
public:
    // length bytes, not initialised.
    explicit ZIniFileDataBinary(size_t length);
    ZIniFileDataBinary(const void* data, size_t length);
    ~ZIniFileDataBinary() override;
    bool GetBinary(void* buffer, size_t* size) const override;
    void SetBinary(const void* newData, size_t size) override;
    unsigned GetType() const override { return 2; }
    void AppendText(ZWipingWString& out, const wchar_t* name) const override;

    unsigned char* GetData() noexcept { return data; }
    size_t GetLength() const noexcept { return length; }

private:
    unsigned char* data;
    size_t length;
};

class ZUTILS_API ZIniFileDataStringSz : public ZIniFileData {
public:
    ZIniFileDataStringSz() = default;
    explicit ZIniFileDataStringSz(const ZArray<ZUnicodeString>& values);
    bool GetStringList(ZArray<ZUnicodeString>& out) const override;
    void SetStringList(const ZArray<ZUnicodeString>& newValues) override;
    unsigned GetType() const override { return 3; }
    void AppendText(ZWipingWString& out, const wchar_t* name) const override;

    void Add(const ZUnicodeString& value) { values.Add(value); }

private:
    ZArray<ZUnicodeString> values;
};

// Reads the next record from file. False at the end of the file and at the
// first line that is not a well-formed record (the lines it took are
// consumed); on success the caller owns record. A binary count larger than
// the file could hold is not a record.
ZUTILS_API bool ReadRecord(ZTextFile& file, ZUnicodeString& name, ZIniFileData*& record);

// Decodes pairs of hexadecimal digits (either case, high digit first) from
// the length characters of text into out. Mode 1 skips white space before
// each pair, mode 2 skips everything that is not a digit, other modes skip
// nothing. Without a buffer the pairs are only counted; with one, no more
// than outSize bytes are stored. Returns the number of bytes, 0 on any
// failure: a character that cannot start or continue a pair, a lone digit at
// the end, or more pairs than outSize.
ZUTILS_API size_t HexDecode(const wchar_t* text, size_t length, unsigned char* out, size_t outSize, int mode);
