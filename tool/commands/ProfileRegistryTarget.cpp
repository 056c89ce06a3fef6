// The registry side of `zutils profile`: one key opened through ZRegistryKey.
#include <windows.h>

#include <memory>

#include "commands/ProfileTarget.h"
#include "commands/ProfileValues.h"
#include "support/Output.h"
#include "zutils/ZArray.h"
#include "zutils/ZRegistryKey.h"
#include "zutils/ZUnicodeString.h"

namespace tool {

namespace {

// One root under both spellings that a user may type. The short name is also the one a target
// shows, whichever spelling was given.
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
    // The comparison is ordinal and, through TRUE, ignores case, so "hkcu" finds HKCU whatever the
    // user's locale. The -1 lengths say that both strings end at their terminator.
    return CompareStringOrdinal(Wide(a).c_str(), -1, Wide(b).c_str(), -1, TRUE) == CSTR_EQUAL;
}

ValueType FromRegistryType(unsigned long type)
{
    switch (type) {
    case REG_DWORD:
        return ValueType::Dword;
    // Both string types share one ValueType; a caller that needs to tell them apart finds the
    // registry's own code in otherType, which ReadValue fills in.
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
    // Called after something has failed, so a code of 0 must not get out, as callers would take it
    // for success. ERROR_INVALID_FUNCTION, which is 1, stands in for it.
    const std::uint32_t code = key.GetError()->GetCode();
    return code != 0 ? code : ERROR_INVALID_FUNCTION;
}

// 0 when a listing ended because nothing was left, else why it ended.
std::uint32_t EndOfListing(ZRegistryKey& key)
{
    // This reads the error left by the last enumeration call, so it has to come straight after the
    // loop, before another operation on the key. A loop that stopped with code 0 counts as a
    // failure, since ErrorOf turns that into ERROR_INVALID_FUNCTION.
    const std::uint32_t code = key.GetError()->GetCode();
    return code == ERROR_NO_MORE_ITEMS ? 0 : ErrorOf(key);
}

// Holds a root handle and the path below it, and opens the key anew in each operation with the
// access that the operation needs. The last constructor argument is true in Set alone, the one
// operation that may create the key.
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
        ZUnicodeString name;
        // The loop ends when EnumSubKey returns false, which happens both at the end and on an
        // error. EndOfListing tells the two apart, so a listing cut short is not passed off as
        // complete.
        for (unsigned long index = 0; key.EnumSubKey(index, name); ++index)
            subkeys.push_back(Utf8(static_cast<const wchar_t*>(name)));
        if (const std::uint32_t error = EndOfListing(key); error != 0) {
            problem = "cannot list the subkeys of " + Describe();
            return error;
        }
        unsigned long type = 0;
        for (unsigned long index = 0; key.EnumValue(index, name, type); ++index) {
            NamedValue named{Utf8(static_cast<const wchar_t*>(name)), {}};
            ReadValue(key, static_cast<const wchar_t*>(name), type, named.value);
            values.push_back(std::move(named));
        }
        if (const std::uint32_t error = EndOfListing(key); error != 0) {
            problem = "cannot list the values of " + Describe();
            return error;
        }
        return 0;
    }

    std::uint32_t Get(const std::string& name, ProfileValue& out, std::string& problem) override
    {
        ZRegistryKey key(root, Path(parts.size()).c_str(), KEY_READ, 0, nullptr, false);
        if (!key.IsOpen())
            return Missing(key, problem);
        const std::wstring wide = Wide(name);
        unsigned long type = 0;
        // The stored type is looked up first because it decides which typed read follows. A
        // missing value and one that cannot be read thus get separate messages.
        if (!key.GetValueType(wide.c_str(), type)) {
            problem = "no value '" + name + "' in " + Describe();
            return ErrorOf(key);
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
        if (!WriteTypedValue(key, Wide(name), value)) {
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
        // The parent is opened, not the key itself, because deletion names a subkey. For
        // HKCU\Software\Example, parts holds two names: Path(1) is "Software" and back() is
        // "Example". HKCU\Software alone has one part and was refused above.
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
        // Joins the first count parts and leaves out the root, which is passed to ZRegistryKey as
        // a handle. With {"Software", "ZUtils"}, a count of 1 gives "Software", 2 gives
        // "Software\ZUtils" and 0 gives an empty string. Text() puts the root's name in front for
        // display.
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

    static bool ReadValue(ZRegistryKey& key, const std::wstring& name, unsigned long type, ProfileValue& out)
    {
        out = ProfileValue();
        // Set for every type, not just for Other: a REG_EXPAND_SZ value ends as String with
        // otherType 2.
        out.otherType = type;
        const ValueType kind = FromRegistryType(type);
        // A type without a ValueType of its own, such as REG_QWORD, is not a failure here: it is
        // returned with its code and no data. ReadTypedValue would answer false for it.
        if (kind == ValueType::Other) {
            out.type = kind;
            return true;
        }
        return ReadTypedValue(key, name, kind, out);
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
    // The separator added at the end closes the last part, so no extra step is needed after the
    // loop. "a//b/." gives "a" and "b": the empty part and the "." are dropped, while ".." is kept
    // as an ordinary name.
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
            // The root's name is taken off because the handle now stands for it:
            // "HKEY_LOCAL_MACHINE\Software" becomes HKLM with the single part "Software". A root
            // alone leaves no parts, and the target is then the root key. The erase happens just
            // before returning, so the message after the loop still finds the name in front.
            parts.erase(parts.begin());
            return std::make_unique<RegistryTarget>(root.key, root.shortName, std::move(parts));
        }
    }
    problem = "'" + parts.front() + "' is not a registry root (HKCU, HKLM, HKCR, HKU or HKCC)";
    return nullptr;
}

}  // namespace tool
