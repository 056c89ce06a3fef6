#include "zutils/ZRegistryKey.h"

#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/ZFreeBlock.h"
#include "foundation/ZLastErrorOr.h"
#include "zutils/ZArray.h"
#include "zutils/ZLocalMemory.h"
#include "zutils/ZSecurityDescriptor.h"
#include "zutils/ZStoredSecurity.h"
#include "zutils/ZUnicodeString.h"

namespace {

// A value that keeps changing size is given up on after this many reads.
constexpr int readAttempts = 8;

// Bytes read from the registry, wiped when dropped: values may be secrets.
class ZWipedBytes {
public:
    ZWipedBytes() = default;
    ZWipedBytes(const ZWipedBytes&) = delete;
    ZWipedBytes& operator=(const ZWipedBytes&) = delete;
    ~ZWipedBytes() { Wipe(); }

    // Room for size bytes (at least one, so the pointer is never null).
    BYTE* Reserve(size_t size)
    {
        Wipe();
        bytes.assign(size ? size : 1, 0);
        used = 0;
        return bytes.data();
    }
    void SetUsed(size_t size) noexcept { used = size < bytes.size() ? size : bytes.size(); }
    const BYTE* Data() const noexcept { return bytes.data(); }
    size_t Size() const noexcept { return used; }
    // Whole UTF-16 code units only: an odd last byte is not part of any.
    const wchar_t* Characters() const noexcept { return reinterpret_cast<const wchar_t*>(bytes.data()); }
    size_t CharacterCount() const noexcept { return used / sizeof(wchar_t); }

private:
    void Wipe() noexcept
    {
        if (!bytes.empty())
            ZWipeBlock(bytes.data(), bytes.size());
    }

    std::vector<BYTE> bytes;
    size_t used = 0;
};

// The value's type and bytes, read again while it grows between the size
// query and the read.
LSTATUS ReadValue(HKEY key, const wchar_t* name, DWORD& type, ZWipedBytes& data)
{
    DWORD size = 0;
    LSTATUS result = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
    if (result != ERROR_SUCCESS)
        return result;
    for (int attempt = 0; attempt < readAttempts; ++attempt) {
        BYTE* room = data.Reserve(size);
        DWORD read = size;
        result = RegQueryValueExW(key, name, nullptr, &type, room, &read);
        if (result == ERROR_MORE_DATA) {
            size = read > size ? read : size + 2;
            continue;
        }
        if (result != ERROR_SUCCESS)
            return result;
        data.SetUsed(read < size ? read : size);
        return ERROR_SUCCESS;
    }
    return ERROR_MORE_DATA;
}

void SetText(ZUnicodeString& out, const wchar_t* characters, size_t count)
{
    out.Empty();
    wchar_t* buffer = out.GetBuffer(count);
    std::wmemcpy(buffer, characters, count);
    out.ReleaseBuffer(count);
}

// False with the error code when the expansion fails.
bool Expand(ZUnicodeString& text, DWORD& error)
{
    DWORD needed = ExpandEnvironmentStringsW(text, nullptr, 0);
    for (int attempt = 0; attempt < readAttempts; ++attempt) {
        if (needed == 0) {
            error = ZLastErrorOr(ERROR_INVALID_DATA);
            return false;
        }
        std::vector<wchar_t> buffer(needed);
        const DWORD written = ExpandEnvironmentStringsW(text, buffer.data(), needed);
        if (written == 0) {
            error = ZLastErrorOr(ERROR_INVALID_DATA);
            return false;
        }
        if (written > needed) {
            // The environment changed between the two calls.
            needed = written;
            continue;
        }
        const size_t length = wcsnlen(buffer.data(), written - 1);
        SetText(text, buffer.data(), length);
        ZWipeBlock(buffer.data(), buffer.size() * sizeof(wchar_t));
        return true;
    }
    error = ERROR_INSUFFICIENT_BUFFER;
    return false;
}

// Room for any registry name: keys have at most 255 characters, values
// 16383.
constexpr size_t longestName = 32768;

// A name enumerate(buffer, &length) writes, into room that starts at 256
// characters and doubles while the call answers ERROR_MORE_DATA.
template <typename Enumerate>
LSTATUS EnumName(std::wstring& name, Enumerate&& enumerate)
{
    std::vector<wchar_t> buffer(256);
    for (;;) {
        DWORD length = static_cast<DWORD>(buffer.size());
        const LSTATUS result = enumerate(buffer.data(), &length);
        if (result == ERROR_MORE_DATA && buffer.size() < longestName) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (result == ERROR_SUCCESS)
            name.assign(buffer.data(), wcsnlen(buffer.data(), length < buffer.size() ? length : buffer.size()));
        return result;
    }
}

LSTATUS EnumSubKeyName(HKEY key, DWORD index, std::wstring& name)
{
    return EnumName(name, [&](wchar_t* buffer, DWORD* length) {
        return RegEnumKeyExW(key, index, buffer, length, nullptr, nullptr, nullptr, nullptr);
    });
}

// A subkey name must name something below the key: no empty part.
bool IsSubKeyName(const wchar_t* name)
{
    if (!name || !*name)
        return false;
    const size_t length = std::wcslen(name);
    return name[0] != L'\\' && name[length - 1] != L'\\' && !std::wcsstr(name, L"\\\\");
}

} // namespace

