/*
 * Moves single values between ProfileValue and a key, with one template for reading and one for
 * writing that both kinds of key share. The GetNumber and GetBytes overloads hide the differing
 * signatures: the compiler picks one by the type of key, so the templates need no branch for it.
 * The value's type decides which call is made and which field is used. Failure is a plain false,
 * and the caller fetches the error code from the key.
 */
#pragma once

#include <string>

#include "commands/ProfileTarget.h"
#include "support/Output.h"
#include "zutils/ZArray.h"
#include "zutils/ZProfileKey.h"
#include "zutils/ZRegistryKey.h"
#include "zutils/ZUnicodeString.h"

// Typed reads and writes shared by the INI and registry targets: ZProfileKey
// and ZRegistryKey offer the same value operations, apart from how a number
// and a binary size are passed back.
namespace tool {

inline bool GetNumber(ZProfileKey& key, const wchar_t* name, unsigned long& out) { return key.GetDword(name, out); }
inline bool GetNumber(ZRegistryKey& key, const wchar_t* name, unsigned long& out) { return key.GetDword(name, &out); }
inline bool GetBytes(ZProfileKey& key, const wchar_t* name, void* data, unsigned long& size)
{
    return key.GetBinary(name, data, size);
}
inline bool GetBytes(ZRegistryKey& key, const wchar_t* name, void* data, unsigned long& size)
{
    return key.GetBinary(name, data, &size);
}

// Reads name as type into out (whose type becomes type); false when the
// key does not hold it in that form.
template <class Key>
bool ReadTypedValue(Key& key, const std::wstring& name, ValueType type, ProfileValue& out)
{
    // The type is set before the read, so it stays in out even when the result is false; the data
    // fields are not cleared here.
    out.type = type;
    switch (type) {
    case ValueType::Dword: {
        unsigned long number = 0;
        if (!GetNumber(key, name.c_str(), number))
            return false;
        out.number = static_cast<std::uint32_t>(number);
        return true;
    }
    case ValueType::String: {
        ZUnicodeString text;
        if (!key.GetString(name.c_str(), text))
            return false;
        out.text = Utf8(static_cast<const wchar_t*>(text));
        return true;
    }
    case ValueType::Binary: {
        unsigned long size = 0;
        // The first call has no buffer and just asks for the size; the second fetches the data.
        // For a 16-byte value, size becomes 16, bytes grows to 16 and is then filled. An empty
        // value skips the second call. The last resize follows the size that call reports, should
        // it be smaller.
        if (!GetBytes(key, name.c_str(), nullptr, size))
            return false;
        out.bytes.resize(size);
        if (size > 0 && !GetBytes(key, name.c_str(), out.bytes.data(), size))
            return false;
        out.bytes.resize(size);
        return true;
    }
    case ValueType::Multi: {
        ZArray<ZUnicodeString> list;
        if (!key.GetStringList(name.c_str(), list))
            return false;
        for (const ZUnicodeString& entry : list)
            out.list.push_back(Utf8(static_cast<const wchar_t*>(entry)));
        return true;
    }
    case ValueType::Other:
        return false;
    }
    return false;
}

template <class Key>
bool WriteTypedValue(Key& key, const std::wstring& name, const ProfileValue& value)
{
    switch (value.type) {
    case ValueType::Dword:
        return key.SetDword(name.c_str(), value.number);
    case ValueType::String:
        return key.SetString(name.c_str(), Wide(value.text).c_str());
    case ValueType::Binary:
        return key.SetBinary(name.c_str(), value.bytes.data(), static_cast<unsigned long>(value.bytes.size()));
    case ValueType::Multi: {
        ZArray<ZUnicodeString> list;
        for (const std::string& entry : value.list)
            list.Add(ZUnicodeString(Wide(entry).c_str()));
        return key.SetStringList(name.c_str(), list);
    }
    // Other has no form that could be written, so the write is refused and nothing is sent to the
    // key.
    case ValueType::Other:
        return false;
    }
    return false;
}

}  // namespace tool
