// zutils resolve NAME: names to addresses and addresses to names through the
// library's resolver.
#include <winsock2.h>

#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands/Commands.h"
#include "support/Failure.h"
#include "support/Json.h"
#include "support/Output.h"
#include "support/Parse.h"
#include "zhost/ZWinsock.h"
#include "zutils/IInternetAddress.h"
#include "zutils/ZBaseHostnameResolver.h"
#include "zutils/ZRef.h"
#include "zutils/ZReportMessageParams.h"

namespace tool {

namespace {

struct ResolveOptions {
    std::string name;
    bool reverse = false;
    // 0 keeps both families; the option's check lets through 4 and 6 alone.
    int family = 0;
    bool json = false;
};

struct Found {
    std::string address;
    int family = 0;
};

// Copies what the resolver delivered before the request call returns.
class Collector : public ZUnknown<IHostnameResolverSink> {
public:
    // Everything is turned into strings and numbers of the collector's own, so RunResolve can read
    // the outcome after the call without holding the resolver's objects. The code in record
    // decides there whether the lookup succeeded.
    void OnResolved(std::uint64_t, IReportMessageParams* error, const ResolveResults& results) override
    {
        record.CopyFrom(error);
        name = static_cast<const char*>(results.name);
        for (const ZString& alias : results.aliases)
            aliases.push_back(static_cast<const char*>(alias));
        for (const ZRef<IInternetAddress>& address : results.addresses) {
            ZString text;
            address->ToString(text, false);
            found.push_back({static_cast<const char*>(text), address->GetFamily() == AF_INET6 ? 6 : 4});
        }
    }
    // Lives on the caller's stack.
    void DeleteThis() override {}

    ZReportMessageParams record;
    std::string name;
    std::vector<std::string> aliases;
    std::vector<Found> found;
};

// Takes kept apart from result because --family filters addresses only: the name and the aliases
// are shown whatever the family. JSON always carries all five fields, even when empty, while the
// text form leaves out an empty name.
int Show(const ResolveOptions& options, const Collector& result, const std::vector<Found>& kept)
{
    if (options.json) {
        Json addresses = Json::array();
        for (const Found& found : kept)
            addresses.push_back({{"address", found.address}, {"family", found.family}});
        Print(JsonText({{"query", options.name},
                        {"reverse", options.reverse},
                        {"name", result.name},
                        {"aliases", result.aliases},
                        {"addresses", addresses}}));
        return exitOk;
    }
    if (!result.name.empty())
        Print("name: " + result.name + "\n");
    for (const std::string& alias : result.aliases)
        Print("alias: " + alias + "\n");
    for (const Found& found : kept)
        Print("address: " + found.address + "\n");
    return exitOk;
}

int RunResolve(const ResolveOptions& options)
{
    // Declared first so that it is destroyed last: the Winsock session outlasts the resolver and
    // the address objects used below.
    ZWinsockSession winsock;
    if (winsock.GetError() != 0)
        return ReportFailure("cannot start Winsock", winsock.GetError());
    SimpleResolver resolver;
    Collector result;
    if (options.reverse) {
        // A reverse lookup starts from an address, so NAME has to be numeric. Anything else is
        // reported as wrong usage and not as a failed lookup.
        ZRef<IInternetAddress> address = NumericAddress(options.name, 0);
        if (!address)
            return ReportUsage("NAME: '" + options.name + "' is not a numeric IPv4 or IPv6 address (--reverse)");
        resolver.ReverseResolve(&result, 0, address.get());
    } else {
        resolver.Resolve(&result, 0, options.name.c_str(), 0, 0, IPPROTO_TCP);
    }
    if (result.record.GetCode() != 0) {
        // With --json a failed lookup is also printed as JSON, with an error field in place of the
        // results, so a script can parse either outcome. The exit code still says that it failed.
        if (options.json) {
            Print(JsonText({{"query", options.name}, {"reverse", options.reverse},
                            {"error", JsonFailure(result.record.GetCode())}}));
            return exitFailed;
        }
        return ReportFailure("cannot resolve '" + options.name + "'", result.record);
    }
    std::vector<Found> kept;
    // The family is applied to the results, as the request above is not told of it. If a host has
    // one IPv4 and one IPv6 address, --family 6 keeps the second; if it has IPv4 alone, kept is
    // empty and the command fails.
    for (const Found& found : result.found) {
        if (options.family == 0 || found.family == options.family)
            kept.push_back(found);
    }
    // A reverse lookup is asked for a name, so having no addresses to show is not a failure there.
    if (kept.empty() && !options.reverse)
        return ReportFailure("'" + options.name + "' has no IPv" + std::to_string(options.family) + " address");
    return Show(options, result, kept);
}

}  // namespace

void AddResolve(CLI::App& parent, Registry& registry)
{
    // The parser writes into these fields after this function has returned, so they live in a
    // shared object. The handler's copy of the pointer keeps them alive until the command runs.
    auto options = std::make_shared<ResolveOptions>();
    CLI::App* command = parent.add_subcommand("resolve", "Resolve a host name to addresses, or an address to its name.");
    command->add_option("NAME", options->name, "The host name (internationalised names are allowed), or an address with --reverse")
        ->required();
    command->add_flag("--reverse", options->reverse, "Look up the name of the numeric address NAME");
    command->add_option("--family", options->family, "Keep only IPv4 (4) or IPv6 (6) addresses")
        ->check(CLI::IsMember({4, 6}));
    command->add_flag("--json", options->json, "Print the result as JSON");
    registry[command] = [options] { return RunResolve(*options); };
}

}  // namespace tool