ZRegistryKey::ZRegistryKey(HKEY parentKey, const wchar_t* subPath, REGSAM requested, DWORD options,
    SECURITY_ATTRIBUTES* attributes, bool create)
    : parent(parentKey), path(subPath ? subPath : L""), access(requested),
      disposition(REG_OPENED_EXISTING_KEY)
{
    LSTATUS result;
    if (create) {
        result = RegCreateKeyExW(parent, path.c_str(), 0, nullptr, options, access, attributes, key.put(),
            &disposition);
    } else {
        result = RegOpenKeyExW(parent, path.c_str(), 0, access, key.put());
    }
    // After a failure the out-parameter holds nothing that could be closed.
    if (!Record(result))
        static_cast<void>(key.detach());
}

ZRegistryKey::~ZRegistryKey() = default;

bool ZRegistryKey::Record(LSTATUS result)
{
    lastError.Reset(static_cast<unsigned>(result));
    return result == ERROR_SUCCESS;
}

bool ZRegistryKey::Fail(DWORD code)
{
    lastError.Reset(code);
    return false;
}

std::wstring ZRegistryKey::SubKeyPath(const wchar_t* name) const
{
    // A key opened on its parent itself has no path to put in front.
    if (path.empty())
        return name;
    return path + L"\\" + name;
}

bool ZRegistryKey::GetSecurity(const wchar_t* name, ZSecurityDescriptor& out)
{
    ZArray<ZUnicodeString> lines;
    if (GetStringList(name, lines))
        return ZSecurityFromLines(lines, out, &lastError);
    unsigned long size = 0;
    if (!GetBinary(name, nullptr, &size))
        return false;
    ZWipedBytes bytes;
    BYTE* room = bytes.Reserve(size);
    if (!GetBinary(name, room, &size))
        return false;
    bytes.SetUsed(size);
    return ZSecurityFromBytes(bytes.Data(), bytes.Size(), out, &lastError);
}

bool ZRegistryKey::GetStringList(const wchar_t* name, ZArray<ZUnicodeString>& out)
{
    if (!key)
        return false;
    DWORD type = REG_NONE;
    ZWipedBytes data;
    if (!Record(ReadValue(key.get(), name, type, data)))
        return false;
    if (type != REG_MULTI_SZ)
        return Fail(ERROR_DATATYPE_MISMATCH);
    const wchar_t* characters = data.Characters();
    const size_t count = data.CharacterCount();
    out.RemoveAll();
    size_t position = 0;
    while (position < count) {
        const wchar_t* found = std::wmemchr(characters + position, L'\0', count - position);
        const size_t end = found ? static_cast<size_t>(found - characters) : count;
        // The empty string that closes the list; one before it is an entry.
        if (end == position && end + 1 >= count)
            break;
        ZUnicodeString entry;
        SetText(entry, characters + position, end - position);
        out.Add(entry);
        position = end + 1;
    }
    return true;
}

bool ZRegistryKey::GetBinary(const wchar_t* name, void* data, unsigned long* size)
{
    if (!key)
        return false;
    if (!size)
        return Fail(ERROR_INVALID_PARAMETER);
    DWORD type = REG_NONE;
    DWORD needed = 0;
    if (!Record(RegQueryValueExW(key.get(), name, nullptr, &type, nullptr, &needed)))
        return false;
    if (type != REG_BINARY)
        return Fail(ERROR_DATATYPE_MISMATCH);
    DWORD room = *size;
    if (!Record(RegQueryValueExW(key.get(), name, nullptr, &type, static_cast<BYTE*>(data), data ? &room : &needed))) {
        if (lastError.GetCode() == ERROR_MORE_DATA)
            *size = room;
        return false;
    }
    if (type != REG_BINARY)
        return Fail(ERROR_DATATYPE_MISMATCH);
    *size = data ? room : needed;
    return true;
}

