#pragma once

#include <functional>
#include <map>

namespace CLI {
class App;
}

// Every command adds its subcommand (with its options and --help) to the
// parent and registers what runs it once the arguments are parsed.
namespace tool {

using Runner = std::function<int()>;
using Registry = std::map<const CLI::App*, Runner>;

void AddDemo(CLI::App& parent, Registry& registry);
void AddConnect(CLI::App& parent, Registry& registry);
void AddServe(CLI::App& parent, Registry& registry);
void AddCert(CLI::App& parent, Registry& registry);
void AddProfile(CLI::App& parent, Registry& registry);
void AddResolve(CLI::App& parent, Registry& registry);
void AddMessage(CLI::App& parent, Registry& registry);

}  // namespace tool
