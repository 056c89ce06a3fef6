#pragma once

#include <cstdint>
#include <string>

struct IReportMessageParams;

// Exit codes and the one-line failure reports on standard error.
namespace tool {

constexpr int exitOk = 0;
constexpr int exitFailed = 1;
constexpr int exitUsage = 2;

// "0x0000274D".
std::string HexCode(std::uint32_t code);
// The failure record's text of code, on one line (the library's table, the
// system's, NTDLL's, then this program's).
std::string MessageText(std::uint32_t code);
std::string MessageText(IReportMessageParams& record);
// text without the spaces and line breaks at its end.
std::string WithoutTrailingSpace(std::string text);

// "zutils: <what>: <text> (0x....)" on standard error; returns exitFailed.
int ReportFailure(const std::string& what, std::uint32_t code);
int ReportFailure(const std::string& what, IReportMessageParams& record);
// "zutils: <text> (0x....)", for a record whose text says it all.
int ReportFailure(IReportMessageParams& record);
// "zutils: <message>"; returns exitFailed.
int ReportFailure(const std::string& message);
// "zutils: error: <message>" and where to find help, on one line; returns
// exitUsage.
int ReportUsage(const std::string& message);

}  // namespace tool