bool ZRegistryKey::GetString(const wchar_t* name, ZUnicodeString& out)
{
    if (!key)
        return false;
    DWORD type = REG_NONE;
    ZWipedBytes data;
    if (!Record(ReadValue(key.get(), name, type, data)))
        return false;
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        return Fail(ERROR_DATATYPE_MISMATCH);
    ZUnicodeString text;
    if (out.GetSensitive() == Str::Sensitive)
        text.SetSensitive(Str::Sensitive);
    SetText(text, data.Characters(), wcsnlen(data.Characters(), data.CharacterCount()));
    DWORD error = 0;
    if (type == REG_EXPAND_SZ && !Expand(text, error))
        return Fail(error);
    out = text;
    return true;
}

bool ZRegistryKey::GetDword(const wchar_t* name, unsigned long* out)
{
    if (!key)
        return false;
    if (!out)
        return Fail(ERROR_INVALID_PARAMETER);
    DWORD type = REG_NONE;
    ZWipedBytes data;
    if (!Record(ReadValue(key.get(), name, type, data)))
        return false;
    if (type != REG_DWORD)
        return Fail(ERROR_DATATYPE_MISMATCH);
    if (data.Size() != sizeof(DWORD))
        return Fail(ERROR_INVALID_DATA);
    DWORD value = 0;
    std::memcpy(&value, data.Data(), sizeof(value));
    *out = value;
    return true;
}

bool ZRegistryKey::SetSecurity(const wchar_t* name, const ZSecurityDescriptor& security)
{
    if (!key)
        return false;
    ZSecurityDescriptor copy(security);
    const ZLocalMemory<> relative(copy.MakeSelfRelative());
    if (!relative) {
        lastError.CopyFrom(&copy.LastError());
        if (lastError.GetCode() == 0)
            lastError.Reset(ERROR_INVALID_SECURITY_DESCR);
        return false;
    }
    return SetBinary(name, relative.get(), GetSecurityDescriptorLength(relative.get()));
}

bool ZRegistryKey::SetStringList(const wchar_t* name, const ZArray<ZUnicodeString>& values)
{
    if (!key)
        return false;
    std::vector<wchar_t> data;
    for (const ZUnicodeString& value : values) {
        const size_t length = value.GetLength();
        const wchar_t* characters = value;
        // A NUL inside would split the entry in two when read back.
        if (std::wmemchr(characters, L'\0', length))
            return Fail(ERROR_INVALID_PARAMETER);
        data.insert(data.end(), characters, characters + length);
        data.push_back(L'\0');
    }
    data.push_back(L'\0');
    const size_t bytes = data.size() * sizeof(wchar_t);
    if (bytes > MAXDWORD)
        return Fail(ERROR_INVALID_PARAMETER);
    const bool written = Record(RegSetValueExW(key.get(), name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
        static_cast<DWORD>(bytes)));
    ZWipeBlock(data.data(), bytes);
    return written;
}

bool ZRegistryKey::SetBinary(const wchar_t* name, const void* data, unsigned long size)
{
    if (!key)
        return false;
    return Record(RegSetValueExW(key.get(), name, 0, REG_BINARY, static_cast<const BYTE*>(data), size));
}

bool ZRegistryKey::SetString(const wchar_t* name, const wchar_t* value)
{
    if (!key)
        return false;
    const wchar_t* text = value ? value : L"";
    const size_t bytes = (std::wcslen(text) + 1) * sizeof(wchar_t);
    if (bytes > MAXDWORD)
        return Fail(ERROR_INVALID_PARAMETER);
    return Record(RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), static_cast<DWORD>(bytes)));
}

bool ZRegistryKey::SetDword(const wchar_t* name, unsigned long value)
{
    if (!key)
        return false;
    const DWORD number = value;
    return Record(RegSetValueExW(key.get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof(number)));
}

bool ZRegistryKey::DeleteValue(const wchar_t* name)
{
    if (!key)
        return false;
    return Record(RegDeleteValueW(key.get(), name));
}

