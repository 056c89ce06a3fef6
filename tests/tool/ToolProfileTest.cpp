// zutils profile on INI stores (in a temporary folder) and on registry keys
// (a key of the test's own under HKCU\Software, removed afterwards).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ToolProcess.h"

namespace {

// One row of the round trip: what goes to set, and the two forms in which it must come back.
struct TypedValue {
    const char* name;
    const char* type;
    // The VALUE arguments of set, one for each string of a multi value.
    std::vector<std::string> values;
    // What `profile get` prints, and the value in `profile list --json`.
    const char* printed;
    // A JSON value, not text, so that a dword is compared as a number and a multi value as an
    // array.
    nlohmann::json listed;
};

// The rows pick inputs whose output differs from what was typed or is easily lost. 0x20FB is 8192
// + 240 + 11 = 8443, bytes typed as "0a ff 10" come back in capitals with colons, and the Host
// text has characters outside ASCII. An empty binary value prints just the newline, and the empty
// last string of Servers must survive as a line of its own.
const TypedValue typedValues[] = {
    {"Port", "dword", {"0x20FB"}, "8443\n", 8443},
    {"Host", "string", {"build.example \xE2\x80\x94 G\xC3\xBC"}, "build.example \xE2\x80\x94 G\xC3\xBC\n",
     "build.example \xE2\x80\x94 G\xC3\xBC"},
    {"Blob", "binary", {"0a ff 10"}, "0A:FF:10\n", "0A:FF:10"},
    {"Empty", "binary", {""}, "\n", ""},
    {"Servers", "multi", {"alpha", "beta gamma", ""}, "alpha\nbeta gamma\n\n", {"alpha", "beta gamma", ""}},
};

// The arguments that name the store, before NAME and VALUE.
using Where = std::vector<std::string>;

// Puts positional arguments before options, whatever their order in where, so that one RoundTrip
// serves both kinds of store. With {"--registry", "HKCU\\X"}, "get" and {"Port"} the result is:
// profile get Port --registry HKCU\X. With {store, key} the store and key come before Port
// instead.
std::vector<std::string> With(const Where& where, const char* action, std::vector<std::string> rest)
{
    std::vector<std::string> arguments{"profile", action};
    std::vector<std::string> positional;
    std::vector<std::string> options;
    for (std::size_t i = 0; i < where.size(); ++i) {
        if (where[i].rfind("--", 0) == 0) {
            options.push_back(where[i]);
            // Each option in where is taken to have a value, and ++i steps over it. An option as
            // the last element of where would read past the end.
            options.push_back(where[++i]);
        } else {
            positional.push_back(where[i]);
        }
    }
    arguments.insert(arguments.end(), positional.begin(), positional.end());
    arguments.insert(arguments.end(), rest.begin(), rest.end());
    arguments.insert(arguments.end(), options.begin(), options.end());
    return arguments;
}

// Every type goes in with set, comes out with get and with list --json, and
// goes away with delete.
void RoundTrip(const Where& where)
{
    // The values all go into the same key and stay there, so that the listing below sees them
    // together.
    for (const TypedValue& value : typedValues) {
        std::vector<std::string> rest{value.name};
        rest.insert(rest.end(), value.values.begin(), value.values.end());
        rest.insert(rest.end(), {"--type", value.type});
        const ToolResult set = RunTool(With(where, "set", rest));
        // A fatal assertion returns from RoundTrip alone; the calling test goes on after it.
        ASSERT_EQ(set.exitCode, 0u) << value.name << ": " << set.err;
        const ToolResult get = RunTool(With(where, "get", {value.name}));
        EXPECT_EQ(get.exitCode, 0u) << get.err;
        EXPECT_EQ(get.out, value.printed) << value.name;
    }
    const ToolResult list = RunTool(With(where, "list", {"--json"}));
    ASSERT_EQ(list.exitCode, 0u) << list.err;
    const auto json = nlohmann::json::parse(list.out);
    // The exact count means that the key must hold nothing before RoundTrip starts. It also
    // catches extra entries, which the search by name below would not notice.
    ASSERT_EQ(json["values"].size(), std::size(typedValues)) << list.out;
    for (const TypedValue& value : typedValues) {
        bool found = false;
        // Entries are looked up by name, so the order of the listing does not matter here.
        for (const auto& entry : json["values"]) {
            if (entry["name"] != value.name)
                continue;
            found = true;
            EXPECT_EQ(entry["type"], value.type) << value.name;
            EXPECT_EQ(entry["value"], value.listed) << value.name;
        }
        EXPECT_TRUE(found) << value.name;
    }
    ASSERT_EQ(RunTool(With(where, "delete", {"Port"})).exitCode, 0u);
    const ToolResult gone = RunTool(With(where, "get", {"Port"}));
    EXPECT_EQ(gone.exitCode, 1u);
    EXPECT_NE(gone.err.find("no value 'Port'"), std::string::npos) << gone.err;
    // Deleting a value that is already gone is a failure, not a silent success.
    const ToolResult again = RunTool(With(where, "delete", {"Port"}));
    EXPECT_EQ(again.exitCode, 1u);
}

TEST(ToolProfileIni, EveryTypeRoundTrips)
{
    ZTestFolder folder;
    RoundTrip({folder.File("store"), "Sessions\\Build Server"});
    // The key path becomes a folder and a file: Sessions is a folder in the store, and the last
    // part names the .ini file. RoundTrip deletes just Port, so the file still has the other
    // values in it.
    EXPECT_FALSE(ZReadFileBytes(folder.File("store\\Sessions\\Build Server.ini")).empty());
}

TEST(ToolProfileIni, PasswordsGoToTheSecondaryTree)
{
    ZTestFolder folder;
    const std::string primary = folder.File("settings");
    const std::string secondary = folder.File("private");
    // Both values are set with the same store, key and options. Just the name differs, so it is
    // the name that decides which tree a value goes to.
    for (const char* name : {"Password", "Host"}) {
        const ToolResult set = RunTool({"profile", "set", primary, "Sessions/Lab", name, "value of " + std::string(name),
                                        "--secondary", secondary});
        ASSERT_EQ(set.exitCode, 0u) << set.err;
    }
    // The same key has a file at the same relative path in each tree, and the forward slash of
    // Sessions/Lab separates keys as a backslash does.
    const std::string general = ZReadFileBytes(primary + "\\Sessions\\Lab.ini");
    const std::string secret = ZReadFileBytes(secondary + "\\Sessions\\Lab.ini");
    // The quotes on both sides make this match the value's name: the data, "value of Host", has no
    // quote directly before Host.
    EXPECT_NE(general.find("\"Host\""), std::string::npos) << general;
    EXPECT_EQ(general.find("\"Password\""), std::string::npos) << general;
    EXPECT_NE(secret.find("\"Password\""), std::string::npos) << secret;
    const ToolResult get = RunTool({"profile", "get", primary, "Sessions/Lab", "Password", "--secondary", secondary});
    EXPECT_EQ(get.out, "value of Password\n");
}

TEST(ToolProfileIni, ListingShowsSubkeysAndDeletingAKeyRemovesIt)
{
    ZTestFolder folder;
    const std::string store = folder.File("store");
    ASSERT_EQ(RunTool({"profile", "set", store, "Sessions\\One", "Port", "1", "--type", "dword"}).exitCode, 0u);
    ASSERT_EQ(RunTool({"profile", "set", store, "Sessions\\Two", "Port", "2", "--type", "dword"}).exitCode, 0u);
    const ToolResult listed = RunTool({"profile", "list", store, "Sessions"});
    // Sessions holds no values of its own here, so the listing is just its subkeys, one to a line.
    EXPECT_EQ(listed.out, "key     One\nkey     Two\n");
    ASSERT_EQ(RunTool({"profile", "delete", store, "Sessions\\One"}).exitCode, 0u);
    const auto json = nlohmann::json::parse(RunTool({"profile", "list", store, "Sessions", "--json"}).out);
    EXPECT_EQ(json["store"], store);
    EXPECT_EQ(json["key"], "Sessions");
    EXPECT_EQ(json["subkeys"], nlohmann::json({"Two"}));
    // The key "." is not accepted for deletion: the command must exit with 1.
    const ToolResult root = RunTool({"profile", "delete", store, "."});
    EXPECT_EQ(root.exitCode, 1u);
}

TEST(ToolProfileIni, MissingStoresKeysAndValuesFailClearly)
{
    ZTestFolder folder;
    const std::string store = folder.File("store");
    // The store and the key Sessions must exist, so that the cases below fail at different levels:
    // the folder, the key, and the value within a key that is there.
    ASSERT_EQ(RunTool({"profile", "set", store, "Sessions", "Port", "1", "--type", "dword"}).exitCode, 0u);
    const struct {
        std::vector<std::string> arguments;
        // The part of the message between "zutils: " and the next ": ". The error text that
        // follows it is not compared.
        std::string report;
    } cases[] = {
        {{"profile", "list", folder.File("nowhere")}, "the folder '" + folder.File("nowhere") + "' does not exist"},
        {{"profile", "get", store, "Elsewhere", "Port"}, "no key 'Elsewhere' in " + store},
        {{"profile", "get", store, "Sessions", "Host"}, "no value 'Host' in key 'Sessions' in " + store},
        {{"profile", "delete", store, "Elsewhere"}, "no key 'Elsewhere' in " + store},
    };
    for (const auto& c : cases) {
        const ToolResult result = RunTool(c.arguments);
        EXPECT_EQ(result.exitCode, 1u) << c.report;
        EXPECT_EQ(result.err.rfind("zutils: " + c.report + ": ", 0), 0u) << result.err;
    }
}

// The key saves before the tool answers, and a save that fails says why: the
// key's file cannot be written while a folder stands in its place or while
// another program holds it open without sharing writes.
TEST(ToolProfileIni, ASaveThatFailsSaysWhy)
{
    ZTestFolder folder;
    const std::string store = folder.File("store");
    ASSERT_TRUE(CreateDirectoryW((folder / L"store").c_str(), nullptr));
    // A folder with the name of the key's file makes writing that file fail with access denied,
    // without changing any permissions.
    ASSERT_TRUE(CreateDirectoryW((folder / L"store\\Sessions.ini").c_str(), nullptr));
    const ToolResult result = RunTool({"profile", "set", store, "Sessions", "Port", "1", "--type", "dword"});
    EXPECT_EQ(result.exitCode, 1u);
    // The whole message is compared, so nothing else may be on standard error. The number is the
    // same code in hexadecimal: ERROR_ACCESS_DENIED is 5.
    EXPECT_EQ(result.err, "zutils: 'Port' did not reach the files of key 'Sessions' in " + store + ": " +
                              LibraryText(ERROR_ACCESS_DENIED) + " (0x00000005)\n");

    // A deletion the file cannot take is a failure too, and the value stays.
    ASSERT_TRUE(RemoveDirectoryW((folder / L"store\\Sessions.ini").c_str()));
    ASSERT_EQ(RunTool({"profile", "set", store, "Sessions", "Port", "1", "--type", "dword"}).exitCode, 0u);
    {
        // Readers may share the file; writers may not.
        const HANDLE reader = CreateFileW((folder / L"store\\Sessions.ini").c_str(), GENERIC_READ, FILE_SHARE_READ,
                                          nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(reader, INVALID_HANDLE_VALUE);
        const ToolResult deletion = RunTool({"profile", "delete", store, "Sessions", "Port"});
        // The handle is closed before the checks and before the get below, so that it cannot get
        // in the way of either.
        CloseHandle(reader);
        EXPECT_EQ(deletion.exitCode, 1u);
        EXPECT_EQ(deletion.err, "zutils: the deletion of 'Port' did not reach the files of key 'Sessions' in " +
                                    store + ": " + LibraryText(ERROR_SHARING_VIOLATION) + " (0x00000020)\n");
    }
    // The failed deletion must not have changed the file: the value set before it is still read.
    EXPECT_EQ(RunTool({"profile", "get", store, "Sessions", "Port"}).out, "1\n");
}

// Gives each test a registry key of its own. The process id in its name keeps test programs that
// run at the same time apart.
class ToolProfileRegistry : public testing::Test {
protected:
    void TearDown() override
    {
        // This runs after a failed assertion as well. The results are ignored, since a test may
        // have deleted the key itself or never made it.
        RegDeleteTreeW(HKEY_CURRENT_USER, name.c_str());
        RegDeleteKeyW(HKEY_CURRENT_USER, name.c_str());
    }

    // The same key in two forms: name is relative to HKEY_CURRENT_USER for the registry functions,
    // path has the HKCU prefix that the tool takes. They must be changed together.
    std::wstring name = L"Software\\ZUtilsToolTest_" + std::to_wstring(GetCurrentProcessId());
    std::string path = "HKCU\\Software\\ZUtilsToolTest_" + std::to_string(GetCurrentProcessId());
};

TEST_F(ToolProfileRegistry, EveryTypeRoundTrips)
{
    RoundTrip({"--registry", path + "\\Session"});
}

TEST_F(ToolProfileRegistry, DeletingTheKeyRemovesItsSubtree)
{
    // Setting a value in A\B also creates A and the test's key above it.
    ASSERT_EQ(RunTool({"profile", "set", "--registry", path + "\\A\\B", "Port", "7", "--type", "dword"}).exitCode, 0u);
    const ToolResult listed = RunTool({"profile", "list", "--registry", path});
    // Just direct subkeys are listed: B does not appear until A itself is listed.
    EXPECT_EQ(listed.out, "key     A\n");
    const auto json = nlohmann::json::parse(RunTool({"profile", "list", "--registry", path + "\\A", "--json"}).out);
    EXPECT_EQ(json["store"], "registry");
    EXPECT_EQ(json["key"], path + "\\A");
    EXPECT_EQ(json["subkeys"], nlohmann::json({"B"}));
    ASSERT_EQ(RunTool({"profile", "delete", "--registry", path}).exitCode, 0u) << path;
    HKEY key = nullptr;
    // The registry is asked directly, so the check does not rest on the tool's own view. The open
    // is expected to fail, which leaves no handle to close.
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, name.c_str(), 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    const ToolResult missing = RunTool({"profile", "list", "--registry", path});
    EXPECT_EQ(missing.exitCode, 1u);
    EXPECT_EQ(missing.err.rfind("zutils: cannot open registry key " + path + ": ", 0), 0u) << missing.err;
}

TEST_F(ToolProfileRegistry, ATopLevelKeyIsNeverDeleted)
{
    // The command is really run against HKCU\Software, so this test relies on the tool refusing
    // it. The open below confirms that the key is still there.
    const ToolResult result = RunTool({"profile", "delete", "--registry", "HKCU\\Software"});
    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_NE(result.err.find("refusing to delete registry key HKCU\\Software"), std::string::npos) << result.err;
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);
}

}  // namespace
