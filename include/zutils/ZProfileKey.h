#pragma once

#include <string>

#include "zutils/ZExport.h"

class ZProfilePrivateKey;
class ZProfileStore;
class ZSecurityDescriptor;
class ZUnicodeString;
struct IReportMessageParams;
template <typename T>
class ZArray;

// One key of a profile store: named values (numbers, strings, binary values,
// string lists, access lists) and named subkeys. Operations return true on
// success; a failure leaves its details in GetError(). A key that could not
// be opened fails every operation and has no error record.
//
// Keys are independent of each other: a subkey stays usable after the key it
// was opened from is destroyed. What a key writes reaches storage when the
// backend says so (the INI backend: when the key is destroyed).
class ZUTILS_API ZProfileKey {
public:
    // The store's root key.
    explicit ZProfileKey(ZProfileStore& store);
    // The subkey name of parent, made when create is set; security (may be
    // null) is given to what the backend creates for it.
    ZProfileKey(ZProfileKey& parent, const wchar_t* name, bool create,
                const ZSecurityDescriptor* security = nullptr);
    ZProfileKey(const ZProfileKey&) = delete;
    ZProfileKey& operator=(const ZProfileKey&) = delete;
    virtual ~ZProfileKey();

    // A failed read leaves value as it was.
    bool GetDword(const wchar_t* name, unsigned long& value);
    bool GetString(const wchar_t* name, ZUnicodeString& value);
    bool GetStringList(const wchar_t* name, ZArray<ZUnicodeString>& values);
    // A null buffer asks for the size. With a buffer, size holds its room on
    // entry and the value's size on success.
    bool GetBinary(const wchar_t* name, void* buffer, unsigned long& size);
    bool GetSecurity(const wchar_t* name, ZSecurityDescriptor& security);

    bool SetDword(const wchar_t* name, unsigned long value);
    bool SetString(const wchar_t* name, const wchar_t* value);
    bool SetStringList(const wchar_t* name, const ZArray<ZUnicodeString>& values);
    bool SetBinary(const wchar_t* name, const void* data, unsigned long size);
    bool SetSecurity(const wchar_t* name, const ZSecurityDescriptor& security);

    // Succeeds also when the key holds no value of that name; GetValueType
    // beforehand tells whether it does.
    bool DeleteValue(const wchar_t* name);
    bool DeleteSubKey(const wchar_t* name);
    bool HasSubKey(const wchar_t* name);
    bool CheckNameLength(const std::wstring& name, IReportMessageParams** error);
    bool IsWritable();
    void Rewrite();
    void MergeSecondary(const wchar_t* secondaryPath);
    // The type code of the value name (0 number, 1 string, 2 binary, 3
    // string list); false when the key holds no value of that name, and
    // type is then left as it was.
    bool GetValueType(const wchar_t* name, unsigned& type);
    // Writes what the key changed to storage now rather than when the
    // backend would (the INI backend: when the key is destroyed). True once
    // it is there, or when nothing needed writing; false with the reason in
    // GetError(), the changes then staying pending for a later save.
    bool Save();
    // The backend's record of the last failure, owned by the key; null for a
    // key that could not be opened.
    IReportMessageParams* GetError();

    bool IsOpen() const noexcept { return privateKey != nullptr; }
    ZProfilePrivateKey* GetPrivateKey() const noexcept { return privateKey; }

    // Copies every value of source, then every subkey recursively, into
    // destination (creating the subkeys there). Stops at the first value or subkey that cannot be read or
    // written (what was copied before stays) and answers false.
    static bool Copy(ZProfileKey& destination, ZProfileKey& source);

private:
    ZProfilePrivateKey* privateKey;
};

// A key that typed items always write to, changed or not: for filling a new
// key with a full set of values.
class ZUTILS_API ZProfileCopyKey : public ZProfileKey {
public:
    explicit ZProfileCopyKey(ZProfileStore& store);
    ZProfileCopyKey(ZProfileKey& parent, const wchar_t* name, bool create,
                    const ZSecurityDescriptor* security = nullptr);
    ~ZProfileCopyKey() override;
};
