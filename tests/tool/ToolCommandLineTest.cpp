// The tool's command line: help and version for every command, and usage
// errors (exit code 2, one "zutils: error:" report) for each kind of bad
// argument.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ToolProcess.h"

namespace {

std::string Joined(const std::vector<std::string>& arguments)
{
    std::string name;
    for (const std::string& argument : arguments) {
        // The cast keeps isalnum defined: passing it a negative char value other than EOF is
        // undefined behaviour.
        for (const char c : argument)
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        name += '_';
    }
    // An empty name is not allowed either, so the empty argument list is called "none"; otherwise
    // the separator after the last argument is cut off.
    return name.empty() ? std::string("none") : name.substr(0, name.size() - 1);
}

TEST(ToolCommandLine, HelpListsEveryCommandAndTheExitCodes)
{
    const ToolResult result = RunTool({"--help"});
    ASSERT_EQ(result.exitCode, 0u) << result.err;
    // The spaces around the name tie the match to an entry in the command list: "  cert " is not
    // found in running text such as "certificate".
    for (const char* command : {"demo", "connect", "serve", "cert", "profile", "resolve", "message"})
        EXPECT_NE(result.out.find(std::string("  ") + command + " "), std::string::npos) << command;
    EXPECT_NE(result.out.find("Exit codes: 0 success, 1 the operation failed, 2 usage error."), std::string::npos);
}

TEST(ToolCommandLine, VersionNamesTheTool)
{
    const ToolResult result = RunTool({"--version"});
    EXPECT_EQ(result.exitCode, 0u);
    // rfind with position 0 can match only at the very start, which makes it a prefix test; the
    // tests below use the same idiom.
    EXPECT_EQ(result.out.rfind("zutils ", 0), 0u) << result.out;
}

// The parameter is the command path without --help, because the expected usage line is built from
// the same words.
class ToolCommandHelp : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(ToolCommandHelp, PrintsTheCommandsUsage)
{
    std::vector<std::string> arguments = GetParam();
    arguments.push_back("--help");
    const ToolResult result = RunTool(arguments);
    EXPECT_EQ(result.exitCode, 0u) << result.err;
    std::string usage = "Usage: zutils";
    // {"cert", "show"} becomes "Usage: zutils cert show". Nothing marks the end of the command, so
    // the text may go on with its arguments.
    for (const std::string& part : GetParam())
        usage += " " + part;
    EXPECT_NE(result.out.find(usage), std::string::npos) << result.out;
}

// The list is kept by hand, so a new command is covered only once it is added here. "cert" and
// "profile" alone succeed with --help, while the usage errors below expect code 2 for them without
// it.
INSTANTIATE_TEST_SUITE_P(EveryCommand, ToolCommandHelp,
                         testing::Values(std::vector<std::string>{"demo"}, std::vector<std::string>{"connect"},
                                         std::vector<std::string>{"serve"}, std::vector<std::string>{"cert"},
                                         std::vector<std::string>{"cert", "show"},
                                         std::vector<std::string>{"cert", "verify"},
                                         std::vector<std::string>{"cert", "request"},
                                         std::vector<std::string>{"profile"},
                                         std::vector<std::string>{"profile", "list"},
                                         std::vector<std::string>{"profile", "get"},
                                         std::vector<std::string>{"profile", "set"},
                                         std::vector<std::string>{"profile", "delete"},
                                         std::vector<std::string>{"resolve"}, std::vector<std::string>{"message"}),
                         [](const auto& info) { return Joined(info.param); });

// A fixture of its own, although the parameter type is the same: a TEST_P runs for every
// instantiation of its fixture, so sharing one would send the bad arguments through the help test
// too.
class ToolUsageError : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(ToolUsageError, ExitsWithTwoAndOneClearLine)
{
    const ToolResult result = RunTool(GetParam());
    EXPECT_EQ(result.exitCode, 2u) << result.out << result.err;
    // This prefix check also guards the newline check below: with empty output, find returns npos
    // and size() - 1 wraps round to the same value, so that comparison alone would pass.
    EXPECT_EQ(result.err.rfind("zutils: error: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(" (run with --help for usage)\n"), std::string::npos) << result.err;
    // The first newline has to be the last character, so the report is exactly one line, and with
    // the check above the hint about --help is what ends it.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    EXPECT_TRUE(result.out.empty()) << result.out;
}

// Each row must be rejected for its arguments alone; one that got as far as connecting or opening
// a file would end with 0 or 1 instead of 2. Several values sit just past a limit: 65536 is one
// above the highest port, 0x100000000 and 4294967296 are both 2^32, -2147483649 is one below the
// smallest 32-bit integer, and 0x1FFFFFFFF needs 33 bits. Port 0 is bad for connect but good for
// serve, so the serve rows that use it fail for another reason.
INSTANTIATE_TEST_SUITE_P(
    BadArguments, ToolUsageError,
    testing::Values(
        // commands
        std::vector<std::string>{}, std::vector<std::string>{"bogus"}, std::vector<std::string>{"cert"},
        std::vector<std::string>{"profile"}, std::vector<std::string>{"connect", "127.0.0.1:7", "extra"},
        // endpoints and ports
        std::vector<std::string>{"connect"}, std::vector<std::string>{"connect", "nohostport"},
        std::vector<std::string>{"connect", "127.0.0.1:0"}, std::vector<std::string>{"connect", "127.0.0.1:65536"},
        std::vector<std::string>{"connect", ":7"}, std::vector<std::string>{"connect", "::1:7"},
        std::vector<std::string>{"connect", "[::1:7"}, std::vector<std::string>{"connect", "127.0.0.1:7", "--proxy", "x"},
        std::vector<std::string>{"serve"}, std::vector<std::string>{"serve", "70000"},
        std::vector<std::string>{"serve", "-1"}, std::vector<std::string>{"serve", "0", "--bind", "0.0.0.0"},
        // numbers
        std::vector<std::string>{"connect", "127.0.0.1:7", "--timeout", "soon"},
        std::vector<std::string>{"connect", "127.0.0.1:7", "--timeout", "-1"},
        std::vector<std::string>{"serve", "0", "--echo", "--connections", "many"},
        std::vector<std::string>{"message"}, std::vector<std::string>{"message", "0x"},
        std::vector<std::string>{"message", "0x100000000"}, std::vector<std::string>{"message", "4294967296"},
        std::vector<std::string>{"message", "-2147483649"}, std::vector<std::string>{"message", "12ab"},
        std::vector<std::string>{"demo", "--size", "0"},
        // options that need another
        std::vector<std::string>{"connect", "127.0.0.1:7", "--servername", "host.example"},
        std::vector<std::string>{"connect", "127.0.0.1:7", "--provider", "other", "--tls"},
        std::vector<std::string>{"connect", "127.0.0.1:7", "--ca", "ca.crt"},
        std::vector<std::string>{"connect", "127.0.0.1:7", "--tls", "--insecure", "--ca", "ca.crt"},
        std::vector<std::string>{"connect", "127.0.0.1:7", "--tls", "--alpn", "h2"},
        std::vector<std::string>{"serve", "0", "--provider", "openssl"},
        std::vector<std::string>{"serve", "0", "--cert", "site.pfx"}, std::vector<std::string>{"serve", "0", "--tls"},
        std::vector<std::string>{"serve", "0", "--connections", "2"},
        // names and addresses
        std::vector<std::string>{"resolve"}, std::vector<std::string>{"resolve", "localhost", "--family", "5"},
        std::vector<std::string>{"resolve", "not-an-address", "--reverse"},
        // settings
        std::vector<std::string>{"profile", "list"}, std::vector<std::string>{"profile", "get", "C:\\folder"},
        std::vector<std::string>{"profile", "set", "C:\\folder", "Key", "Name"},
        std::vector<std::string>{"profile", "set", "C:\\folder", "Key", "Name", "1", "--type", "float"},
        std::vector<std::string>{"profile", "set", "C:\\folder", "Key", "Name", "ten", "--type", "dword"},
        std::vector<std::string>{"profile", "set", "C:\\folder", "Key", "Name", "0x1FFFFFFFF", "--type", "dword"},
        std::vector<std::string>{"profile", "set", "C:\\folder", "Key", "Name", "0A:F", "--type", "binary"},
        std::vector<std::string>{"profile", "set", "C:\\folder", "Key", "Name", "GG", "--type", "binary"},
        std::vector<std::string>{"profile", "set", "C:\\folder", "Key", "Name", "a", "b"},
        std::vector<std::string>{"profile", "list", "--registry", "HKXX\\Software"},
        std::vector<std::string>{"profile", "list", "--registry", "HKCU\\Software", "--secondary", "C:\\other"},
        // certificates
        std::vector<std::string>{"cert", "show"}, std::vector<std::string>{"cert", "request", "--key", "k.pfx"},
        std::vector<std::string>{"cert", "show", "k.pfx", "--password", "a", "--password-file", "p.txt"},
        std::vector<std::string>{"cert", "verify", "k.pfx", "--ca"},
        std::vector<std::string>{"cert", "request", "--key", "k.pfx", "--subject", "", "--out", "r.csr"}),
    [](const auto& info) { return Joined(info.param); });

}  // namespace