bool ZRegistryKey::DeleteSubKey(const wchar_t* name)
{
    if (!IsSubKeyName(name))
        return Fail(ERROR_INVALID_PARAMETER);
    const std::wstring fullPath = SubKeyPath(name);
    ZRegistryKey child(parent, fullPath.c_str(), KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS, 0, nullptr, false);
    if (!child.IsOpen()) {
        lastError = child.lastError;
        return false;
    }
    std::vector<std::wstring> names;
    DWORD count = 0;
    if (RegQueryInfoKeyW(child.key.get(), nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr,
            nullptr, nullptr)
        == ERROR_SUCCESS) {
        for (DWORD index = count; index-- > 0;) {
            std::wstring subName;
            if (EnumSubKeyName(child.key.get(), index, subName) != ERROR_SUCCESS)
                break;
            names.push_back(std::move(subName));
        }
    }
    bool deleted = true;
    for (const std::wstring& subName : names) {
        if (!child.DeleteSubKey(subName.c_str())) {
            lastError = child.lastError;
            deleted = false;
            break;
        }
    }
    if (!deleted)
        return false;
    return Record(RegDeleteKeyW(parent, fullPath.c_str()));
}

bool ZRegistryKey::HasSubKey(const wchar_t* name)
{
    if (!IsSubKeyName(name))
        return false;
    ZRegistryKeyHandle opened;
    return RegOpenKeyExW(parent, SubKeyPath(name).c_str(), 0, KEY_READ, opened.put()) == ERROR_SUCCESS;
}

bool ZRegistryKey::IsWritable()
{
    const REGSAM needed = KEY_SET_VALUE | KEY_CREATE_SUB_KEY;
    return (access & needed) == needed;
}

bool ZRegistryKey::SetKeySecurity(const SECURITY_ATTRIBUTES* attributes)
{
    lastError.Reset(0);
    if (!attributes)
        return true;
    if (!attributes->lpSecurityDescriptor)
        return Fail(ERROR_INVALID_PARAMETER);
    if (!key)
        return Fail(ERROR_INVALID_HANDLE);
    ZRegistryKeyHandle writable;
    if (!Record(RegOpenKeyExW(key.get(), nullptr, 0, WRITE_DAC, writable.put())))
        return false;
    return Record(RegSetKeySecurity(writable.get(), DACL_SECURITY_INFORMATION, attributes->lpSecurityDescriptor));
}

IReportMessageParams* ZRegistryKey::GetError()
{
    return &lastError;
}

bool ZRegistryKey::GetKeySecurity(ZSecurityDescriptor& out)
{
    if (!key)
        return false;
    const SECURITY_INFORMATION parts = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION
        | DACL_SECURITY_INFORMATION;
    DWORD size = 0;
    LSTATUS result = RegGetKeySecurity(key.get(), parts, nullptr, &size);
    ZWipedBytes bytes;
    for (int attempt = 0; attempt < readAttempts && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        DWORD room = size;
        result = RegGetKeySecurity(key.get(), parts, bytes.Reserve(room), &room);
        if (result == ERROR_SUCCESS)
            bytes.SetUsed(room);
        size = room > size ? room : size + 64;
    }
    if (!Record(result))
        return false;
    return ZSecurityFromBytes(bytes.Data(), bytes.Size(), out, &lastError);
}

bool ZRegistryKey::EnumSubKey(unsigned long index, ZUnicodeString& name)
{
    if (!key)
        return false;
    std::wstring found;
    if (!Record(EnumSubKeyName(key.get(), index, found)))
        return false;
    SetText(name, found.data(), found.size());
    return true;
}

bool ZRegistryKey::EnumValue(unsigned long index, ZUnicodeString& name, unsigned long& type)
{
    if (!key)
        return false;
    std::wstring found;
    DWORD foundType = REG_NONE;
    const LSTATUS result = EnumName(found, [&](wchar_t* buffer, DWORD* length) {
        return RegEnumValueW(key.get(), index, buffer, length, nullptr, &foundType, nullptr, nullptr);
    });
    if (!Record(result))
        return false;
    SetText(name, found.data(), found.size());
    type = foundType;
    return true;
}

bool ZRegistryKey::GetValueType(const wchar_t* name, unsigned long& type)
{
    if (!key)
        return false;
    DWORD found = REG_NONE;
    if (!Record(RegQueryValueExW(key.get(), name, nullptr, &found, nullptr, nullptr)))
        return false;
    type = found;
    return true;
}
