#pragma once

#include <memory>
#include <string>

#include "zutils/ZArray.h"
#include "zutils/ZExport.h"
#include "zutils/ZProfilePrivateKey.h"
#include "zutils/ZUnicodeString.h"

class ZFileInformation;
class ZIniFileData;
class ZReportMessageParams;
class ZSecurityDescriptor;
struct ZIniFileContents;

// One key of an INI store. The key is a path without extension: its values
// live in path + ".ini", its subkey N is the folder path\N with its values
// in path\N.ini. Values named on the secondary-name list go to the same key
// of the secondary tree when the key has a secondary path.
//
// The first value operation reads both files (each under a shared lock on
// its bytes 0 to 3) and the key works on that snapshot; destruction writes
// back each file whose values changed. A save never loses what was there:
// the new contents are first made durable in a companion file beside the
// ".ini" (name + ".ini.new"), then the ".ini" is rewritten in place under an
// exclusive lock on its bytes 0 to 3, then the companion is removed. A load
// that finds a companion reads it instead, and the next save completes it.
// Lines after the first one that is not a record are kept as they are and
// written back after the records. A value found in the other tree's file
// (such as a password written before the secondary tree was used) moves to
// its own file when it changes: the secondary file is written first, and
// until the value's own file holds the new record, the file it leaves gets
// back only its old record, never the new value.
class ZUTILS_API ZIniFileKey : public ZProfilePrivateKey {
public:
    class Iterator;

    // create makes the missing folders of both paths now; a failure is kept
    // in GetError() and a later save tries again. A secondary path equal to
    // the primary one (ignoring case) counts as none.
    ZIniFileKey(const wchar_t* primaryPath, const wchar_t* secondaryPath, bool readOnly,
                const ZSecurityDescriptor* security, bool create);
    ZIniFileKey(const ZIniFileKey&) = delete;
    ZIniFileKey& operator=(const ZIniFileKey&) = delete;
    // Saves unless read-only.
    ~ZIniFileKey() override;

    bool GetSecurity(const wchar_t* name, ZSecurityDescriptor& out) override;
    bool GetStringList(const wchar_t* name, ZArray<ZUnicodeString>& out) override;
    bool GetBinary(const wchar_t* name, void* buffer, size_t* size) override;
    bool GetString(const wchar_t* name, ZUnicodeString& out) override;
    // "Is Session" and "Is Command List" answer 1 without reading values
    // while nothing has been read yet and the key's ".ini" file exists.
    bool GetDword(const wchar_t* name, unsigned long* out) override;
    bool SetSecurity(const wchar_t* name, const ZSecurityDescriptor& security) override;
    bool SetStringList(const wchar_t* name, const ZArray<ZUnicodeString>& values) override;
    // At most 0xFFFFFFFF bytes, the most a record can announce.
    bool SetBinary(const wchar_t* name, const void* data, size_t size) override;
    bool SetString(const wchar_t* name, const wchar_t* value) override;
    bool SetDword(const wchar_t* name, unsigned long value) override;
    bool DeleteValue(const wchar_t* name) override;
    // Subkey names are refused (ERROR_INVALID_PARAMETER) when empty or when
    // one of their components is empty or only dots and spaces, such as "."
    // and "..": they would name this key's folder or one above it.
    bool DeleteSubKey(const wchar_t* name) override;
    bool HasSubKey(const wchar_t* name) override;
    bool CheckNameLength(const std::wstring& name, IReportMessageParams** error) override;
    bool IsWritable() override;
    bool Reserved() override;
    IReportMessageParams* GetError() override;
    void Rewrite() override;
    // Refused (ERROR_INVALID_PARAMETER, nothing touched) for any spelling of
    // this key's own path, whose file the merge would delete.
    void MergeSecondary(const wchar_t* secondaryPath) override;
    // Null for a refused name (see DeleteSubKey), with the reason in this
    // key's GetError().
    ZProfilePrivateKey* OpenSubKey(const wchar_t* name, const ZSecurityDescriptor* security, bool create) override;
    ZProfilePrivateKeyIterator* CreateIterator(bool values) override;

    // Names and texts that would not read back as they were written: a name
    // with a double quote, and any text with CR, LF or an unpaired leading
    // surrogate (which UTF-8 cannot carry); names must not be empty either.
    bool AcceptsName(const wchar_t* name) override;
    bool AcceptsText(const wchar_t* text) override;
    // Looks the name up in the values read (reading them first if need be).
    bool GetValueType(const wchar_t* name, unsigned* type) override;

    // Writes each file whose values changed since the last save; what
    // destruction does. True when every such file was written (or nothing
    // needed writing); false for a read-only key, and when a file failed to
    // load earlier for any reason but being absent (it is then left as it
    // is) or could not be written; the reason is in GetError(), and the
    // changes stay pending for the next save. A step that meets a sharing,
    // access or lock violation (another program holding the file for a
    // moment) is tried again for about a second before the save fails.
    bool Save() override;

    const ZUnicodeString& GetPrimaryPath() const noexcept { return primaryPath; }
    const ZUnicodeString& GetSecondaryPath() const noexcept { return secondaryPath; }

    // The fixed value names kept in the secondary tree, in their order.
    static const ZArray<ZUnicodeString>& SecondaryValueNames();
    // Exact (case-sensitive) membership.
    static bool IsSecondaryValueName(const wchar_t* name);

private:
    ZIniFileContents& Contents();
    void LoadSide(unsigned side);
    bool StoreValue(const wchar_t* name, ZIniFileData* record);
    bool SaveRound(const bool want[2], bool wrote[2]);
    bool SaveSide(unsigned side);
    bool Refused();
    bool PrimaryFileExists();
    // Whether path, however spelt, is this key's own path.
    bool NamesThisKey(const wchar_t* path) const;

    ZUnicodeString primaryPath;
    ZUnicodeString secondaryPath;
    // Shared with value iterators, which may outlive the key.
    std::shared_ptr<ZIniFileContents> contents;
    bool readOnly;
    std::unique_ptr<ZFileInformation> primaryFileInfo;
    std::unique_ptr<ZReportMessageParams> lastError;
    std::unique_ptr<ZSecurityDescriptor> security;
};
