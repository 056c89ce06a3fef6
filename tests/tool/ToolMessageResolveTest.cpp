// zutils message and zutils resolve: codes turned into text through the
// failure records, and names through the library's resolver (the root's
// hosts file; its name server is loopback, so nothing leaves the machine).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ToolProcess.h"
#include "zutils/ZReportMessageParams.h"
#include "zutils/ZStatusCodes.h"

namespace {

// argument is the code as typed on the command line, code the 32-bit value it must be read as, and
// kind the word the tool prints in brackets after it.
struct CodeCase {
    const char* name;
    const char* argument;
    std::uint32_t code;
    const char* kind;
};

class ToolMessage : public testing::TestWithParam<CodeCase> {};

// Whether a message table knows code here.
bool TextKnown(std::uint32_t code)
{
    ZReportMessageParams record(code, ZLibraryModule());
    // The text itself is dropped; the call is made for the lookup, whose outcome IsTextFound then
    // gives.
    record.GetMessage();
    return record.IsTextFound();
}

TEST_P(ToolMessage, PrintsTheRecordsTextForEveryNotation)
{
    const CodeCase& c = GetParam();
    const ToolResult result = RunTool({"message", c.argument});
    // The same lookup decides what to expect, so the test fits the machine it runs on. Even where
    // the text is missing, the exit code is checked before the test is skipped.
    if (!TextKnown(c.code)) {
        EXPECT_EQ(result.exitCode, 1u) << "a code without a text is a failure";
        GTEST_SKIP() << "Wine has no system text for NTSTATUS codes and its ntdll.dll has no message table";
    }
    ASSERT_EQ(result.exitCode, 0u) << result.err;
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", c.code);
    EXPECT_EQ(result.out, std::string(hex) + " (" + c.kind + "): " + LibraryText(c.code) + "\n");
    // The line above takes its expected text from the same function, so an empty text on both
    // sides would pass unnoticed without this.
    EXPECT_FALSE(LibraryText(c.code).empty());
}

// The notations meet in one 32-bit value: 3775135749 is 0xE1040005 in decimal, and -2147024891 +
// 2^32 = 2147942405, which is 0x80070005.
INSTANTIATE_TEST_SUITE_P(
    Codes, ToolMessage,
    testing::Values(CodeCase{"LibraryHex", "0xE1040005", ZUTILS_E_HOST_NOT_FOUND, "library"},
                    CodeCase{"LibraryLowerCaseHex", "0xe104001e", ZUTILS_E_PROXY_AUTHENTICATION_REQUIRED, "library"},
                    CodeCase{"LibraryDecimal", "3775135749", ZUTILS_E_HOST_NOT_FOUND, "library"},
                    CodeCase{"Win32", "5", 5, "Win32"},
                    CodeCase{"HresultNegative", "-2147024891", 0x80070005u, "HRESULT"},
                    CodeCase{"NtStatus", "0xC0000005", 0xC0000005u, "NTSTATUS"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ToolMessageUnknown, ACodeNoTableKnowsFails)
{
    const struct {
        const char* argument;
        std::uint32_t code;
    } cases[] = {{"0xE104FFFF", 0xE104FFFFu}, {"0x0000FFFF", 0xFFFFu}};
    for (const auto& c : cases) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", c.code);
        const ToolResult result = RunTool({"message", c.argument});
        EXPECT_EQ(result.exitCode, 1u) << c.argument;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "zutils: " + LibraryText(c.code) + " (" + hex + ")\n");
        // Confirms that the code really has no text here: LibraryText must have returned its
        // fallback sentence. Otherwise the comparison above could match on a real message.
        EXPECT_EQ(LibraryText(c.code).rfind("Could not retrieve the error text for error code 0x", 0), 0u);
    }
}

TEST(ToolResolve, LocalhostGivesBothLoopbackAddresses)
{
    const ToolResult result = RunTool({"resolve", "localhost"});
    ASSERT_EQ(result.exitCode, 0u) << result.err;
    EXPECT_NE(result.out.find("address: 127.0.0.1\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("address: ::1\n"), std::string::npos) << result.out;
}

TEST(ToolResolve, FamilyFiltersAndJsonReadsBack)
{
    for (const int family : {4, 6}) {
        const ToolResult result = RunTool({"resolve", "localhost", "--family", std::to_string(family), "--json"});
        ASSERT_EQ(result.exitCode, 0u) << result.err;
        const auto json = nlohmann::json::parse(result.out);
        EXPECT_EQ(json["query"], "localhost");
        // Exactly one address shows that the other family was filtered out, and being fatal it
        // also protects the [0] below.
        ASSERT_EQ(json["addresses"].size(), 1u) << result.out;
        EXPECT_EQ(json["addresses"][0]["family"], family);
        EXPECT_EQ(json["addresses"][0]["address"], family == 4 ? "127.0.0.1" : "::1");
    }
}

TEST(ToolResolve, ReverseFindsTheHostsFileName)
{
    // The hosts file is read in the other direction here: the address is the query, and the result
    // comes back in "name".
    const ToolResult result = RunTool({"resolve", "127.0.0.1", "--reverse", "--json"});
    ASSERT_EQ(result.exitCode, 0u) << result.err;
    const auto json = nlohmann::json::parse(result.out);
    EXPECT_EQ(json["name"], "localhost");
    EXPECT_EQ(json["reverse"], true);
}

TEST(ToolResolve, AnUnknownNameFailsWithTheResolversCode)
{
    const ToolResult text = RunTool({"resolve", "no-such-host.invalid"});
    EXPECT_EQ(text.exitCode, 1u);
    EXPECT_EQ(text.err.rfind("zutils: cannot resolve 'no-such-host.invalid': ", 0), 0u) << text.err;
    // Only the upper half of the code is fixed; the lower half depends on how the resolver failed.
    EXPECT_NE(text.err.find("(0xE104"), std::string::npos) << text.err;

    const ToolResult json = RunTool({"resolve", "no-such-host.invalid", "--json"});
    EXPECT_EQ(json.exitCode, 1u);
    // resolve prints its JSON on standard output even when it fails, unlike connect, which needs
    // that stream for data and writes its summary to standard error.
    const auto parsed = nlohmann::json::parse(json.out);
    // Shifting out the low 16 bits leaves the part common to the library's codes: 0xE1040005 >> 16
    // is 0xE104.
    EXPECT_EQ(parsed["error"]["code"].get<std::uint32_t>() >> 16, 0xE104u) << json.out;
    EXPECT_FALSE(parsed["error"]["message"].get<std::string>().empty());
}

}  // namespace
