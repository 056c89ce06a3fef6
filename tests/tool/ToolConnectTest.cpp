// zutils connect against loopback peers: an echo server, the local CONNECT
// proxy in its several modes, and the tool's own TLS echo server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <random>

#include "ToolProcess.h"
#include "ZKeyContainerLock.h"
#include "zhost/ZLocalHttpProxy.h"
#include "zutils/ZStatusCodes.h"

namespace {

// googletest builds a new fixture for each test, so every test has its own echo server, and its
// connection count starts afresh.
class ToolConnect : public testing::Test {
protected:
    // A fatal failure in SetUp skips the test body, so no test runs against an echo server that
    // did not start.
    void SetUp() override { ASSERT_TRUE(echo.Start("127.0.0.1")); }

    // Start is given an address but no port, so this is meaningful only once SetUp has run.
    std::string Echo() const { return "127.0.0.1:" + std::to_string(echo.Port()); }

    ZLocalEchoDestination echo;
};

TEST_F(ToolConnect, RelaysStandardInputAndReportsTheConnection)
{
    const ToolResult result = RunTool({"connect", Echo()}, "hello through the tool\n");
    ASSERT_EQ(result.exitCode, 0u) << result.err;
    EXPECT_EQ(result.out, "hello through the tool\n");
    // The local port is chosen by the system and cannot be predicted, so the line is matched in
    // two pieces, on either side of it.
    EXPECT_NE(result.err.find("connected to " + Echo() + " (local 127.0.0.1:"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("peer " + Echo() + ")"), std::string::npos) << result.err;
}

TEST_F(ToolConnect, ReachesTheDestinationThroughTheProxy)
{
    ZLocalHttpProxy proxy;
    ASSERT_TRUE(proxy.Start("127.0.0.1"));
    const std::string proxyText = "127.0.0.1:" + std::to_string(proxy.Port());
    const ToolResult result = RunTool({"connect", Echo(), "--proxy", proxyText}, "tunnelled");
    ASSERT_EQ(result.exitCode, 0u) << result.err;
    EXPECT_EQ(result.out, "tunnelled");
    EXPECT_NE(result.err.find("through the proxy " + proxyText), std::string::npos) << result.err;
    const auto requests = proxy.Requests();
    // One request only, and below its exact bytes: the request line and the blank line, with no
    // headers between them. The destination is named to the proxy just as it was on the command
    // line.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], "CONNECT " + Echo() + " HTTP/1.0\r\n\r\n");
}

TEST_F(ToolConnect, SendsAndReceivesFilesWithASummary)
{
    ZTestFolder folder;
    // 3 MiB and 17 bytes make 3145745 bytes. The odd 17 keep the length from being a multiple of a
    // usual buffer size, so the last block is a partial one, yet they are too few to show in the
    // summary: 3145745 / 1048576 still prints as 3.00.
    std::string data(3 * 1024 * 1024 + 17, '\0');
    // The fixed seed gives the same bytes in every run. They take all values, zeros and line ends
    // included, so a transfer that treated the data as text would change them.
    std::mt19937 random(7);
    for (char& c : data)
        c = static_cast<char>(random());
    ASSERT_TRUE(ZWriteFileBytes(folder.File("out.bin"), data));
    ZLocalHttpProxy proxy;
    ASSERT_TRUE(proxy.Start("127.0.0.1"));
    const ToolResult result =
        RunTool({"connect", Echo(), "--proxy", "127.0.0.1:" + std::to_string(proxy.Port()), "--send",
                 folder.File("out.bin"), "--receive", folder.File("back.bin")});
    ASSERT_EQ(result.exitCode, 0u) << result.err;
    EXPECT_TRUE(result.out.empty());
    // Compared inside EXPECT_TRUE so that a failure does not print both 3 MiB strings.
    EXPECT_TRUE(ZReadFileBytes(folder.File("back.bin")) == data);
    EXPECT_NE(result.err.find("sent 3.00 MiB, received 3.00 MiB in "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(" MiB/s)"), std::string::npos) << result.err;
}

TEST_F(ToolConnect, JsonSummaryReadsBack)
{
    const ToolResult result = RunTool({"connect", Echo(), "--json"}, "12345");
    ASSERT_EQ(result.exitCode, 0u) << result.err;
    EXPECT_EQ(result.out, "12345");
    // Standard output carries the echoed data, so the summary goes to standard error. parse throws
    // on any extra text, which fails the test, so this also shows that the summary is the only
    // thing written there.
    const auto json = nlohmann::json::parse(result.err);
    EXPECT_EQ(json["destination"], Echo());
    EXPECT_TRUE(json["proxy"].is_null());
    EXPECT_EQ(json["connected"], true);
    EXPECT_EQ(json["sent"], 5);
    EXPECT_EQ(json["received"], 5);
    EXPECT_EQ(json["peer"], Echo());
    EXPECT_TRUE(json["error"].is_null());
}

TEST_F(ToolConnect, JsonSummaryCarriesTheFailure)
{
    ZLocalEchoDestination closed;
    ASSERT_TRUE(closed.Start("127.0.0.1"));
    const std::string address = "127.0.0.1:" + std::to_string(closed.Port());
    // Starting a server and stopping it again yields a port that was free a moment ago and now has
    // no listener, so the connect is refused as long as no other program takes the port in
    // between.
    closed.Stop();
    const ToolResult result = RunTool({"connect", address, "--json"});
    EXPECT_EQ(result.exitCode, 1u);
    // With --json a failure is reported inside the summary and not as a "zutils:" line; otherwise
    // parse would throw here.
    const auto json = nlohmann::json::parse(result.err);
    EXPECT_EQ(json["connected"], false);
    EXPECT_EQ(json["error"]["code"], ZUTILS_E_CONNECTION_REFUSED);
    EXPECT_EQ(json["error"]["message"], LibraryText(ZUTILS_E_CONNECTION_REFUSED));
}

// One way for the tunnel to be refused, and the status code the tool has to report for it.
struct ProxyRefusal {
    const char* name;
    ZLocalHttpProxy::Mode mode;
    const char* destination;  // null: the echo server
    std::uint32_t code;
};

class ToolConnectRefused : public testing::TestWithParam<ProxyRefusal> {};

TEST_P(ToolConnectRefused, SaysWhatTheProxyAnswered)
{
    const ProxyRefusal& c = GetParam();
    ZLocalEchoDestination echo;
    ZLocalHttpProxy proxy(c.mode);
    ASSERT_TRUE(echo.Start("127.0.0.1"));
    ASSERT_TRUE(proxy.Start("127.0.0.1"));
    // The echo server's port is known only at run time, so a row of the table cannot hold its
    // address and leaves the destination null.
    const std::string destination = c.destination ? c.destination : "127.0.0.1:" + std::to_string(echo.Port());
    const ToolResult result =
        RunTool({"connect", destination, "--proxy", "127.0.0.1:" + std::to_string(proxy.Port())}, "unsent");
    EXPECT_EQ(result.exitCode, 1u);
    // The echo server would have sent "unsent" back, so empty output shows that the input did not
    // make the round trip.
    EXPECT_TRUE(result.out.empty());
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", c.code);
    // The whole of standard error is compared, so nothing may be printed before or after this
    // line. The text comes from the library, which lets its wording change without breaking the
    // test.
    EXPECT_EQ(result.err, "zutils: cannot connect to " + destination + ": " + LibraryText(c.code) + " (" + hex + ")\n");
}

// Three rows put the proxy in a mode that answers badly. The last leaves it in Relay and asks for
// a name under .invalid, a domain reserved so that it never resolves. A malformed status line and
// a refused destination share one code.
INSTANTIATE_TEST_SUITE_P(
    Answers, ToolConnectRefused,
    testing::Values(ProxyRefusal{"AuthenticationRequired", ZLocalHttpProxy::Mode::AuthenticationRequired, nullptr,
                                 ZUTILS_E_PROXY_AUTHENTICATION_REQUIRED},
                    ProxyRefusal{"BadGateway", ZLocalHttpProxy::Mode::BadGateway, nullptr,
                                 ZUTILS_E_PROXY_DESTINATION_UNREACHABLE},
                    ProxyRefusal{"NotAStatusLine", ZLocalHttpProxy::Mode::MalformedStatusLine, nullptr,
                                 ZUTILS_E_PROXY_TUNNEL_REFUSED},
                    ProxyRefusal{"ForbiddenDestination", ZLocalHttpProxy::Mode::Relay, "example.invalid:443",
                                 ZUTILS_E_PROXY_TUNNEL_REFUSED}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ToolConnect, ARefusedConnectionIsOneLine)
{
    ZLocalEchoDestination closed;
    ASSERT_TRUE(closed.Start("127.0.0.1"));
    const std::string address = "127.0.0.1:" + std::to_string(closed.Port());
    closed.Stop();
    const ToolResult result = RunTool({"connect", address});
    EXPECT_EQ(result.exitCode, 1u);
    // The code is spelled out as a number here, so renumbering the library's status codes shows up
    // as a failure.
    EXPECT_EQ(result.err, "zutils: cannot connect to " + address + ": " + LibraryText(ZUTILS_E_CONNECTION_REFUSED) +
                              " (0xE104000D)\n");
}

// Reads what arrives and never answers.
class SilentPeer : public ZLoopbackServer {
public:
    // Serving has to stop while this class is still whole: once the base destructor runs, the
    // SilentPeer part is gone and a virtual call can no longer reach its Serve.
    ~SilentPeer() override { StopServing(); }

protected:
    void Serve(SOCKET client) override
    {
        char buffer[1024];
        // Ends when the client closes the connection or receiving fails.
        while (ReceiveSome(client, buffer, sizeof buffer) > 0) {
        }
    }
};

TEST_F(ToolConnect, AProxyThatNeverAnswersTimesOut)
{
    SilentPeer silent;
    ASSERT_TRUE(silent.Start("127.0.0.1"));
    // The connection to the proxy succeeds and its request is read, so only the one-second timeout
    // can end the wait for a status line.
    const ToolResult result =
        RunTool({"connect", Echo(), "--proxy", "127.0.0.1:" + std::to_string(silent.Port()), "--timeout", "1"});
    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_NE(result.err.find(LibraryText(ZUTILS_E_TIMED_OUT)), std::string::npos) << result.err;
}

TEST_F(ToolConnect, AnIdleConnectionTimesOut)
{
    // Driven step by step instead of through RunTool, because the input must still be open when
    // the tool gives up.
    ToolProcess tool;
    ASSERT_TRUE(tool.Start({"connect", Echo(), "--timeout", "1"}));
    ASSERT_TRUE(tool.Send("before the pause"));
    // Standard input stays open: nothing moves after the echo.
    const ToolResult result = tool.Finish(30000, false);
    EXPECT_EQ(result.exitCode, 1u);
    // The echo had already been passed on, so the timeout ends an idle connection without losing
    // what arrived before it.
    EXPECT_EQ(result.out, "before the pause");
    EXPECT_NE(result.err.find(LibraryText(ZUTILS_E_TIMED_OUT)), std::string::npos) << result.err;
}

TEST_F(ToolConnect, BadInputIsReportedBeforeConnecting)
{
    ZTestFolder folder;
    const struct {
        std::vector<std::string> arguments;
        // The start of the expected report. What follows the last colon is left open, and the
        // client certificate row checks only the tool's own prefix.
        std::string report;
    } cases[] = {
        {{"connect", Echo(), "--send", folder.File("missing.bin")},
         "zutils: cannot open " + folder.File("missing.bin") + ": "},
        {{"connect", Echo(), "--receive", folder.File("no-folder\\back.bin")},
         "zutils: cannot create " + folder.File("no-folder\\back.bin") + ": "},
        {{"connect", Echo(), "--tls", "--ca", folder.File("missing.crt")},
         "zutils: cannot trust the certificates of " + folder.File("missing.crt") + ": "},
        {{"connect", Echo(), "--tls", "--client-cert", folder.File("missing.pfx")}, "zutils: "},
    };
    for (const auto& c : cases) {
        const ToolResult result = RunTool(c.arguments);
        EXPECT_EQ(result.exitCode, 1u) << c.report;
        EXPECT_EQ(result.err.rfind(c.report, 0), 0u) << result.err;
        // The echo server is listening, so a tool that connected first would be counted here. The
        // count is not reset between cases: after one connection, the cases that follow fail as
        // well.
        EXPECT_EQ(echo.Connections(), 0u) << c.report;
    }
}

// connect reaches any destination. The test seam stops every connect before
// its socket is made, so the destinations below are named, never sent to;
// the loopback case goes first and shows that the seam is in place.
TEST_F(ToolConnect, GoesToAnyDestinationTheUserNames)
{
    // Set before the first tool is started and kept until the test ends, since a tool started
    // without it would really try to connect.
    ScopedEnvironment stop(L"ZUTILS_TOOL_TEST_STOP_CONNECTS", L"1");
    const std::string seamLine = "zutils: test seam: stopped the connect to ";
    // The tail of a failure line, for example ": <text> (0xE104000D)" and a newline.
    auto failure = [](std::uint32_t code) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", code);
        return ": " + LibraryText(code) + " (" + hex + ")\n";
    };
    const ToolResult loopback = RunTool({"connect", Echo()});
    // Fatal on purpose: if the seam's line is missing, the test stops here and the outside
    // addresses below are not tried.
    ASSERT_EQ(loopback.err,
              seamLine + Echo() + "\nzutils: cannot connect to " + Echo() + failure(ERROR_NETWORK_ACCESS_DENIED));
    ASSERT_EQ(echo.Connections(), 0u);

    const struct {
        std::vector<std::string> arguments;
        std::string stopped;
        std::uint32_t code;
    } cases[] = {
        {{"connect", "192.0.2.1:9", "--timeout", "1"}, "192.0.2.1:9", ERROR_NETWORK_ACCESS_DENIED},
        {{"connect", "[2001:db8::1]:9", "--timeout", "1"}, "[2001:db8::1]:9", ERROR_NETWORK_ACCESS_DENIED},
        // The tunnel reports the failure to reach its proxy in its own words.
        {{"connect", Echo(), "--proxy", "192.0.2.1:3128", "--timeout", "1"}, "192.0.2.1:3128",
         ZUTILS_E_PROXY_CONNECTION_FAILED},
    };
    for (const auto& c : cases) {
        const ToolResult result = RunTool(c.arguments);
        EXPECT_EQ(result.exitCode, 1u) << c.stopped;
        EXPECT_EQ(result.err, seamLine + c.stopped + "\nzutils: cannot connect to " + c.arguments[1] + failure(c.code));
    }
}

// The tool's TLS echo server presenting localhost.pfx through a provider.
// Under Wine every key file import writes one shared key container, so the
// lock is held while the server lives.
class ToolTlsServer {
public:
    // The body runs after all members are built, so the lock is held and the password is set by
    // the time the tool starts.
    explicit ToolTlsServer(const char* provider)
    {
        // Port 0 lets the system pick a free port, and StartListeningTool returns the one in use.
        port = StartListeningTool(tool, {"serve", "0", "--echo", "--tls", "--provider", provider, "--cert",
                                         PkiPath(L"localhost.pfx"), "--timeout", "120"});
    }

    std::string Address() const { return "127.0.0.1:" + std::to_string(port); }

    // The order of these members matters. They are built from top to bottom and destroyed in
    // reverse, so the tool goes first, then the password, and the lock is released last.
    ZKeyContainerLock keys;
    ScopedEnvironment password{L"ZUTILS_PASSWORD", L"test123"};
    ToolProcess tool;
    // Stays 0 if the tool did not come up; a constructor cannot use ASSERT, so each test checks
    // this before it uses Address().
    std::uint16_t port = 0;
};

// server and client are the --provider values of the two sides, server first, whereas the case
// names put the client first: "OpensslToSchannel..." is an openssl client with a schannel server.
struct TlsConnectCase {
    const char* name;
    const char* server;
    const char* client;
    bool insecure;
    bool proxy;
};

class ToolConnectTls : public testing::TestWithParam<TlsConnectCase> {};

TEST_P(ToolConnectTls, EchoesAndSummarisesTheSession)
{
    const TlsConnectCase& c = GetParam();
    ToolTlsServer server(c.server);
    ASSERT_NE(server.port, 0) << server.tool.ErrorSoFar();
    // Started in every case, also when it is not used, so that the request count below can show
    // that a direct connection did not go through it.
    ZLocalHttpProxy proxy;
    ASSERT_TRUE(proxy.Start("127.0.0.1"));
    std::vector<std::string> arguments{"connect", server.Address(), "--tls", "--provider", c.client, "--json"};
    if (c.insecure)
        arguments.push_back("--insecure");
    else
        arguments.insert(arguments.end(), {"--servername", "localhost", "--ca", PkiPath(L"ca.crt")});
    if (c.proxy)
        arguments.insert(arguments.end(), {"--proxy", "127.0.0.1:" + std::to_string(proxy.Port())});
    const std::string input = "over TLS from the " + std::string(c.client) + " client\n";
    const ToolResult result = RunTool(arguments, input);
    ASSERT_EQ(result.exitCode, 0u) << result.err;
    EXPECT_EQ(result.out, input);
    EXPECT_EQ(proxy.Requests().size(), c.proxy ? 1u : 0u);
    const auto json = nlohmann::json::parse(result.err);
    const auto& tls = json["tls"];
    EXPECT_EQ(tls["provider"], std::string(c.client) == "openssl" ? "OpenSSL" : "Schannel");
    EXPECT_TRUE(tls["protocol"].is_string() && !tls["protocol"].get<std::string>().empty()) << tls;
    EXPECT_TRUE(tls["cipher"].is_string()) << tls;
    EXPECT_GT(tls["cipherBits"].get<int>(), 0);
    // Only the start of the subject is compared, so further fields may follow the organisation.
    EXPECT_EQ(tls["peerCertificate"]["subject"].get<std::string>().rfind("CN=localhost, O=ZUtils Test", 0), 0u) << tls;
    EXPECT_EQ(tls["peerCertificate"]["issuer"], "ZUtils Test CA");
    EXPECT_EQ(tls["checked"], !c.insecure);
    if (c.insecure) {
        // Null and not false: false would say that a check was made and failed.
        EXPECT_TRUE(tls["verified"].is_null());
        EXPECT_EQ(tls["verdict"], "not checked");
    } else {
        EXPECT_EQ(tls["verified"], true);
        EXPECT_EQ(tls["verdict"], "verified for localhost");
    }
    // Both counts are of the plain text, without the TLS overhead: 34 bytes for the schannel
    // client's line and 33 for the openssl one.
    EXPECT_EQ(json["sent"], input.size());
    EXPECT_EQ(json["received"], input.size());
}

// The four checked rows cover every pairing of the two providers, and the two through the proxy
// are the mixed ones. The insecure rows use each client once, against the other provider's server.
INSTANTIATE_TEST_SUITE_P(
    Providers, ToolConnectTls,
    testing::Values(TlsConnectCase{"SchannelToSchannel", "schannel", "schannel", false, false},
                    TlsConnectCase{"OpensslToSchannelThroughTheProxy", "schannel", "openssl", false, true},
                    TlsConnectCase{"SchannelToOpensslThroughTheProxy", "openssl", "schannel", false, true},
                    TlsConnectCase{"OpensslToOpenssl", "openssl", "openssl", false, false},
                    TlsConnectCase{"SchannelInsecure", "openssl", "schannel", true, false},
                    TlsConnectCase{"OpensslInsecure", "schannel", "openssl", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct TlsRefusalCase {
    const char* name;
    const char* client;
    const char* serverName;
    // The file passed to --ca. ca.crt lets the chain verify so that only the name is wrong;
    // impostor.crt goes with the right name so that only the anchor is.
    const wchar_t* anchor;
    // 0: whatever the platform names the failure by.
    std::uint32_t code;
};

class ToolConnectTlsRefused : public testing::TestWithParam<TlsRefusalCase> {};

// A certificate that does not verify stops the connection before any data
// moves, with the verdict and the failure's code.
TEST_P(ToolConnectTlsRefused, StopsBeforeAnyDataAndSaysWhy)
{
    const TlsRefusalCase& c = GetParam();
    ToolTlsServer server("schannel");
    ASSERT_NE(server.port, 0) << server.tool.ErrorSoFar();
    const ToolResult result = RunTool({"connect", server.Address(), "--tls", "--provider", c.client, "--servername",
                                       c.serverName, "--ca", PkiPath(c.anchor)},
                                      "never sent");
    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_TRUE(result.out.empty());
    EXPECT_NE(result.err.find("peer certificate: CN=localhost, O=ZUtils Test"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("certificate: NOT verified: "), std::string::npos) << result.err;
    // Standard error also holds the certificate lines, so the last "zutils: " marks where the
    // final report begins.
    const std::string last = result.err.substr(result.err.rfind("zutils: "));
    EXPECT_EQ(last.rfind("zutils: the server's certificate was refused: ", 0), 0u) << result.err;
    if (c.code != 0) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "(0x%08X)\n", c.code);
        // Compares the end of the report. The text is 13 characters, as in "(0x800B010F)" and its
        // newline, which fits the buffer with its terminator.
        EXPECT_EQ(last.substr(last.size() - std::strlen(hex)), hex) << result.err;
    }
    // The server writes this line when the session ends, which may be after the client has exited,
    // so the test waits for it. The wait accepts any byte count; the next check insists on 0,
    // which shows that "never sent" did not arrive.
    EXPECT_TRUE(server.tool.WaitForError("ended: echoed", 30000));
    EXPECT_NE(server.tool.ErrorSoFar().find("ended: echoed 0 bytes"), std::string::npos) << server.tool.ErrorSoFar();
}

// Both providers must give the same code for a wrong name. For a wrong anchor the code is left
// open and only the wording is checked.
INSTANTIATE_TEST_SUITE_P(
    Verdicts, ToolConnectTlsRefused,
    testing::Values(TlsRefusalCase{"SchannelWrongName", "schannel", "wrong.example", L"ca.crt", 0x800B010F},
                    TlsRefusalCase{"OpensslWrongName", "openssl", "wrong.example", L"ca.crt", 0x800B010F},
                    TlsRefusalCase{"SchannelWrongAnchor", "schannel", "localhost", L"impostor.crt", 0},
                    TlsRefusalCase{"OpensslWrongAnchor", "openssl", "localhost", L"impostor.crt", 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
