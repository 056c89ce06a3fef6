// zutils connect HOST:PORT: a client connection, optionally through an HTTP
// CONNECT proxy, relaying standard input (or a file) to it and what it sends
// to standard output (or a file). What was negotiated goes to standard error.
#include <windows.h>

#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "commands/Commands.h"
#include "support/BlockingSocket.h"
#include "support/Failure.h"
#include "support/Files.h"
#include "support/Json.h"
#include "support/Output.h"
#include "support/Parse.h"
#include "support/Relay.h"
#include "support/Stack.h"
#include "zhost/ZHostServices.h"

namespace tool {

namespace {

constexpr double defaultConnectSeconds = 30;

struct ConnectOptions {
    std::string destination;
    std::string proxy;
    bool tls = false;
    std::string provider;
    std::string serverName;
    std::string alpn;
    bool insecure = false;
    std::string clientCert;
    std::string send;
    std::string receive;
    double timeout = 0;
    bool json = false;
};

// What the summary on standard error reports, as text or JSON.
struct Summary {
    std::string destination;
    std::string proxy;
    bool connected = false;
    std::string local;
    std::string peer;
    RelayResult relay;
    std::uint32_t error = 0;
    std::string stage;
};

void PrintSummary(const ConnectOptions& options, const Summary& summary)
{
    if (!options.json)
        return;
    Json json = {{"destination", summary.destination},
                           {"proxy", summary.proxy.empty() ? Json() : Json(summary.proxy)},
                           {"tls", nullptr},
                           {"connected", summary.connected},
                           {"sent", summary.relay.sent},
                           {"received", summary.relay.received},
                           {"seconds", summary.relay.seconds},
                           {"error", summary.error == 0 ? Json() : JsonFailure(summary.error)}};
    if (summary.connected) {
        json["local"] = summary.local;
        json["peer"] = summary.peer;
    }
    if (summary.error != 0)
        json["stage"] = summary.stage;
    PrintError(JsonText(json));
}

int Finish(const ConnectOptions& options, Summary& summary, std::uint32_t error, const std::string& stage)
{
    summary.error = error;
    summary.stage = stage;
    PrintSummary(options, summary);
    if (error == 0)
        return exitOk;
    if (options.json)
        return exitFailed;
    return ReportFailure(stage, error);
}

// Usage problems that parsing alone does not catch; empty when none.
std::string CheckOptions(const ConnectOptions& options, Endpoint& destination, std::optional<Endpoint>& proxy)
{
    std::string problem;
    if (!ParseEndpoint(options.destination, destination, problem))
        return "DESTINATION: " + problem;
    if (!options.proxy.empty()) {
        Endpoint endpoint;
        if (!ParseEndpoint(options.proxy, endpoint, problem))
            return "--proxy: " + problem;
        proxy = endpoint;
    }
    if (!options.tls) {
        const char* tlsOnly = !options.provider.empty()     ? "--provider"
                              : !options.serverName.empty() ? "--servername"
                              : !options.alpn.empty()       ? "--alpn"
                              : options.insecure            ? "--insecure"
                              : !options.clientCert.empty() ? "--client-cert"
                                                            : nullptr;
        if (tlsOnly != nullptr)
            return std::string(tlsOnly) + " needs --tls";
    }
    if (options.timeout < 0)
        return "--timeout must not be negative";
    return "";
}

int RunConnect(const ConnectOptions& options)
{
    Endpoint destination;
    std::optional<Endpoint> proxy;
    if (const std::string problem = CheckOptions(options, destination, proxy); !problem.empty())
        return ReportUsage(problem);
    if (options.tls)
        return ReportFailure(tlsUnavailable);

    Summary summary;
    summary.destination = destination.Text();
    summary.proxy = proxy ? proxy->Text() : "";
    ZKernelHandle sendFile;
    ZKernelHandle receiveFile;
    if (!options.send.empty()) {
        if (const std::uint32_t error = OpenForReading(options.send, sendFile); error != 0)
            return Finish(options, summary, error, "cannot open " + options.send);
    }
    if (!options.receive.empty()) {
        if (const std::uint32_t error = CreateForWriting(options.receive, receiveFile); error != 0)
            return Finish(options, summary, error, "cannot create " + options.receive);
    }

    // The one command that reaches beyond the machine: its host sockets
    // connect to any destination (the others stay on loopback).
    ZHostServices host(2, ZHostDestinations::Any);
    if (host.GetStartError() != 0)
        return Finish(options, summary, host.GetStartError(), "cannot start the host's sockets");
    SocketStack stack(host, proxy ? &*proxy : nullptr);
    auto socket = std::make_shared<BlockingSocket>(stack.Top());
    const double connectSeconds = options.timeout > 0 ? options.timeout : defaultConnectSeconds;
    if (const std::uint32_t error =
            socket->Connect(destination.host.c_str(), destination.port, Deadline::After(connectSeconds));
        error != 0)
        return Finish(options, summary, error, "cannot connect to " + summary.destination);
    summary.connected = true;
    summary.local = socket->LocalAddress();
    summary.peer = proxy ? "(hidden by the proxy)" : socket->PeerAddress();
    if (!options.json)
        PrintError("connected to " + summary.destination + (proxy ? " through the proxy " + summary.proxy : "") +
                   " (local " + summary.local + (proxy ? "" : ", peer " + summary.peer) + ")\n");

    const bool bulk = !options.send.empty() || !options.receive.empty();
    RelaySettings settings;
    settings.source = sendFile ? sendFile.get() : GetStdHandle(STD_INPUT_HANDLE);
    settings.sink = receiveFile ? receiveFile.get() : nullptr;
    settings.idleSeconds = options.timeout;
    settings.progress = bulk && !options.json;
    summary.relay = Relay(socket, settings);
    if (summary.relay.error == 0 && !options.json)
        PrintError((bulk ? "" : "closed: ") + RelaySummary(summary.relay, bulk) + "\n");
    const std::string stage = summary.relay.where.empty() ? "the connection to " + summary.destination
                                                          : summary.relay.where + " on " + summary.destination;
    return Finish(options, summary, summary.relay.error, stage);
}

}  // namespace

void AddConnect(CLI::App& parent, Registry& registry)
{
    auto options = std::make_shared<ConnectOptions>();
    CLI::App* command = parent.add_subcommand(
        "connect", "Connect to HOST:PORT and relay standard input to it and what it sends to standard output.");
    command->add_option("DESTINATION", options->destination, "HOST:PORT to connect to; an IPv6 address goes in brackets: [::1]:7")
        ->required();
    command->add_option("--proxy", options->proxy, "Go through the HTTP CONNECT proxy at HOST:PORT");
    command->add_option("--send", options->send, "Send the file FILE instead of standard input");
    command->add_option("--receive", options->receive, "Write what arrives into the file FILE instead of standard output");
    command->add_option("--timeout", options->timeout,
                        "Fail when connecting, or a pause in the traffic, lasts longer than SECONDS "
                        "(connecting: 30 s by default; traffic: no limit by default)");
    command->add_flag("--json", options->json, "Write the summary on standard error as JSON");
    command->add_flag("--tls", options->tls, "Run TLS over the connection (not available yet in this build)");
    command->add_option("--provider", options->provider, "TLS provider")->check(CLI::IsMember({"schannel", "openssl"}));
    command->add_option("--servername", options->serverName, "TLS server name to ask for and check");
    command->add_option("--alpn", options->alpn, "TLS application protocols to offer, comma-separated");
    command->add_flag("--insecure", options->insecure, "Do not check the server's certificate");
    command->add_option("--client-cert", options->clientCert, "Client certificate: capi::STORE::SUBJECT or a key file");
    command->footer("Examples:\n"
                    "  echo hello | zutils connect 127.0.0.1:7\n"
                    "  zutils connect 127.0.0.1:7 --proxy 127.0.0.1:3128 --send big.bin --receive back.bin\n"
                    "Ctrl+C stops the connection.");
    registry[command] = [options] { return RunConnect(*options); };
}

}  // namespace tool
