#pragma once

#include <cstddef>
#include <string>

#include "zutils/ZExport.h"

class ZSecurityDescriptor;
class ZUnicodeString;
struct IReportMessageParams;
template <typename T>
class ZArray;

// A backend's walk over a key's values or subkeys. Values report their type
// code (0 number, 1 string, 2 binary, 3 string list); subkeys report 4 or
// more, as the backend defines. An implementation that overrides one Next
// should bring the other into scope (using), or it hides it.
class ZUTILS_API ZProfilePrivateKeyIterator {
public:
    virtual ~ZProfilePrivateKeyIterator();
    // False at the end.
    virtual bool Next(ZUnicodeString& name, unsigned& type) = 0;
    virtual bool Next(ZUnicodeString& name) = 0;
};

// One key of a backend: the storage behind ZProfileKey. Every operation
// returns true on success; on failure the details stay in GetError().
//
// Setters (SetSecurity to SetDword) must keep nothing they cannot read back
// unchanged: before anything is stored they call CheckStorable, which asks
// AcceptsName and AcceptsText and, on a refusal, records
// ERROR_INVALID_PARAMETER in GetError(); the setter then fails with nothing
// written.
class ZUTILS_API ZProfilePrivateKey {
public:
    virtual ~ZProfilePrivateKey();

    virtual bool GetSecurity(const wchar_t* name, ZSecurityDescriptor& out) = 0;
    virtual bool GetStringList(const wchar_t* name, ZArray<ZUnicodeString>& out) = 0;
    // A null buffer asks for the size only. With a buffer, *size holds its
    // room on entry and the value's size on success; a buffer too small
    // fails and leaves *size as it was.
    virtual bool GetBinary(const wchar_t* name, void* buffer, size_t* size) = 0;
    virtual bool GetString(const wchar_t* name, ZUnicodeString& out) = 0;
    // A failed read leaves *out as it was.
    virtual bool GetDword(const wchar_t* name, unsigned long* out) = 0;

    virtual bool SetSecurity(const wchar_t* name, const ZSecurityDescriptor& security) = 0;
    virtual bool SetStringList(const wchar_t* name, const ZArray<ZUnicodeString>& values) = 0;
    virtual bool SetBinary(const wchar_t* name, const void* data, size_t size) = 0;
    virtual bool SetString(const wchar_t* name, const wchar_t* value) = 0;
    virtual bool SetDword(const wchar_t* name, unsigned long value) = 0;

    virtual bool DeleteValue(const wchar_t* name) = 0;
    // Removes the subkey with everything below it; a subkey that does not
    // exist counts as removed.
    virtual bool DeleteSubKey(const wchar_t* name) = 0;
    virtual bool HasSubKey(const wchar_t* name) = 0;
    // Whether name fits as a subkey name of this key. When error is not null
    // it receives a new record (code 0 on success) that the caller releases.
    virtual bool CheckNameLength(const std::wstring& name, IReportMessageParams** error) = 0;
    virtual bool IsWritable() = 0;
    virtual bool Reserved() = 0;
    // The key's own record, owned by the key.
    virtual IReportMessageParams* GetError() = 0;
    // Reads the stored values again over the ones in memory and writes them
    // all back at once.
    virtual void Rewrite() = 0;
    // Moves the values kept in the secondary store at secondaryPath into
    // this key's primary storage.
    virtual void MergeSecondary(const wchar_t* secondaryPath) = 0;
    // A new key owned by the caller; security (may be null) is given to
    // anything the subkey creates.
    virtual ZProfilePrivateKey* OpenSubKey(const wchar_t* name, const ZSecurityDescriptor* security,
                                           bool create) = 0;
    // A new iterator owned by the caller: values when values is true, else
    // subkeys. It stays usable after this key is destroyed.
    virtual ZProfilePrivateKeyIterator* CreateIterator(bool values) = 0;

    // Whether name can be stored as a value name and read back unchanged.
    // The base accepts every name.
    virtual bool AcceptsName(const wchar_t* name);
    // The same for a string value or one entry of a string list.
    virtual bool AcceptsText(const wchar_t* text);

    // The type code (0 to 3) of the value name in *type; false when the key
    // holds no value of that name. The base looks for the name, compared
    // exactly, in CreateIterator(true).
    virtual bool GetValueType(const wchar_t* name, unsigned* type);
    // Writes what this key changed to storage now: true once it is there
    // (or when nothing needed writing), else false with the reason in
    // GetError() and the changes still pending. The base knows of no
    // storage to write: false with ERROR_NOT_SUPPORTED.
    virtual bool Save();

protected:
    // For setters, before anything is stored: false, with
    // ERROR_INVALID_PARAMETER recorded in GetError(), when the name or one
    // of the texts is refused. A null text counts as empty.
    bool CheckStorable(const wchar_t* name);
    bool CheckStorable(const wchar_t* name, const wchar_t* text);
    bool CheckStorable(const wchar_t* name, const ZArray<ZUnicodeString>& texts);

    // GetSecurity for a backend that keeps access lists as string lists
    // (SetStoredSecurity) or as self-relative binary values: the string list
    // through ZSecurityFromLines, else the binary value through
    // ZSecurityFromBytes; a failure is recorded in GetError().
    bool GetStoredSecurity(const wchar_t* name, ZSecurityDescriptor& out);
    // SetSecurity as access lines (ToText) through SetStringList.
    bool SetStoredSecurity(const wchar_t* name, const ZSecurityDescriptor& security);

private:
    bool Refuse();
};
