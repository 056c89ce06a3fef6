#include "zutils/ZProfilePrivateKey.h"

#include <windows.h>

#include <cwchar>
#include <memory>

#include "zutils/IReportMessageParams.h"
#include "zutils/ZArray.h"
#include "zutils/ZSecurityDescriptor.h"
#include "zutils/ZStoredSecurity.h"
#include "zutils/ZUnicodeString.h"

ZProfilePrivateKeyIterator::~ZProfilePrivateKeyIterator() = default;

ZProfilePrivateKey::~ZProfilePrivateKey() = default;

bool ZProfilePrivateKey::AcceptsName(const wchar_t*)
{
    return true;
}

bool ZProfilePrivateKey::AcceptsText(const wchar_t*)
{
    return true;
}

bool ZProfilePrivateKey::GetValueType(const wchar_t* name, unsigned* type)
{
    if (!name || !type)
        return false;
    const std::unique_ptr<ZProfilePrivateKeyIterator> values(CreateIterator(true));
    ZUnicodeString found;
    unsigned foundType = 0;
    while (values && values->Next(found, foundType)) {
        if (std::wcscmp(found, name) == 0) {
            *type = foundType;
            return true;
        }
    }
    return false;
}

bool ZProfilePrivateKey::Save()
{
    if (IReportMessageParams* error = GetError())
        error->Reset(ERROR_NOT_SUPPORTED);
    return false;
}

bool ZProfilePrivateKey::Refuse()
{
    if (IReportMessageParams* error = GetError())
        error->Reset(ERROR_INVALID_PARAMETER);
    return false;
}

bool ZProfilePrivateKey::CheckStorable(const wchar_t* name)
{
    return AcceptsName(name) ? true : Refuse();
}

bool ZProfilePrivateKey::CheckStorable(const wchar_t* name, const wchar_t* text)
{
    if (!CheckStorable(name))
        return false;
    return AcceptsText(text ? text : L"") ? true : Refuse();
}

bool ZProfilePrivateKey::CheckStorable(const wchar_t* name, const ZArray<ZUnicodeString>& texts)
{
    if (!CheckStorable(name))
        return false;
    for (size_t i = 0; i < texts.GetCount(); ++i) {
        if (!AcceptsText(texts[i]))
            return Refuse();
    }
    return true;
}

bool ZProfilePrivateKey::GetStoredSecurity(const wchar_t* name, ZSecurityDescriptor& out)
{
    ZArray<ZUnicodeString> lines;
    if (GetStringList(name, lines))
        return ZSecurityFromLines(lines, out, GetError());
    size_t size = 0;
    if (!GetBinary(name, nullptr, &size))
        return false;
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[size ? size : 1]);
    if (!GetBinary(name, bytes.get(), &size))
        return false;
    return ZSecurityFromBytes(bytes.get(), size, out, GetError());
}

bool ZProfilePrivateKey::SetStoredSecurity(const wchar_t* name, const ZSecurityDescriptor& security)
{
    ZSecurityDescriptor copy(security);
    ZArray<ZUnicodeString> lines;
    copy.ToText(lines, nullptr);
    return SetStringList(name, lines);
}
