// zutils.exe: the library's command-line tool. Each command lives in
// commands/; this file parses the arguments and runs the one chosen.
#include <windows.h>

#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands/Commands.h"
#include "support/Failure.h"
#include "support/Output.h"
#include "support/TestSeam.h"
#include "support/Waiting.h"

namespace {

// The arguments as UTF-8, in the reverse order CLI11's vector form takes.
std::vector<std::string> ReversedArguments(int argc, wchar_t** argv)
{
    std::vector<std::string> arguments;
    // The loop stops at index 1, which leaves out the program name. For "zutils a b c" it gives c,
    // b, a; with no arguments the vector is empty.
    for (int i = argc - 1; i >= 1; --i)
        arguments.push_back(tool::Utf8(argv[i]));
    return arguments;
}

int Run(int argc, wchar_t** argv)
{
    CLI::App app("The ZUtils tool: connections, servers, settings, names and messages of the ZUtils library.",
                 "zutils");
    app.set_version_flag("--version", "zutils " ZUTILS_TOOL_VERSION);
    // Exactly one subcommand must be given; a missing one makes parse throw, so the usage error
    // below covers it.
    app.require_subcommand(1);
    app.footer("Exit codes: 0 success, 1 the operation failed, 2 usage error.\n"
               "Run 'zutils COMMAND --help' for a command's options.");
    tool::Registry registry;
    tool::AddDemo(app, registry);
    tool::AddConnect(app, registry);
    tool::AddServe(app, registry);
    tool::AddCert(app, registry);
    tool::AddProfile(app, registry);
    tool::AddResolve(app, registry);
    tool::AddMessage(app, registry);

    std::vector<std::string> arguments = ReversedArguments(argc, argv);
    try {
        app.parse(arguments);
    } catch (const CLI::ParseError& error) {
        // Help and version requests also arrive as exceptions, with exit code 0. app.exit puts
        // their text into the streams, and it goes out through tool::Print.
        if (error.get_exit_code() != 0)
            return tool::ReportUsage(error.what());
        std::ostringstream out;
        std::ostringstream err;
        app.exit(error, out, err);
        tool::Print(out.str());
        return tool::exitOk;
    }

    // Commands can nest, so the walk follows the parsed subcommands down to the deepest one. The
    // registry is keyed by that App's address.
    const CLI::App* chosen = &app;
    while (!chosen->get_subcommands().empty())
        chosen = chosen->get_subcommands().back();
    const auto found = registry.find(chosen);
    // Reached when the deepest command given has no action registered, such as one that only
    // groups others.
    if (found == registry.end())
        return tool::ReportUsage("'" + chosen->get_name() + "' needs a command");
    tool::InstallInterruptHandler();
    tool::InstallTestSeam();
    return found->second();
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    // Turns an escaped std::exception into a reported failure and exit code instead of ending the
    // process abnormally.
    try {
        return Run(argc, argv);
    } catch (const std::exception& error) {
        return tool::ReportFailure(std::string("internal error: ") + error.what());
    }
}
