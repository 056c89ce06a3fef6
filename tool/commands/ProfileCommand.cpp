// zutils profile list|get|set|delete: typed values of an INI store (a folder
// of INI files, optionally with a secondary tree) or of a registry key.
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands/Commands.h"
#include "commands/ProfileTarget.h"
#include "support/Failure.h"
#include "support/Json.h"
#include "support/Output.h"
#include "support/Parse.h"

namespace tool {

// Outside the unnamed namespace, so other files can link to it. The first four names are the words
// that --type accepts. The last return serves a value that matches no enumerator.
const char* TypeName(ValueType type)
{
    switch (type) {
    case ValueType::Dword:
        return "dword";
    case ValueType::String:
        return "string";
    case ValueType::Binary:
        return "binary";
    case ValueType::Multi:
        return "multi";
    case ValueType::Other:
        return "other";
    }
    return "other";
}

namespace {

// Tells Resolve how many leading arguments an INI store needs.
enum class Action { List, Get, Set, Delete };

// One object serves all four subcommands, of which a single one runs per call. Since only set
// offers --type, type keeps its default for the others.
struct ProfileOptions {
    std::vector<std::string> arguments;
    std::string secondary;
    std::string registry;
    std::string type = "string";
    bool json = false;
};

// The target and the arguments left after it: FOLDER KEY come first for an
// INI store; --registry names the key instead.
struct Resolved {
    std::unique_ptr<ProfileTarget> target;
    std::vector<std::string> rest;
};

// Returns exitOk with out filled, or the exit code of a usage error that has already been
// reported, which callers return as it is. Looks only at the leading arguments; whether the right
// number is left in rest is for each command to decide.
int Resolve(Action action, const ProfileOptions& options, Resolved& out)
{
    // A copy, because options is const and the registry branch moves the whole list into rest.
    std::vector<std::string> arguments = options.arguments;
    if (!options.registry.empty()) {
        if (!options.secondary.empty())
            return ReportUsage("--secondary is for INI stores, not with --registry");
        std::string problem;
        out.target = MakeRegistryTarget(options.registry, problem);
        if (!out.target)
            return ReportUsage(problem);
        out.rest = std::move(arguments);
        return exitOk;
    }
    // list can do without KEY and then works with an empty one; the other actions need both.
    const std::size_t keyed = action == Action::List ? 1 : 2;
    if (arguments.size() < keyed)
        return ReportUsage(action == Action::List ? "FOLDER is required (or --registry ROOT\\PATH)"
                                                  : "FOLDER and KEY are required (or --registry ROOT\\PATH)");
    const std::string key = arguments.size() >= 2 ? arguments[1] : "";
    out.target = MakeIniTarget(arguments[0], options.secondary, key);
    // min keeps the start inside the list when list is given FOLDER alone, where begin() + 2 would
    // lie past the end. "get F K N" leaves N in rest, and "list F" leaves nothing.
    out.rest.assign(arguments.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(2, arguments.size())),
                    arguments.end());
    return exitOk;
}

// Keeps JSON's own types where they fit: a number, a string or an array of strings. Binary data
// becomes a hex string, and a value of another type becomes null, with the "type" field beside it
// to tell the difference.
Json JsonValue(const ProfileValue& value)
{
    switch (value.type) {
    case ValueType::Dword:
        return value.number;
    case ValueType::String:
        return value.text;
    case ValueType::Binary:
        return HexBytes(value.bytes.data(), value.bytes.size());
    case ValueType::Multi:
        return value.list;
    case ValueType::Other:
        return nullptr;
    }
    return nullptr;
}

// The one-line form used by the listing. RunGet uses it too, except for dword and multi values,
// which it prints in a plainer form.
std::string TextValue(const ProfileValue& value)
{
    switch (value.type) {
    case ValueType::Dword:
        return std::to_string(value.number) + " (" + HexCode(value.number) + ")";
    case ValueType::String:
        return value.text;
    case ValueType::Binary:
        return HexBytes(value.bytes.data(), value.bytes.size());
    case ValueType::Multi:
        // Written as a JSON array on one line, so entries with spaces or commas remain distinct.
        // The replace handler matters for bytes that are not valid UTF-8: they are substituted,
        // where the default would throw.
        return Json(value.list).dump(-1, ' ', false, Json::error_handler_t::replace);
    case ValueType::Other:
        return "(registry type " + std::to_string(value.otherType) + ")";
    }
    return "";
}

// For failures of the store itself, as opposed to ReportUsage for wrong arguments. Takes the code
// first, while ReportFailure takes it last.
int Failed(std::uint32_t code, const std::string& problem)
{
    return ReportFailure(problem, code);
}

int RunList(const ProfileOptions& options)
{
    Resolved resolved;
    if (const int usage = Resolve(Action::List, options, resolved); usage != exitOk)
        return usage;
    // Anything left is too much: a third argument for an INI store, or any argument at all with
    // --registry.
    if (!resolved.rest.empty())
        return ReportUsage("unexpected argument '" + resolved.rest.front() + "'");
    std::vector<std::string> subkeys;
    std::vector<NamedValue> values;
    std::string problem;
    // Both lists are complete before anything is printed, so a failure leaves no partial listing
    // on the output.
    if (const std::uint32_t error = resolved.target->List(subkeys, values, problem); error != 0)
        return Failed(error, problem);
    if (options.json) {
        Json list = Json::array();
        for (const NamedValue& named : values)
            list.push_back({{"name", named.name}, {"type", TypeName(named.value.type)}, {"value", JsonValue(named.value)}});
        Print(JsonText({{"store", resolved.target->Store()},
                        {"key", resolved.target->KeyPath()},
                        {"subkeys", subkeys},
                        {"values", list}}));
        return exitOk;
    }
    // "key" and its five spaces fill the same eight columns to which the type names below are
    // padded. The longest of those names has six letters, so at least two spaces always follow.
    for (const std::string& subkey : subkeys)
        Print("key     " + subkey + "\n");
    for (const NamedValue& named : values) {
        std::string type = TypeName(named.value.type);
        type.resize(8, ' ');
        Print(type + named.name + " = " + TextValue(named.value) + "\n");
    }
    return exitOk;
}

int RunGet(const ProfileOptions& options)
{
    Resolved resolved;
    if (const int usage = Resolve(Action::Get, options, resolved); usage != exitOk)
        return usage;
    // rest[1] is read only when rest is not empty and its size is not 1, so there are at least two
    // entries.
    if (resolved.rest.size() != 1)
        return ReportUsage(resolved.rest.empty() ? "NAME is required" : "unexpected argument '" + resolved.rest[1] + "'");
    ProfileValue value;
    std::string problem;
    if (const std::uint32_t error = resolved.target->Get(resolved.rest[0], value, problem); error != 0)
        return Failed(error, problem);
    // Plainer than the listing: a dword is printed in decimal without its hex form, and a multi
    // value has one entry per line, so an empty one prints nothing.
    switch (value.type) {
    case ValueType::Dword:
        Print(std::to_string(value.number) + "\n");
        break;
    case ValueType::Multi:
        for (const std::string& entry : value.list)
            Print(entry + "\n");
        break;
    default:
        Print(TextValue(value) + "\n");
        break;
    }
    return exitOk;
}

// Turns the VALUE arguments into a typed value. As with Resolve, a result other than exitOk means
// that the error has been reported.
int ParseValue(const std::string& type, const std::vector<std::string>& texts, ProfileValue& out)
{
    std::string problem;
    // Handled before the count is checked, because this is the one type that takes several values.
    if (type == "multi") {
        out.type = ValueType::Multi;
        out.list = texts;
        return exitOk;
    }
    if (texts.size() != 1)
        return ReportUsage("a " + type + " value takes exactly one VALUE (several are for --type multi)");
    if (type == "dword") {
        out.type = ValueType::Dword;
        if (!ParseNumber32(texts[0], out.number, problem, false))
            return ReportUsage("VALUE: " + problem);
    } else if (type == "binary") {
        out.type = ValueType::Binary;
        if (!ParseHexBytes(texts[0], out.bytes, problem))
            return ReportUsage("VALUE: " + problem);
    } else {
        // Only "string" gets here: it is the default, and the option's check admits no words but
        // the four types.
        out.type = ValueType::String;
        out.text = texts[0];
    }
    return exitOk;
}

int RunSet(const ProfileOptions& options)
{
    Resolved resolved;
    if (const int usage = Resolve(Action::Set, options, resolved); usage != exitOk)
        return usage;
    if (resolved.rest.size() < 2)
        return ReportUsage("NAME and VALUE are required");
    const std::string name = resolved.rest[0];
    ProfileValue value;
    // The braces build a list of everything after NAME: "set F K N a b --type multi" passes a and
    // b. Parsing comes before Set, so a malformed value is refused without Set being called.
    if (const int usage = ParseValue(options.type, {resolved.rest.begin() + 1, resolved.rest.end()}, value);
        usage != exitOk)
        return usage;
    std::string problem;
    if (const std::uint32_t error = resolved.target->Set(name, value, problem); error != 0)
        return Failed(error, problem);
    return exitOk;
}

int RunDelete(const ProfileOptions& options)
{
    Resolved resolved;
    if (const int usage = Resolve(Action::Delete, options, resolved); usage != exitOk)
        return usage;
    if (resolved.rest.size() > 1)
        return ReportUsage("unexpected argument '" + resolved.rest[1] + "'");
    std::string problem;
    // The absence of NAME widens the effect: "delete F K N" removes one value, while "delete F K"
    // removes the whole key. With --registry and no arguments, the key named by that option is the
    // one deleted.
    const std::uint32_t error = resolved.rest.empty() ? resolved.target->DeleteKey(problem)
                                                      : resolved.target->DeleteValue(resolved.rest[0], problem);
    return error != 0 ? Failed(error, problem) : exitOk;
}

// The parser writes straight into options, so that object has to outlive the parsing. All four
// subcommands bind the same fields.
CLI::App* AddAction(CLI::App& profile, const char* name, const char* description, const char* forms,
                    ProfileOptions& options)
{
    CLI::App* command = profile.add_subcommand(name, description);
    // A single list takes all positional arguments, because their meaning depends on --registry,
    // which is known only after parsing. It is not marked as required, so missing arguments are
    // reported by Resolve and the commands.
    command->add_option("ARGS", options.arguments, forms);
    command->add_option("--secondary", options.secondary,
                        "Secondary INI tree, which holds the account and password values");
    command->add_option("--registry", options.registry, "Work on the registry key ROOT\\PATH (HKCU\\Software\\...)");
    return command;
}

}  // namespace

