// zutils serve PORT: a loopback server to try a client against. With --echo
// it sends every connection's bytes back, any number of connections at once;
// without it, it takes one connection and relays standard input to it and
// what it sends to standard output; with --proxy it runs the local CONNECT
// proxy. With --tls every connection runs TLS, presenting --cert.
#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands/Commands.h"
#include "support/BlockingSocket.h"
#include "support/Certificates.h"
#include "support/EchoConnection.h"
#include "support/Failure.h"
#include "support/Output.h"
#include "support/Parse.h"
#include "support/Relay.h"
#include "support/Stack.h"
#include "support/Tls.h"
#include "support/Waiting.h"
#include "zhost/IHostListener.h"
#include "zhost/ZHostServices.h"
#include "zhost/ZLocalHttpProxy.h"
#include "zutils/IBuffer.h"
#include "zutils/ISocket.h"
#include "zutils/ISocketSink.h"
#include "zutils/ZBasicBuffer.h"
#include "zutils/ZRef.h"
#include "zutils/ZSslPolicy.h"
#include "zutils/ZSslSocket.h"
#include "zutils/ZStatusCodes.h"
#include "zutils/ZUnknown.h"

namespace tool {

namespace {

struct ServeOptions {
    std::string port;
    std::string bind = "127.0.0.1";
    bool echo = false;
    bool proxy = false;
    // 0 sets no limit with --echo; without it one connection is served in any case.
    unsigned connections = 0;
    double timeout = 0;
    bool tls = false;
    std::string cert;
    std::string provider;
    PasswordOptions password;
};

constexpr std::uint32_t serverPolicy = ZSslPolicy::Tls12 | ZSslPolicy::Tls13;

// The certificate every TLS connection presents; it lives as long as the
// server (a key imported from a key file goes with its object).
struct ServerTls {
    // Null until RunServe sets it. Context() also needs the certificate to be loaded, so the
    // servers get this object after both steps have succeeded.
    const TlsProvider* provider = nullptr;
    LoadedCertificate certificate;

    ZCertificateContextBase* Context() const { return certificate.certificate->GetContext(); }
};

// The listener's accepted connections, handed to the serving loop.
class Acceptor : public ZUnknown<IHostAcceptSink> {
public:
    void OnAccept(std::uint64_t, std::uint32_t error, ISocket* socket) override
    {
        Monitor::Guard guard(monitor);
        done = true;
        acceptError = error;
        // The added reference keeps the socket alive after the callback has returned, until Next
        // hands it on.
        accepted = ZRef<ISocket>(socket, ZAddRef);
        monitor.NotifyAll();
    }

    // One connection, or the failure's code (ZUTILS_E_TIMED_OUT,
    // ERROR_CANCELLED, or the listener's).
    std::uint32_t Next(IHostListener* listener, const Deadline& deadline, ZRef<ISocket>& out)
    {
        {
            // The flag is cleared before Accept, since clearing it afterwards could wipe out a
            // connection that had already arrived. The guard ends with this block because OnAccept
            // takes the same monitor and may run while Accept is still under way.
            Monitor::Guard guard(monitor);
            done = false;
        }
        listener->Accept(0);
        Monitor::Guard guard(monitor);
        // The condition is checked under the monitor, so an OnAccept that ran before this point is
        // noticed and not waited for again.
        const WaitOutcome outcome = monitor.Wait(deadline, [&] { return done; });
        if (outcome != WaitOutcome::Ready)
            return CodeOf(outcome);
        // Moving the reference out empties the slot for the next round. The listener's own code is
        // returned, so a failed accept ends the caller's loop as a time-out does.
        out = std::move(accepted);
        return acceptError;
    }

