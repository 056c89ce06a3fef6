// zutils message CODE: the text of a status code through the failure
// records, from the library's table, the system's, NTDLL's or this program's.
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "commands/Commands.h"
#include "support/Failure.h"
#include "support/Output.h"
#include "support/Parse.h"
#include "zutils/ZReportMessageParams.h"

namespace tool {

namespace {

// What kind of code this is, from its bit pattern.
const char* KindOf(std::uint32_t code)
{
    if ((code & 0x20000000u) != 0 && ((code >> 16) & 0x0FFFu) == 0x104u)
        return "library";
    if ((code & 0xFFFF0000u) == 0)
        return "Win32";
    if ((code & 0xC0000000u) == 0xC0000000u && (code & 0x20000000u) == 0 && (code & 0x10000000u) == 0)
        return "NTSTATUS";
    if ((code & 0x80000000u) != 0)
        return "HRESULT";
    return "other";
}

}  // namespace

void AddMessage(CLI::App& parent, Registry& registry)
{
    auto text = std::make_shared<std::string>();
    CLI::App* command = parent.add_subcommand(
        "message", "Print the text of a library, Win32, HRESULT or NTSTATUS code.");
    command->add_option("CODE", *text, "The code: hexadecimal with 0x (0xE1040005), or decimal (5, -2147024891)")
        ->required();
    command->footer("Exits 1 when no message table knows the code.\nExample: zutils message 0x80070005");
    registry[command] = [text] {
        std::uint32_t code = 0;
        std::string problem;
        if (!ParseNumber32(*text, code, problem, true))
            return ReportUsage("CODE: " + problem);
        ZReportMessageParams record(code, ZLibraryModule());
        const std::string text = MessageText(record);
        // A code no table knows is a failure, with the record's sentence.
        if (!record.IsTextFound())
            return ReportFailure(record);
        Print(HexCode(code) + " (" + KindOf(code) + "): " + text + "\n");
        return exitOk;
    };
}

}  // namespace tool
