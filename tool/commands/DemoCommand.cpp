// zutils demo: a tour of the library that needs nothing outside the
// machine. It starts its own loopback peers and a temporary settings
// folder, runs each part against them and exits 0 only if everything
// agreed.
#include <cstdarg>
#include <cstdio>
#include <memory>

#include <CLI/CLI.hpp>

#include "commands/Commands.h"
#include "commands/Demo.h"
#include "support/Failure.h"
#include "support/Output.h"

namespace tool {

namespace demo {

bool Checks::Check(bool ok, const std::string& what)
{
    if (!ok) {
        ++failures;
        Line("MISMATCH: " + what);
    }
    return ok;
}

void Section(const std::string& title)
{
    Print(title + "\n");
}

void Line(const std::string& text)
{
    Print("  " + text + "\n");
}

std::string Format(const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

}  // namespace demo

namespace {

struct DemoOptions {
    double megabytes = 4;
};

int RunDemo(const DemoOptions& options)
{
    if (options.megabytes <= 0 || options.megabytes > 1024)
        return ReportUsage("--size must be between 0 and 1024 MiB");
    demo::Checks checks;
    demo::ShowText(checks);
    demo::ShowNetwork(checks, options.megabytes);
    demo::ShowSettings(checks);
    Print(checks.Failures() == 0 ? "Everything agrees.\n" : "Something disagrees.\n");
    return checks.Failures() == 0 ? exitOk : exitFailed;
}

}  // namespace

void AddDemo(CLI::App& parent, Registry& registry)
{
    auto options = std::make_shared<DemoOptions>();
    CLI::App* command = parent.add_subcommand(
        "demo", "A tour of the library against its own loopback peers; exits 0 only if everything agrees.");
    command->add_option("--size", options->megabytes, "MiB to send through each connection (default 4)");
    command->footer("Nothing leaves the machine: the echo server and the CONNECT proxy run inside the demo\n"
                    "on 127.0.0.1, and the settings live in a temporary folder that is removed at the end.");
    registry[command] = [options] { return RunDemo(*options); };
}

}  // namespace tool