void AddProfile(CLI::App& parent, Registry& registry)
{
    // Each handler captures this pointer by value, which keeps the options alive after this
    // function returns. The parser itself holds only references into them.
    auto options = std::make_shared<ProfileOptions>();
    CLI::App* profile = parent.add_subcommand("profile", "Read and write settings in an INI store or the registry.");
    // Exactly one subcommand must be given, so "profile" alone is a usage error.
    profile->require_subcommand(1);
    profile->footer("An INI store is a folder: key A\\B keeps its values in A\\B.ini and its subkeys in A\\B\\.\n"
                    "KEY is a path of names separated by '\\' or '/'; '.' is the store's root.");

    CLI::App* list = AddAction(*profile, "list", "List a key's subkeys and values.",
                               "FOLDER [KEY], or nothing with --registry", *options);
    list->add_flag("--json", options->json, "Print the listing as JSON");
    // The handler is stored under its subcommand and runs later; nothing is opened or read while
    // the commands are being set up.
    registry[list] = [options] { return RunList(*options); };

    CLI::App* get = AddAction(*profile, "get", "Print one value.", "FOLDER KEY NAME, or NAME with --registry", *options);
    registry[get] = [options] { return RunGet(*options); };

    CLI::App* set = AddAction(*profile, "set", "Store one value (creating the key).",
                              "FOLDER KEY NAME VALUE..., or NAME VALUE... with --registry", *options);
    // A word outside the four is rejected during parsing, which ParseValue relies on for its last
    // branch.
    set->add_option("--type", options->type,
                    "dword (decimal or 0x...), string, binary (hex bytes: 0A:FF:10) or multi (one VALUE per entry)")
        ->check(CLI::IsMember({"dword", "string", "binary", "multi"}));
    registry[set] = [options] { return RunSet(*options); };

    CLI::App* remove = AddAction(*profile, "delete", "Delete a value, or without NAME the key with all below it.",
                                 "FOLDER KEY [NAME], or [NAME] with --registry", *options);
    registry[remove] = [options] { return RunDelete(*options); };
}

}  // namespace tool
