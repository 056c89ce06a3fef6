/*
 * Turns failure codes and records into one-line texts, prints them on standard error and hands
 * back the exit code. The overloads narrow step by step: a code becomes a record, the record
 * becomes a message, and the message overload does the printing for them.
 */
#include "support/Failure.h"

#include <cstdio>

#include "support/Output.h"
#include "zutils/ZReportMessageParams.h"

namespace tool {

std::string HexCode(std::uint32_t code)
{
    // The prefix, eight digits and terminator need 11 bytes; a code of 5 gives 0x00000005.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", code);
    return text;
}

std::string MessageText(std::uint32_t code)
{
    ZReportMessageParams record(code, ZLibraryModule());
    return MessageText(record);
}

std::string MessageText(IReportMessageParams& record)
{
    return WithoutTrailingSpace(Utf8(record.GetMessageSingleLineTrimmed()));
}

std::string WithoutTrailingSpace(std::string text)
{
    // The empty test comes first because back() needs a character; text made only of spaces ends
    // up empty.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    return text;
}

int ReportFailure(const std::string& what, std::uint32_t code)
{
    ZReportMessageParams record(code, ZLibraryModule());
    return ReportFailure(what, record);
}

int ReportFailure(const std::string& what, IReportMessageParams& record)
{
    return ReportFailure(what + ": " + MessageText(record) + " (" + HexCode(record.GetCode()) + ")");
}

int ReportFailure(IReportMessageParams& record)
{
    return ReportFailure(MessageText(record) + " (" + HexCode(record.GetCode()) + ")");
}

int ReportFailure(const std::string& message)
{
    PrintError("zutils: " + message + "\n");
    return exitFailed;
}

int ReportUsage(const std::string& message)
{
    PrintError("zutils: error: " + message + " (run with --help for usage)\n");
    return exitUsage;
}

}  // namespace tool
