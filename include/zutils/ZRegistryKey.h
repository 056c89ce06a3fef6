#pragma once

#include <windows.h>

#include <string>

#include "zutils/ZExport.h"
#include "zutils/ZOwned.h"
#include "zutils/ZReportMessageParams.h"

class ZSecurityDescriptor;
class ZUnicodeString;
template <typename T>
class ZArray;

// An open registry key, closed with RegCloseKey.
struct ZRegistryKeyTraits {
    using Handle = HKEY;
    static Handle Invalid() noexcept { return nullptr; }
    static void Close(Handle key) noexcept { RegCloseKey(key); }
};

using ZRegistryKeyHandle = ZOwned<ZRegistryKeyTraits>;

// One open registry key with typed values: numbers (REG_DWORD), strings
// (REG_SZ, and REG_EXPAND_SZ read back expanded), binary values, string lists
// (REG_MULTI_SZ) and access lists. Every registry call's outcome is recorded
// in GetError(); a value of another kind fails with ERROR_DATATYPE_MISMATCH.
// A key that could not be opened stays usable: its operations fail.
//
// Stored data is not trusted: nothing is read past the bytes the registry
// returned, a value that changes size while it is read is read again, and a
// number of any size but 4 bytes is refused (ERROR_INVALID_DATA).
class ZUTILS_API ZRegistryKey {
public:
    // Opens (or with create, creates) path below parent. A null path opens
    // parent itself again.
    ZRegistryKey(HKEY parent, const wchar_t* path, REGSAM access, DWORD options, SECURITY_ATTRIBUTES* attributes,
                 bool create);
    ZRegistryKey(const ZRegistryKey&) = delete;
    ZRegistryKey& operator=(const ZRegistryKey&) = delete;
    virtual ~ZRegistryKey();

    // The access list stored under name: as lines of the text form, or as a
    // self-relative descriptor (which SetSecurity writes). A list whose deny
    // entries cannot all be used here fails.
    virtual bool GetSecurity(const wchar_t* name, ZSecurityDescriptor& out);
    virtual bool GetStringList(const wchar_t* name, ZArray<ZUnicodeString>& out);
    // A null data asks for the size. With data, *size holds its room on entry
    // and the value's size on success (the size needed after
    // ERROR_MORE_DATA).
    virtual bool GetBinary(const wchar_t* name, void* data, unsigned long* size);
    virtual bool GetString(const wchar_t* name, ZUnicodeString& out);
    // A failed read leaves *out as it was.
    virtual bool GetDword(const wchar_t* name, unsigned long* out);
    virtual bool SetSecurity(const wchar_t* name, const ZSecurityDescriptor& security);
    // An entry holding a NUL cannot be stored (ERROR_INVALID_PARAMETER).
    virtual bool SetStringList(const wchar_t* name, const ZArray<ZUnicodeString>& values);
    virtual bool SetBinary(const wchar_t* name, const void* data, unsigned long size);
    virtual bool SetString(const wchar_t* name, const wchar_t* value);
    virtual bool SetDword(const wchar_t* name, unsigned long value);
    virtual bool DeleteValue(const wchar_t* name);
    // Removes the subkey name with everything below it. A name that is empty
    // or has an empty part ("a\\", "\\a") is refused (ERROR_INVALID_PARAMETER).
    virtual bool DeleteSubKey(const wchar_t* name);
    // Does not change GetError().
    virtual bool HasSubKey(const wchar_t* name);
    // The access requested holds KEY_SET_VALUE and KEY_CREATE_SUB_KEY.
    virtual bool IsWritable();
    // Applies the access list of attributes' descriptor to the key; null
    // attributes change nothing.
    virtual bool SetKeySecurity(const SECURITY_ATTRIBUTES* attributes);
    virtual IReportMessageParams* GetError();
    // The key's own owner, group and access list.
    virtual bool GetKeySecurity(ZSecurityDescriptor& out);
    // The name of the subkey at index (from 0, in the registry's order);
    // false with ERROR_NO_MORE_ITEMS past the last one. Indexes shift when
    // subkeys are added or removed meanwhile.
    virtual bool EnumSubKey(unsigned long index, ZUnicodeString& name);
    // The name and registry type (REG_DWORD, REG_SZ, ...) of the value at
    // index, as EnumSubKey; the key's default value has an empty name.
    virtual bool EnumValue(unsigned long index, ZUnicodeString& name, unsigned long& type);
    // The registry type of the value name; false with ERROR_FILE_NOT_FOUND
    // when the key holds none. A failed query leaves type as it was.
    virtual bool GetValueType(const wchar_t* name, unsigned long& type);

    HKEY GetHandle() const noexcept { return key.get(); }
    bool IsOpen() const noexcept { return key.valid(); }
    // REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
    DWORD GetDisposition() const noexcept { return disposition; }

private:
    bool Record(LSTATUS result);
    bool Fail(DWORD code);
    std::wstring SubKeyPath(const wchar_t* name) const;

    ZRegistryKeyHandle key;
    HKEY parent;
    std::wstring path;
    REGSAM access;
    DWORD disposition;
    ZReportMessageParams lastError;
};
