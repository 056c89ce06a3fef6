// The INI store side of `zutils profile`: a key of a ZIniFileStore tree.
#include <windows.h>

#include <memory>

#include "commands/ProfileTarget.h"
#include "commands/ProfileValues.h"
#include "support/Output.h"
#include "zutils/IReportMessageParams.h"
#include "zutils/ZArray.h"
#include "zutils/ZFolderOperations.h"
#include "zutils/ZIniFileStoreFactory.h"
#include "zutils/ZProfileKey.h"
#include "zutils/ZProfileKeyIterator.h"
#include "zutils/ZProfileStore.h"
#include "zutils/ZUnicodeString.h"

namespace tool {

namespace {

// These codes are the store's own: 3 is a string list here, while in the registry 3 is REG_BINARY,
// so each target keeps its own mapping. A code outside 0 to 3 becomes Other, which ReadTypedValue
// answers with false.
ValueType FromIniType(unsigned type)
{
    switch (type) {
    case 0:
        return ValueType::Dword;
    case 1:
        return ValueType::String;
    case 2:
        return ValueType::Binary;
    case 3:
        return ValueType::Multi;
    default:
        return ValueType::Other;
    }
}

// The key's record of its last failure, or fallback when it has none.
std::uint32_t ErrorOf(ZProfileKey& key, std::uint32_t fallback)
{
    // Callers return this result as the outcome of the operation, where 0 would read as success;
    // hence a record with code 0 counts the same as no record.
    IReportMessageParams* error = key.GetError();
    return error != nullptr && error->GetCode() != 0 ? error->GetCode() : fallback;
}

bool IsFolder(const std::wstring& path)
{
    // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit among them, so it must be ruled
    // out first; otherwise a path that does not exist would pass as a folder.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A store with the chain of keys from its root down to the target key.
class OpenKey {
public:
    OpenKey(const std::wstring& folder, const std::wstring& secondary, bool readOnly)
        : factory(folder.c_str(), secondary.c_str()), store(&factory, readOnly)
    {
    }

    // Opens every part below the root; without create, a part that does not
    // exist ends the walk with false and its name in missing.
    bool Walk(const std::vector<std::string>& parts, bool create, std::string& missing)
    {
        // Each key is built from its parent, so the walk goes top down and Current() moves one
        // level deeper with each push. For "Sessions\Build Server" the first turn opens Sessions
        // under the root, the second Build Server under Sessions. An empty list leaves the root as
        // the current key.
        for (const std::string& part : parts) {
            ZProfileKey& parent = Current();
            const std::wstring name = Wide(part);
            if (!create && !parent.HasSubKey(name.c_str())) {
                missing = part;
                return false;
            }
            chain.push_back(std::make_unique<ZProfileKey>(parent, name.c_str(), create));
        }
        return true;
    }

    ZProfileKey& Current() { return chain.empty() ? store.GetRootKey() : *chain.back(); }
    // With a chain of one key the parent is the root. With an empty chain it is the root too, the
    // same key as Current(), which is why DeleteKey turns the root away before it comes here.
    ZProfileKey& Parent() { return chain.size() < 2 ? store.GetRootKey() : *chain[chain.size() - 2]; }

    // Destroys the keys, deepest first: that is when the backend saves.
    void Close() { while (!chain.empty()) chain.pop_back(); }
    ~OpenKey() { Close(); }

private:
    // The store is given the address of the factory, so the factory has to be declared first:
    // members are built in this order and destroyed in reverse.
    ZIniFileStoreFactory factory;
    ZProfileStore store;
    // Holding the keys by pointer keeps them at fixed addresses while the vector grows, so the
    // parent that a child was built from does not move.
    std::vector<std::unique_ptr<ZProfileKey>> chain;
};

// Starts from a blank value, because ReadTypedValue fills just the field of the type it reads and
// appends to a list without clearing it.
bool ReadValue(ZProfileKey& key, const std::wstring& name, ValueType type, ProfileValue& out)
{
    out = ProfileValue();
    return ReadTypedValue(key, name, type, out);
}

// Keeps names only and opens a fresh OpenKey in each operation, read-only for List and Get and
// writable for the others, so no key stays open between calls.
class IniTarget : public ProfileTarget {
public:
    IniTarget(const std::string& folder, const std::string& secondary, const std::string& keyPath)
        : folderText(folder), keyText(keyPath), folder(Wide(folder)), secondary(Wide(secondary)),
          parts(SplitKeyPath(keyPath))
    {
    }

    std::string Describe() const override
    {
        return parts.empty() ? "the root of " + folderText : "key '" + keyText + "' in " + folderText;
    }

    std::string Store() const override { return folderText; }

    std::string KeyPath() const override
    {
        // Joining the split parts makes the spelling uniform: "Sessions//Build Server/" gives
        // "Sessions\Build Server", and the root gives an empty string. Describe() shows the path
        // as it was typed.
        std::string path;
        for (const std::string& part : parts)
            path += (path.empty() ? "" : "\\") + part;
        return path;
    }

    std::uint32_t List(std::vector<std::string>& subkeys, std::vector<NamedValue>& values,
                       std::string& problem) override
    {
        OpenKey open(folder, secondary, true);
        const std::uint32_t error = OpenExisting(open, problem);
        if (error != 0)
            return error;
        ZProfileKeyIterator keys(open.Current(), false);
        ZUnicodeString name;
        unsigned type = 0;
        while (keys.Next(name, type))
            subkeys.push_back(Utf8(static_cast<const wchar_t*>(name)));
        ZProfileKeyIterator entries(open.Current(), true);
        while (entries.Next(name, type)) {
            NamedValue named{Utf8(static_cast<const wchar_t*>(name)), {}};
            // A value that cannot be read in its reported form is still listed, as Other, so one
            // such entry does not end the listing.
            if (!ReadValue(open.Current(), static_cast<const wchar_t*>(name), FromIniType(type), named.value))
                named.value.type = ValueType::Other;
            values.push_back(std::move(named));
        }
        return 0;
    }

    std::uint32_t Get(const std::string& name, ProfileValue& out, std::string& problem) override
    {
        OpenKey open(folder, secondary, true);
        const std::uint32_t error = OpenExisting(open, problem);
        if (error != 0)
            return error;
        unsigned type = 0;
        const std::wstring wide = Wide(name);
        if (!open.Current().GetValueType(wide.c_str(), type) ||
            !ReadValue(open.Current(), wide, FromIniType(type), out)) {
            problem = "no value '" + name + "' in " + Describe();
            return ERROR_FILE_NOT_FOUND;
        }
        return 0;
    }

    std::uint32_t Set(const std::string& name, const ProfileValue& value, std::string& problem) override
    {
        if (!IsFolder(folder) && !CreateFolder(problem))
            return GetLastError();
        OpenKey open(folder, secondary, false);
        std::string missing;
        // With create set, Walk has no path that returns false, so neither its result nor missing
        // is looked at.
        open.Walk(parts, true, missing);
        if (!open.Current().IsWritable()) {
            problem = Describe() + " cannot be written";
            return ERROR_ACCESS_DENIED;
        }
        if (!WriteTypedValue(open.Current(), Wide(name), value)) {
            problem = "cannot store '" + name + "' in " + Describe();
            return ErrorOf(open.Current(), ERROR_WRITE_FAULT);
        }
        // Saving is asked for here because the destruction of the keys gives no result: a failed
        // save could not be reported once Set had returned.
        if (!open.Current().Save()) {
            problem = "'" + name + "' did not reach the files of " + Describe();
            return ErrorOf(open.Current(), ERROR_WRITE_FAULT);
        }
        return 0;
    }

    std::uint32_t DeleteValue(const std::string& name, std::string& problem) override
    {
        OpenKey open(folder, secondary, false);
        const std::uint32_t error = OpenExisting(open, problem);
        if (error != 0)
            return error;
        const std::wstring wide = Wide(name);
        unsigned type = 0;
        // Deleting succeeds for a value that is not there: ask first.
        if (!open.Current().GetValueType(wide.c_str(), type)) {
            problem = "no value '" + name + "' in " + Describe();
            return ERROR_FILE_NOT_FOUND;
        }
        if (!open.Current().DeleteValue(wide.c_str())) {
            problem = "cannot delete '" + name + "' from " + Describe();
            return ErrorOf(open.Current(), ERROR_WRITE_FAULT);
        }
        if (!open.Current().Save()) {
            problem = "the deletion of '" + name + "' did not reach the files of " + Describe();
            return ErrorOf(open.Current(), ERROR_WRITE_FAULT);
        }
        return 0;
    }

    std::uint32_t DeleteKey(std::string& problem) override
    {
        if (parts.empty()) {
            problem = "the root of a store cannot be deleted; name a key";
            return ERROR_INVALID_PARAMETER;
        }
        OpenKey open(folder, secondary, false);
        const std::uint32_t error = OpenExisting(open, problem);
        if (error != 0)
            return error;
        // A key is removed through its holder: for "A\B", A is told to delete B. The check for the
        // root above also guards back(), which needs a part to return.
        if (!open.Parent().DeleteSubKey(Wide(parts.back()).c_str())) {
            problem = "cannot delete " + Describe();
            return GetLastError() != 0 ? GetLastError() : ERROR_ACCESS_DENIED;
        }
        return 0;
    }

private:
    std::uint32_t OpenExisting(OpenKey& open, std::string& problem)
    {
        // Testing the folder before the walk gives a missing folder and a missing key different
        // codes. The walk runs without create, so looking for a key does not make it.
        if (!IsFolder(folder)) {
            problem = "the folder '" + folderText + "' does not exist";
            return ERROR_PATH_NOT_FOUND;
        }
        std::string missing;
        if (!open.Walk(parts, false, missing)) {
            problem = "no key '" + keyText + "' in " + folderText;
            return ERROR_FILE_NOT_FOUND;
        }
        return 0;
    }

    bool CreateFolder(std::string& problem)
    {
        if (CreateDirectoryTree(folder.c_str(), nullptr))
            return true;
        problem = "cannot create the folder " + folderText;
        return false;
    }

    std::string folderText;
    std::string keyText;
    std::wstring folder;
    std::wstring secondary;
    std::vector<std::string> parts;
};

}  // namespace

std::unique_ptr<ProfileTarget> MakeIniTarget(const std::string& folder, const std::string& secondary,
                                             const std::string& keyPath)
{
    return std::make_unique<IniTarget>(folder, secondary, keyPath);
}

}  // namespace tool
