// The registry side of `zutils profile`: one key opened through ZRegistryKey.
#include <windows.h>

#include <memory>

#include "commands/ProfileTarget.h"
#include "support/Output.h"
#include "zutils/ZArray.h"
#include "zutils/ZRegistryKey.h"
#include "zutils/ZUnicodeString.h"

namespace tool {

namespace {

struct RootName {
    const char* shortName;
    const char* longName;
    HKEY key;
};

const RootName roots[] = {
    {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
    {"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
    {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
    {"HKU", "HKEY_USERS", HKEY_USERS},
    {"HKCC", "HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
};

bool SameName(const std::string& a, const char* b)
{
    return CompareStringOrdinal(Wide(a).c_str(), -1, Wide(b).c_str(), -1, TRUE) == CSTR_EQUAL;
}

ValueType FromRegistryType(DWORD type)
{
    switch (type) {
    case REG_DWORD:
        return ValueType::Dword;
    case REG_SZ:
    case REG_EXPAND_SZ:
        return ValueType::String;
    case REG_BINARY:
        return ValueType::Binary;
    case REG_MULTI_SZ:
        return ValueType::Multi;
    default:
        return ValueType::Other;
    }
}

std::uint32_t ErrorOf(ZRegistryKey& key)
{
    const std::uint32_t code = key.GetError()->GetCode();
    return code != 0 ? code : ERROR_INVALID_FUNCTION;
}

class RegistryTarget : public ProfileTarget {
public:
    RegistryTarget(HKEY root, std::string rootName, std::vector<std::string> parts)
        : root(root), rootName(std::move(rootName)), parts(std::move(parts))
    {
    }

    std::string Describe() const override { return "registry key " + Text(parts.size()); }
    std::string Store() const override { return "registry"; }
    std::string KeyPath() const override { return Text(parts.size()); }

    std::uint32_t List(std::vector<std::string>& subkeys, std::vector<NamedValue>& values,
                       std::string& problem) override
    {
        ZRegistryKey key(root, Path(parts.size()).c_str(), KEY_READ, 0, nullptr, false);
        if (!key.IsOpen())
            return Missing(key, problem);
        // ZRegistryKey reads values by name only: the names and types come
        // from the platform's enumeration on its handle.
        for (DWORD index = 0;; ++index) {
            std::wstring name(256, L'\0');
            DWORD length = static_cast<DWORD>(name.size());
            if (RegEnumKeyExW(key.GetHandle(), index, name.data(), &length, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS)
                break;
            name.resize(length);
            subkeys.push_back(Utf8(name));
        }
        for (DWORD index = 0;; ++index) {
            std::wstring name(16384, L'\0');
            DWORD length = static_cast<DWORD>(name.size());
            DWORD type = 0;
            if (RegEnumValueW(key.GetHandle(), index, name.data(), &length, nullptr, &type, nullptr, nullptr) !=
                ERROR_SUCCESS)
                break;
            name.resize(length);
            NamedValue named{Utf8(name), {}};
            ReadValue(key, name, type, named.value);
            values.push_back(std::move(named));
        }
        return 0;
    }

    std::uint32_t Get(const std::string& name, ProfileValue& out, std::string& problem) override
    {
        ZRegistryKey key(root, Path(parts.size()).c_str(), KEY_READ, 0, nullptr, false);
        if (!key.IsOpen())
            return Missing(key, problem);
        const std::wstring wide = Wide(name);
        DWORD type = 0;
        if (RegQueryValueExW(key.GetHandle(), wide.c_str(), nullptr, &type, nullptr, nullptr) != ERROR_SUCCESS) {
            problem = "no value '" + name + "' in " + Describe();
            return ERROR_FILE_NOT_FOUND;
        }
        if (!ReadValue(key, wide, type, out)) {
            problem = "cannot read '" + name + "' from " + Describe();
            return ErrorOf(key);
        }
        return 0;
    }

    std::uint32_t Set(const std::string& name, const ProfileValue& value, std::string& problem) override
    {
        ZRegistryKey key(root, Path(parts.size()).c_str(), KEY_READ | KEY_WRITE, 0, nullptr, true);
        if (!key.IsOpen()) {
            problem = "cannot create " + Describe();
            return ErrorOf(key);
        }
        if (!WriteValue(key, Wide(name), value)) {
            problem = "cannot store '" + name + "' in " + Describe();
            return ErrorOf(key);
        }
        return 0;
    }

    std::uint32_t DeleteValue(const std::string& name, std::string& problem) override
    {
        ZRegistryKey key(root, Path(parts.size()).c_str(), KEY_READ | KEY_WRITE, 0, nullptr, false);
        if (!key.IsOpen())
            return Missing(key, problem);
        if (!key.DeleteValue(Wide(name).c_str())) {
            problem = "cannot delete '" + name + "' from " + Describe();
            return ErrorOf(key);
        }
        return 0;
    }

    std::uint32_t DeleteKey(std::string& problem) override
    {
        // A slip of the hand must not take HKCU\Software with it.
        if (parts.size() < 2) {
            problem = "refusing to delete " + Describe() + ": name a key at least two levels below the root";
            return ERROR_INVALID_PARAMETER;
        }
        ZRegistryKey parent(root, Path(parts.size() - 1).c_str(), KEY_READ | KEY_WRITE, 0, nullptr, false);
        if (!parent.IsOpen() || !parent.HasSubKey(Wide(parts.back()).c_str())) {
            problem = "no " + Describe();
            return ERROR_FILE_NOT_FOUND;
        }
        if (!parent.DeleteSubKey(Wide(parts.back()).c_str())) {
            problem = "cannot delete " + Describe();
            return ErrorOf(parent);
        }
        return 0;
    }

private:
    std::wstring Path(std::size_t count) const
    {
        std::wstring path;
        for (std::size_t i = 0; i < count; ++i)
            path += (i == 0 ? L"" : L"\\") + Wide(parts[i]);
        return path;
    }

    std::string Text(std::size_t count) const { return rootName + (count == 0 ? "" : "\\" + Utf8(Path(count))); }

    std::uint32_t Missing(ZRegistryKey& key, std::string& problem) const
    {
        problem = "cannot open " + Describe();
        return ErrorOf(key);
    }

    static bool ReadValue(ZRegistryKey& key, const std::wstring& name, DWORD type, ProfileValue& out)
    {
        out = ProfileValue();
        out.type = FromRegistryType(type);
        out.otherType = type;
        switch (out.type) {
        case ValueType::Dword: {
            unsigned long number = 0;
            if (!key.GetDword(name.c_str(), &number))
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
            if (!key.GetBinary(name.c_str(), nullptr, &size))
                return false;
            out.bytes.resize(size);
            if (size > 0 && !key.GetBinary(name.c_str(), out.bytes.data(), &size))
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
            return true;
        }
        return false;
    }

    static bool WriteValue(ZRegistryKey& key, const std::wstring& name, const ProfileValue& value)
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
        case ValueType::Other:
            return false;
        }
        return false;
    }

    HKEY root;
    std::string rootName;
    std::vector<std::string> parts;
};

}  // namespace

std::vector<std::string> SplitKeyPath(const std::string& path)
{
    std::vector<std::string> parts;
    std::string part;
    for (const char c : path + "\\") {
        if (c != '\\' && c != '/') {
            part += c;
            continue;
        }
        if (!part.empty() && part != ".")
            parts.push_back(part);
        part.clear();
    }
    return parts;
}

std::unique_ptr<ProfileTarget> MakeRegistryTarget(const std::string& path, std::string& problem)
{
    std::vector<std::string> parts = SplitKeyPath(path);
    if (parts.empty()) {
        problem = "--registry needs ROOT\\PATH, such as HKCU\\Software\\Example";
        return nullptr;
    }
    for (const RootName& root : roots) {
        if (SameName(parts.front(), root.shortName) || SameName(parts.front(), root.longName)) {
            parts.erase(parts.begin());
            return std::make_unique<RegistryTarget>(root.key, root.shortName, std::move(parts));
        }
    }
    problem = "'" + parts.front() + "' is not a registry root (HKCU, HKLM, HKCR, HKU or HKCC)";
    return nullptr;
}

}  // namespace tool
