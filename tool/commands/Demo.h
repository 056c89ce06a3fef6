#pragma once

#include <cstdint>
#include <string>

class ZHostServices;

namespace tool {
class BlockingSocket;
struct Endpoint;
}

// The sections of `zutils demo`. Each runs real calls against peers of its
// own on loopback (or a temporary folder) and prints what they produced.
namespace tool::demo {

// Counts what disagreed; the demo fails if anything did.
class Checks {
public:
    // Prints a MISMATCH line when ok is false.
    bool Check(bool ok, const std::string& what);
    int Failures() const { return failures; }

private:
    int failures = 0;
};

void Section(const std::string& title);
// One indented line.
void Line(const std::string& text);
// printf-style text.
std::string Format(const char* format, ...);

void ShowText(Checks& checks);
void ShowNetwork(Checks& checks, double megabytes);
// A TLS server of the demo's own and a client of each available provider
// reaching it through the proxy, on the network section's host.
void ShowTls(Checks& checks, ZHostServices& host, const Endpoint& proxy, std::uint64_t total);
// Sends total bytes through the connected socket to an echo server, with a
// progress line, and checks what came back; label names the connection.
void ShowEcho(Checks& checks, BlockingSocket& socket, const std::string& label, std::uint64_t total);
void ShowSettings(Checks& checks);

}  // namespace tool::demo
