#include "zutils/ZProfileKey.h"

#include <windows.h>

#include <climits>
#include <memory>

#include "zutils/IReportMessageParams.h"
#include "zutils/ZArray.h"
#include "zutils/ZProfileKeyIterator.h"
#include "zutils/ZProfilePrivateKey.h"
#include "zutils/ZProfilePrivateStore.h"
#include "zutils/ZProfileStore.h"
#include "zutils/ZUnicodeString.h"

ZProfileKey::ZProfileKey(ZProfileStore& store)
    : privateKey(store.GetPrivateStore() ? store.GetPrivateStore()->OpenRoot(store.IsReadOnly()) : nullptr)
{
}

ZProfileKey::ZProfileKey(ZProfileKey& parent, const wchar_t* name, bool create, const ZSecurityDescriptor* security)
    : privateKey(parent.privateKey ? parent.privateKey->OpenSubKey(name, security, create) : nullptr)
{
}

ZProfileKey::~ZProfileKey()
{
    delete privateKey;
}

bool ZProfileKey::GetDword(const wchar_t* name, unsigned long& value)
{
    unsigned long read = value;
    if (!privateKey || !privateKey->GetDword(name, &read))
        return false;
    value = read;
    return true;
}

bool ZProfileKey::GetString(const wchar_t* name, ZUnicodeString& value)
{
    return privateKey && privateKey->GetString(name, value);
}

bool ZProfileKey::GetStringList(const wchar_t* name, ZArray<ZUnicodeString>& values)
{
    return privateKey && privateKey->GetStringList(name, values);
}

bool ZProfileKey::GetBinary(const wchar_t* name, void* buffer, unsigned long& size)
{
    if (!privateKey)
        return false;
    size_t wide = size;
    const bool read = privateKey->GetBinary(name, buffer, &wide);
    // A size the caller's variable cannot hold must not reach it cut short.
    if (wide > ULONG_MAX) {
        if (IReportMessageParams* error = privateKey->GetError())
            error->Reset(ERROR_ARITHMETIC_OVERFLOW);
        return false;
    }
    size = static_cast<unsigned long>(wide);
    return read;
}

bool ZProfileKey::GetSecurity(const wchar_t* name, ZSecurityDescriptor& security)
{
    return privateKey && privateKey->GetSecurity(name, security);
}

bool ZProfileKey::SetDword(const wchar_t* name, unsigned long value)
{
    return privateKey && privateKey->SetDword(name, value);
}

bool ZProfileKey::SetString(const wchar_t* name, const wchar_t* value)
{
    return privateKey && privateKey->SetString(name, value);
}

bool ZProfileKey::SetStringList(const wchar_t* name, const ZArray<ZUnicodeString>& values)
{
    return privateKey && privateKey->SetStringList(name, values);
}

bool ZProfileKey::SetBinary(const wchar_t* name, const void* data, unsigned long size)
{
    return privateKey && privateKey->SetBinary(name, data, size);
}

bool ZProfileKey::SetSecurity(const wchar_t* name, const ZSecurityDescriptor& security)
{
    return privateKey && privateKey->SetSecurity(name, security);
}

bool ZProfileKey::DeleteValue(const wchar_t* name)
{
    return privateKey && privateKey->DeleteValue(name);
}

bool ZProfileKey::DeleteSubKey(const wchar_t* name)
{
    return privateKey && privateKey->DeleteSubKey(name);
}

bool ZProfileKey::HasSubKey(const wchar_t* name)
{
    return privateKey && privateKey->HasSubKey(name);
}

bool ZProfileKey::CheckNameLength(const std::wstring& name, IReportMessageParams** error)
{
    if (error)
        *error = nullptr;
    return privateKey && privateKey->CheckNameLength(name, error);
}

bool ZProfileKey::IsWritable()
{
    return privateKey && privateKey->IsWritable();
}

void ZProfileKey::Rewrite()
{
    if (privateKey)
        privateKey->Rewrite();
}

void ZProfileKey::MergeSecondary(const wchar_t* secondaryPath)
{
    if (privateKey)
        privateKey->MergeSecondary(secondaryPath);
}

bool ZProfileKey::GetValueType(const wchar_t* name, unsigned& type)
{
    unsigned found = 0;
    if (!privateKey || !privateKey->GetValueType(name, &found))
        return false;
    type = found;
    return true;
}

bool ZProfileKey::Save()
{
    return privateKey && privateKey->Save();
}

IReportMessageParams* ZProfileKey::GetError()
{
    return privateKey ? privateKey->GetError() : nullptr;
}

namespace {

bool CopyValue(ZProfileKey& destination, ZProfileKey& source, const wchar_t* name, unsigned type)
{
    switch (type) {
    case 0: {
        unsigned long number = 0;
        return source.GetDword(name, number) && destination.SetDword(name, number);
    }
    case 1: {
        ZUnicodeString text;
        return source.GetString(name, text) && destination.SetString(name, text);
    }
    case 2: {
        unsigned long size = 0;
        if (!source.GetBinary(name, nullptr, size))
            return false;
        std::unique_ptr<unsigned char[]> bytes(new unsigned char[size ? size : 1]);
        return source.GetBinary(name, bytes.get(), size) && destination.SetBinary(name, bytes.get(), size);
    }
    case 3: {
        ZArray<ZUnicodeString> list;
        return source.GetStringList(name, list) && destination.SetStringList(name, list);
    }
    default:
        return false;
    }
}

} // namespace

bool ZProfileKey::Copy(ZProfileKey& destination, ZProfileKey& source)
{
    ZUnicodeString name;
    unsigned type = 0;
    ZProfileKeyIterator values(source, true);
    while (values.Next(name, type)) {
        if (!CopyValue(destination, source, name, type))
            return false;
    }
    ZProfileKeyIterator subkeys(source, false);
    while (subkeys.Next(name)) {
        ZProfileKey from(source, name, false);
        // A backend may keep nothing for a subkey opened without create.
        ZProfileKey to(destination, name, true);
        if (!Copy(to, from))
            return false;
    }
    return true;
}

ZProfileCopyKey::ZProfileCopyKey(ZProfileStore& store) : ZProfileKey(store) {}

ZProfileCopyKey::ZProfileCopyKey(ZProfileKey& parent, const wchar_t* name, bool create,
    const ZSecurityDescriptor* security)
    : ZProfileKey(parent, name, create, security)
{
}

ZProfileCopyKey::~ZProfileCopyKey() = default;