    Monitor monitor;
    bool done = false;
    std::uint32_t acceptError = 0;
    ZRef<ISocket> accepted;
};

// Returns the first problem as a sentence, or an empty string when the options fit together. The
// port is parsed first because the --proxy check below compares it with 0.
std::string CheckOptions(const ServeOptions& options, std::uint16_t& port)
{
    std::string problem;
    if (!ParsePort(options.port, port, problem, true))
        return "PORT: " + problem;
    // The text has to match exactly: "localhost" is refused although it names the same machine.
    if (options.bind != "127.0.0.1" && options.bind != "::1")
        return "--bind: the server listens on loopback only: 127.0.0.1 or ::1";
    if (options.echo && options.proxy)
        return "--echo and --proxy are two different servers: choose one";
    if (options.proxy && (port != 0 || options.tls || options.connections != 0))
        return "--proxy listens on a free port of its own (PORT 0), without --tls or --connections";
    if (!options.cert.empty() && !options.tls)
        return "--cert needs --tls";
    if (options.tls && options.cert.empty())
        return "--tls needs --cert SPEC";
    // These options would have no effect without TLS, so they are refused and not silently
    // ignored. When both are given, the message names --provider.
    if (!options.tls && (!options.provider.empty() || !options.password.file.empty()))
        return std::string(options.provider.empty() ? "--password-file" : "--provider") + " needs --tls";
    if (options.timeout < 0)
        return "--timeout must not be negative";
    return "";
}

// Serves connections until the count is reached, the time is up or Ctrl+C.
int ServeEcho(const ServeOptions& options, const ServerTls* tls, IHostListener* listener, const Deadline& deadline)
{
    // Shared with the connections, which may still be running when this function returns early on
    // a time-out or Ctrl+C.
    auto tally = std::make_shared<Tally>();
    ZRef<Acceptor> acceptor(new Acceptor, ZAdopt);
    listener->SetSink(acceptor.get());
    unsigned started = 0;
    std::uint32_t error = 0;
    // With a count of 0 the loop has no end of its own and is left through an error from Next,
    // time-out and Ctrl+C included.
    while (options.connections == 0 || started < options.connections) {
        ZRef<ISocket> socket;
        error = acceptor->Next(listener, deadline, socket);
        if (error != 0)
            break;
        ++started;
        PrintError("connection from " + EndpointText(socket.get(), true) + "\n");
        ZRef<ZSslSocket> layer = tls ? ServerTlsLayer(socket.get(), tls->provider->kind, tls->Context(), serverPolicy)
                                     : nullptr;
        // The echo runs over the TLS layer when there is one and over the bare socket otherwise.
        // The layer is also passed on its own, null for a plain connection.
        ISocket* top = layer ? static_cast<ISocket*>(layer.get()) : socket.get();
        ZRef<EchoConnection> connection(new EchoConnection(top, layer.get(), tally, true), ZAdopt);
        // The references held here end with each turn of the loop, while the echo goes on: the
        // loop returns to accepting at once, and that is how several connections are served
        // together.
        connection->Start();
    }
    // An error of 0 means that the requested number has been accepted, not that those connections
    // are done. This waits, within the same deadline, until as many have ended as were started.
    // After an error there is no such wait.
    if (error == 0) {
        Monitor::Guard guard(tally->monitor);
        error = CodeOf(tally->monitor.Wait(deadline, [&] { return tally->ended >= started; }));
    }
    listener->Close();
    // Time and Ctrl+C are the ordinary ends of a server asked for no count.
    if (options.connections == 0 && (error == ZUTILS_E_TIMED_OUT || error == ERROR_CANCELLED))
        error = 0;
    // With a count, running out of time is a failure: if --connections 2 gets one client before
    // the deadline, the code stays ZUTILS_E_TIMED_OUT and the message says "after 1
    // connection(s)".
    if (error != 0)
        return ReportFailure("serving stopped after " + std::to_string(started) + " connection(s)", error);
    return exitOk;
}

// One connection relayed to standard input and output.
int ServeRelay(const ServeOptions& options, const ServerTls* tls, IHostListener* listener, const Deadline& deadline)
{
    ZRef<Acceptor> acceptor(new Acceptor, ZAdopt);
    listener->SetSink(acceptor.get());
    ZRef<ISocket> accepted;
    const std::uint32_t error = acceptor->Next(listener, deadline, accepted);
    // Closed as soon as the wait is over, whatever its outcome, since standard input and output
    // can serve one client only.
    listener->Close();
    if (error != 0)
        return ReportFailure("no connection arrived", error);
    PrintError("connection from " + EndpointText(accepted.get(), true) + "\n");
    ZRef<ZSslSocket> layer = tls ? ServerTlsLayer(accepted.get(), tls->provider->kind, tls->Context(), serverPolicy)
                                 : nullptr;
    auto socket = std::make_shared<BlockingSocket>(layer ? static_cast<ISocket*>(layer.get()) : accepted.get());
    // TLS must be agreed before any data is relayed, so the handshake runs here under the same
    // deadline as the accept. A plain socket has nothing to agree on and starts reading at once.
    if (layer) {
        if (const std::uint32_t handshake = socket->Negotiate(layer.get(), deadline); handshake != 0)
            return ReportFailure("the TLS handshake", handshake);
        // A server asks for no client certificate: there is no verdict.
        TlsCheck unchecked;
        unchecked.check = false;
        TlsReport report = DescribeTls(layer.get(), *tls->provider, unchecked);
        // With no check made, the verdict is emptied so that the report says nothing about a
        // client certificate.
        report.verdict.clear();
        PrintError(TlsReportText(report, ""));
    } else {
        socket->StartReading();
    }
    RelaySettings settings;
    settings.source = GetStdHandle(STD_INPUT_HANDLE);
    // The relay is not given the deadline: here the time-out serves as its idle limit, while the
    // deadline covers the accept and the handshake. The linger time is set for TLS alone.
    settings.idleSeconds = options.timeout;
    settings.lingerSeconds = tls ? tlsLingerSeconds : 0;
    const RelayResult result = Relay(socket, settings);
    if (result.error != 0)
        return ReportFailure(result.where.empty() ? "the connection" : result.where, result.error);
    PrintError("closed: " + RelaySummary(result, false) + "\n");
    return exitOk;
}

// The local CONNECT proxy until the time is up or Ctrl+C.
int ServeProxy(const ServeOptions& options)
{
    ZLocalHttpProxy proxy;
    if (!proxy.Start(options.bind.c_str()))
        return ReportFailure("cannot start the proxy on " + options.bind);
    // The port is known only once the proxy has started, as it picks a free one itself.
    PrintError("listening on " + Endpoint{options.bind, proxy.Port()}.Text() +
               " (CONNECT proxy to 127.0.0.1 and ::1)\n");
    Monitor idle;
    Monitor::Guard guard(idle);
    // The condition is never true, so the wait ends by time or Ctrl+C. Both are ordinary ends
    // here, so the outcome is not looked at. The proxy works on its own meanwhile and is destroyed
    // on return.
    idle.Wait(Deadline::After(options.timeout), [] { return false; });
    PrintError("the proxy served " + std::to_string(proxy.Connections()) + " connection(s)\n");
    return exitOk;
}

int RunServe(ServeOptions& options)
{
    std::uint16_t port = 0;
    if (const std::string problem = CheckOptions(options, port); !problem.empty())
        return ReportUsage(problem);
    // Without --echo a count of 0 or 1 passes, and both mean the one connection that ServeRelay
    // takes.
    if (!options.echo && options.connections > 1)
        return ReportUsage("without --echo the server takes one connection (standard input is used once)");
    // The proxy branches off before any TLS or listener setup; CheckOptions has already refused
    // --tls with it.
    if (options.proxy)
        return ServeProxy(options);
    // Declared before the host and the listener, so it is destroyed after them and the certificate
    // outlasts both.
    std::optional<ServerTls> tls;
    if (options.tls) {
        tls.emplace();
        tls->provider = &ProviderNamed(options.provider);
        // The provider has to be ready before the certificate is loaded, because the loader is
        // given the provider.
        if (const std::uint32_t error = PrepareProvider(*tls->provider); error != 0)
            return ReportFailure(std::string("cannot load ") + tls->provider->shown, error);
        // The loader answers with an exit code and not an error code, so its result is passed on
        // as it is.
        if (const int exit = LoadPresentedCertificate(options.cert, options.password, *tls->provider, tls->certificate);
            exit != exitOk)
            return exit;
    }

    ZHostServices host;
    if (host.GetStartError() != 0)
        return ReportFailure("cannot start the host's sockets", host.GetStartError());
    // Declared after the host that creates it, so the listener is released first.
    ZRef<IHostListener> listener(host.CreateListener(), ZAdopt);
    if (!listener)
        return ReportFailure("cannot create a listener", ERROR_NOT_READY);
    if (const std::uint32_t error = listener->Listen(options.bind.c_str(), port, 16); error != 0)
        return ReportFailure("cannot listen on " + Endpoint{options.bind, port}.Text(), error);
    // The port comes from the listener and not from the option: with PORT 0 the option still holds
    // 0, while GetPort() gives the port that was chosen. A script can read it from this line.
    PrintError("listening on " + Endpoint{options.bind, listener->GetPort()}.Text() + (options.echo ? " (echo)" : "") +
               (tls ? std::string(" (TLS through ") + tls->provider->shown + ")" : "") + "\n");
    // With a time-out the server's life is limited in total, not per step.
    const Deadline deadline = Deadline::After(options.timeout);
    // A null pointer means plain connections; both serving functions test it instead of the
    // option.
    const ServerTls* serverTls = tls ? &*tls : nullptr;
    return options.echo ? ServeEcho(options, serverTls, listener.get(), deadline)
                        : ServeRelay(options, serverTls, listener.get(), deadline);
}

}  // namespace

void AddServe(CLI::App& parent, Registry& registry)
{
    // Shared with the handler registered at the end, because parsing fills the fields after this
    // function has returned. Rules that involve several options are left to CheckOptions and
    // RunServe; the parser checks just the required PORT, the value types and the provider's name.
    auto options = std::make_shared<ServeOptions>();
    CLI::App* command = parent.add_subcommand("serve", "Run a loopback server to try a client against.");
    command->add_option("PORT", options->port, "The port to listen on; 0 picks a free one (printed on standard error)")
        ->required();
    command->add_option("--bind", options->bind, "The loopback address to listen on: 127.0.0.1 (default) or ::1");
    command->add_flag("--echo", options->echo,
                      "Echo every connection's bytes back; without it, relay one connection to standard input and output");
    command->add_flag("--proxy", options->proxy,
                      "Run an HTTP CONNECT proxy to loopback destinations instead, on a free port (PORT 0)");
    command->add_option("--connections", options->connections, "With --echo, stop after N connections have ended");
    command->add_option("--timeout", options->timeout,
                        "Stop after SECONDS (an error only when --connections were asked for and not all served)");
    command->add_flag("--tls", options->tls, "Run TLS (1.2 or 1.3) on every connection");
    command->add_option("--cert", options->cert,
                        "The server's certificate with its key: capi::STORE::SUBJECT or a key file (.pfx; with the "
                        "openssl provider, a key file only)");
    command->add_option("--provider", options->provider, "TLS provider: schannel (default) or openssl")
        ->check(CLI::IsMember({"schannel", "openssl"}));
    command->add_option("--password-file", options->password.file,
                        "Read the key file's password from the first line of FILE (else ZUTILS_PASSWORD)");
    command->footer("Examples:\n"
                    "  zutils serve 7007 --echo\n"
                    "  zutils serve 0 --echo --connections 1\n"
                    "  zutils serve 0 --proxy\n"
                    "  zutils serve 7443 --echo --tls --cert server.pfx --password-file pass.txt\n"
                    "Ctrl+C stops the server.");
    registry[command] = [options] { return RunServe(*options); };
}

}  // namespace tool
