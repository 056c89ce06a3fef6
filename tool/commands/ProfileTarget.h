#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// What `zutils profile` works on: a key of an INI store or a registry key,
// behind one small interface of typed values.
namespace tool {

enum class ValueType { Dword, String, Binary, Multi, Other };

const char* TypeName(ValueType type);

struct ProfileValue {
    ValueType type = ValueType::String;
    std::uint32_t number = 0;
    std::string text;
    std::vector<std::uint8_t> bytes;
    std::vector<std::string> list;
    // The platform's own type for ValueType::Other (a registry type code).
    std::uint32_t otherType = 0;
};

struct NamedValue {
    std::string name;
    ProfileValue value;
};

// Every operation answers 0 or a failure code; where the code alone would
// not say what went wrong, problem holds a sentence for the report.
class ProfileTarget {
public:
    virtual ~ProfileTarget() = default;
    // "Sessions\Build Server in C:\settings", "HKCU\Software\ZUtils".
    virtual std::string Describe() const = 0;
    // For JSON: the store ("C:\settings", or "registry") and the key's
    // path in it ("Sessions\Build Server", "HKCU\Software\ZUtils").
    virtual std::string Store() const = 0;
    virtual std::string KeyPath() const = 0;
    virtual std::uint32_t List(std::vector<std::string>& subkeys, std::vector<NamedValue>& values,
                               std::string& problem) = 0;
    virtual std::uint32_t Get(const std::string& name, ProfileValue& out, std::string& problem) = 0;
    virtual std::uint32_t Set(const std::string& name, const ProfileValue& value, std::string& problem) = 0;
    virtual std::uint32_t DeleteValue(const std::string& name, std::string& problem) = 0;
    // Removes the key itself with everything below it.
    virtual std::uint32_t DeleteKey(std::string& problem) = 0;
};

// keyPath: names separated by '\' or '/'; empty or "." is the root.
std::unique_ptr<ProfileTarget> MakeIniTarget(const std::string& folder, const std::string& secondary,
                                             const std::string& keyPath);
// "HKCU\Software\..." (or HKEY_CURRENT_USER\...); null with problem set
// when the root is unknown.
std::unique_ptr<ProfileTarget> MakeRegistryTarget(const std::string& path, std::string& problem);

// The key path's parts, without empty ones.
std::vector<std::string> SplitKeyPath(const std::string& path);

}  // namespace tool
