// zutils connect HOST:PORT: a client connection, optionally through an HTTP
// CONNECT proxy, relaying standard input (or a file) to it and what it sends
// to standard output (or a file), optionally over TLS. What was negotiated
// goes to standard error.
#include <windows.h>

#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "commands/Commands.h"
#include "support/BlockingSocket.h"
#include "support/Certificates.h"
#include "support/Failure.h"
#include "support/Files.h"
#include "support/Json.h"
#include "support/Output.h"
#include "support/Parse.h"
#include "support/Relay.h"
#include "support/Stack.h"
#include "support/Tls.h"
#include "zhost/ZHostServices.h"
#include "zutils/ZCertificateBase.h"
#include "zutils/ZSslPolicy.h"

namespace tool {

namespace {

// Turns the parsed command line into one relayed connection. AddConnect declares the options and
// registers RunConnect, which validates them, opens the files, prepares TLS, builds the socket
// stack, connects, judges the server's certificate and then relays until the traffic ends. That
// order matters: local problems show up before any network traffic, and a refused certificate
// stops the run before any data is relayed. A Summary is filled in along the way, and Finish turns
// it and an error code into the printed result and the exit code. The constant below limits
// connecting when no --timeout is given.
constexpr double defaultConnectSeconds = 30;

// The parser writes straight into these fields, so an object must outlive parsing. An empty
// string, false or a zero timeout means the option was not given, and CheckOptions and RunConnect
// rely on those defaults.
struct ConnectOptions {
    std::string destination;
    std::string proxy;
    bool tls = false;
    std::string provider;
    std::string serverName;
    bool insecure = false;
    std::string clientCert;
    PasswordOptions password;
    std::string ca;
    bool revocation = false;
    std::string send;
    std::string receive;
    double timeout = 0;
    bool json = false;
};

// What the summary on standard error reports, as text or JSON.
struct Summary {
    std::string destination;
    std::string proxy;
    // Becomes true only after any certificate check has passed. A refused server therefore leaves
    // tls filled in and this false.
    bool connected = false;
    std::string local;
    std::string peer;
    RelayResult relay;
    // Zero means success; any other value makes PrintSummary add the stage at which the run
    // stopped.
    std::uint32_t error = 0;
    std::string stage;
    // Set once a TLS connection (or its refused handshake) was described.
    std::optional<TlsReport> tls;
};

void PrintSummary(const ConnectOptions& options, const Summary& summary)
{
    // In text mode RunConnect prints each piece as it becomes known, so only JSON needs this
    // closing report.
    if (!options.json)
        return;
    // These keys are present whatever the outcome, with an empty Json value where nothing applies,
    // so a reader can count on them. The keys local, peer and stage are added below only when they
    // mean something.
    Json json = {{"destination", summary.destination},
                           {"proxy", summary.proxy.empty() ? Json() : Json(summary.proxy)},
                           {"tls", summary.tls ? TlsReportJson(*summary.tls) : Json()},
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

// Ends a run: records the outcome, prints the JSON summary if asked for, and picks the exit code.
// The error has to be stored before PrintSummary, which reads it from the summary.
int Finish(const ConnectOptions& options, Summary& summary, std::uint32_t error, const std::string& stage)
{
    summary.error = error;
    summary.stage = stage;
    PrintSummary(options, summary);
    if (error == 0)
        return exitOk;
    // The JSON just printed already carries the error and its stage, so a text message as well
    // would spoil the output for a program parsing it.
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
        // Parsed into a local first, so proxy stays empty unless the whole endpoint was valid.
        // RunConnect takes an empty proxy to mean a direct connection.
        Endpoint endpoint;
        if (!ParseEndpoint(options.proxy, endpoint, problem))
            return "--proxy: " + problem;
        proxy = endpoint;
    }
    if (!options.tls) {
        // Picks the first TLS option that was given, in this fixed order. With --ca and
        // --revocation but no --tls, the message is "--ca needs --tls".
        const char* tlsOnly = !options.provider.empty()     ? "--provider"
                              : !options.serverName.empty() ? "--servername"
                              : options.insecure            ? "--insecure"
                              : !options.clientCert.empty() ? "--client-cert"
                              : !options.ca.empty()         ? "--ca"
                              : options.revocation          ? "--revocation"
                                                            : nullptr;
        if (tlsOnly != nullptr)
            return std::string(tlsOnly) + " needs --tls";
    }
    // Both options refine a check that --insecure turns off, so the combination is refused instead
    // of being silently ignored. If both are given, the message names --revocation.
    if (options.insecure && (!options.ca.empty() || options.revocation))
        return std::string("--insecure checks no certificate: ") + (options.revocation ? "--revocation" : "--ca") +
               " has nothing to do with it";
    // Zero passes: it is the default and means 30 seconds for connecting and no limit on pauses.
    if (options.timeout < 0)
        return "--timeout must not be negative";
    return "";
}

TlsClientSettings ClientSettings(const ConnectOptions& options, const Endpoint& destination,
                                 const TlsProvider& provider, LoadedCertificate& clientCertificate)
{
    TlsClientSettings settings;
    settings.kind = provider.kind;
    // The tool judges the server's certificate itself, the same way for
    // both providers, before any data goes out.
    settings.policy = ZSslPolicy::Tls12 | ZSslPolicy::Tls13 | ZSslPolicy::ApplicationChecksServer;
    settings.serverName = Wide(options.serverName.empty() ? destination.host : options.serverName);
    // The context comes from an object owned by RunConnect, which keeps it until after the socket
    // stack is gone.
    if (clientCertificate.certificate)
        settings.certificate = clientCertificate.certificate->GetContext();
    return settings;
}

// Usage problems return before a summary exists. Later failures go through Finish, apart from a
// client certificate that cannot be loaded.
int RunConnect(ConnectOptions& options)
{
    Endpoint destination;
    std::optional<Endpoint> proxy;
    if (const std::string problem = CheckOptions(options, destination, proxy); !problem.empty())
        return ReportUsage(problem);

    Summary summary;
    summary.destination = destination.Text();
    summary.proxy = proxy ? proxy->Text() : "";
    ZKernelHandle sendFile;
    ZKernelHandle receiveFile;
    // Both files are opened before connecting, so a bad path fails without touching the network. A
    // handle left empty here selects the standard stream further down.
    if (!options.send.empty()) {
        if (const std::uint32_t error = OpenForReading(options.send, sendFile); error != 0)
            return Finish(options, summary, error, "cannot open " + options.send);
    }
    if (!options.receive.empty()) {
        if (const std::uint32_t error = CreateForWriting(options.receive, receiveFile); error != 0)
            return Finish(options, summary, error, "cannot create " + options.receive);
    }

    // Looked up even without --tls, but used only in the TLS branches. The parser has already
    // limited the name to the two known providers or left it empty.
    const TlsProvider& provider = ProviderNamed(options.provider);
    // These locals stand outside the TLS branch and before the host and the stack. They therefore
    // last for the whole connection and are destroyed after both.
    TrustAnchors anchors;
    LoadedCertificate clientCertificate;
    std::optional<TlsClientSettings> tls;
    if (options.tls) {
        if (const std::uint32_t error = PrepareProvider(provider); error != 0)
            return Finish(options, summary, error, std::string("cannot load ") + provider.shown);
        if (!options.ca.empty()) {
            if (const std::uint32_t error = anchors.Install(options.ca); error != 0)
                return Finish(options, summary, error, "cannot trust the certificates of " + options.ca);
        }
        if (!options.clientCert.empty()) {
            // This call yields an exit code, not an error code, so it is returned as it is instead
            // of going through Finish.
            if (const int exit = LoadPresentedCertificate(options.clientCert, options.password, provider, clientCertificate);
                exit != exitOk)
                return exit;
        }
        tls = ClientSettings(options, destination, provider, clientCertificate);
    }

    // The one command that reaches beyond the machine: its host sockets
    // connect to any destination (the others stay on loopback).
    ZHostServices host(2, ZHostDestinations::Any);
    if (host.GetStartError() != 0)
        return Finish(options, summary, host.GetStartError(), "cannot start the host's sockets");
    // A null pointer leaves that layer out. The proxy's address goes in here, while Connect below
    // is still given the final destination.
    SocketStack stack(host, proxy ? &*proxy : nullptr, tls ? &*tls : nullptr);
    auto socket = std::make_shared<BlockingSocket>(stack.Top());
    // With --timeout 5, connecting may take 5 seconds and the same 5 become the idle limit of the
    // relay. Without it, connecting gets 30 seconds and the relay gets 0, no limit.
    const double connectSeconds = options.timeout > 0 ? options.timeout : defaultConnectSeconds;
    const std::uint32_t connectError =
        socket->Connect(destination.host.c_str(), destination.port, Deadline::After(connectSeconds));
    if (connectError != 0)
        return Finish(options, summary, connectError, "cannot connect to " + summary.destination);
    if (tls) {
        // The handshake leaves the verdict on the certificate to this tool, so it must be reached
        // here, before Relay sends anything. With --insecure the connection is still described,
        // but the verdict does not stop it.
        const TlsCheck check{!options.insecure, tls->serverName,
                             options.revocation ? ZCertificateChain::RevocationChainExcludeRoot : 0u};
        summary.tls = DescribeTls(stack.Tls(), provider, check);
        if (check.check && !summary.tls->verified) {
            socket->Close();
            if (!options.json)
                PrintError(TlsReportText(*summary.tls, ""));
            // A certificate can be unverified without a specific code. A zero passed to Finish
            // would count as success and exit with exitOk, so a general untrusted-root error takes
            // its place.
            const std::uint32_t refusal =
                summary.tls->verdictCode != 0 ? summary.tls->verdictCode : static_cast<std::uint32_t>(SEC_E_UNTRUSTED_ROOT);
            return Finish(options, summary, refusal, "the server's certificate was refused");
        }
    }
    summary.connected = true;
    summary.local = socket->LocalAddress();
    // Through a proxy the final server's address is not known here, so JSON gets this placeholder
    // and the text line leaves the peer out.
    summary.peer = proxy ? "(hidden by the proxy)" : socket->PeerAddress();
    if (!options.json)
        PrintError("connected to " + summary.destination + (proxy ? " through the proxy " + summary.proxy : "") +
                   " (local " + summary.local + (proxy ? "" : ", peer " + summary.peer) + ")\n");
    if (summary.tls && !options.json)
        PrintError(TlsReportText(*summary.tls, ""));

    // One file on either side is enough to treat the run as a transfer, with a progress display
    // and the transfer form of the closing line. Otherwise that line starts with "closed: ".
    const bool bulk = !options.send.empty() || !options.receive.empty();
    RelaySettings settings;
    settings.source = sendFile ? sendFile.get() : GetStdHandle(STD_INPUT_HANDLE);
    // A null sink stands for standard output.
    settings.sink = receiveFile ? receiveFile.get() : nullptr;
    settings.idleSeconds = options.timeout;
    settings.progress = bulk && !options.json;
    settings.lingerSeconds = tls ? tlsLingerSeconds : 0;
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
    // The parser keeps references to these fields and fills them after this function has returned.
    // The lambda registered at the end holds a copy of the pointer, which keeps them alive until
    // the command runs.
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
    command->add_flag("--tls", options->tls, "Run TLS (1.2 or 1.3) over the connection, through the proxy if one is given");
    command->add_option("--provider", options->provider, "TLS provider: schannel (default) or openssl")
        ->check(CLI::IsMember({"schannel", "openssl"}));
    command->add_option("--servername", options->serverName,
                        "The name to ask the server for and to check its certificate for (default: the destination's host)");
    command->add_flag("--insecure", options->insecure, "Do not check the server's certificate (the summary says so)");
    command->add_flag("--revocation", options->revocation,
                      "Check the server certificate's revocation too (its lists or responders must be reachable)");
    command->add_option("--ca", options->ca,
                        "Trust only the certificates of FILE (PEM or DER) as roots instead of the system's");
    command->add_option("--client-cert", options->clientCert,
                        "Client certificate: capi::STORE::SUBJECT or a key file (.pfx; with the openssl provider, "
                        "a key file only)");
    command->add_option("--password-file", options->password.file,
                        "Read the client key file's password from the first line of FILE (else ZUTILS_PASSWORD)");
    command->footer("Examples:\n"
                    "  echo hello | zutils connect 127.0.0.1:7\n"
                    "  zutils connect 127.0.0.1:7 --proxy 127.0.0.1:3128 --send big.bin --receive back.bin\n"
                    "  zutils connect 127.0.0.1:7443 --tls --servername localhost --ca ca.crt\n"
                    "Ctrl+C stops the connection.");
    // The key is the subcommand's own address, by which the caller can find the runner for the
    // command that was parsed.
    registry[command] = [options] { return RunConnect(*options); };
}

}  // namespace tool
