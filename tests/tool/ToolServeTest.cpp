// zutils serve: the loopback server, tried with a plain blocking Winsock
// client of the test's own.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include "ToolProcess.h"
#include "ZKeyContainerLock.h"
#include "zhost/ZLocalHttpProxy.h"
#include "zutils/ZStatusCodes.h"

namespace {

// The limit for a receive and for a server's end, so that a server that hangs fails the test
// instead of blocking it.
constexpr DWORD patienceMs = 30000;

class ToolServe : public testing::Test {
protected:
    // WSAStartup returns its error code directly; WSAGetLastError cannot be used before it has
    // succeeded.
    void SetUp() override { ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0); }
    void TearDown() override { WSACleanup(); }

    // Starts the server and reads its port from the "listening on" line.
    std::uint16_t StartServer(ToolProcess& tool, const std::vector<std::string>& arguments, DWORD flags = 0)
    {
        return StartListeningTool(tool, arguments, flags);
    }

    // Gives a connected socket that the caller must close, or INVALID_SOCKET with nothing left
    // open.
    static SOCKET Connect(std::uint16_t port)
    {
        SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            closesocket(client);
            return INVALID_SOCKET;
        }
        DWORD timeout = patienceMs;
        // Winsock takes this time-out as a DWORD of milliseconds. Without it recv could wait
        // forever on a silent server.
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
        return client;
    }

    // Reads until the peer closes or count bytes arrived.
    static std::string Receive(SOCKET client, std::size_t count)
    {
        std::string data;
        char buffer[4096];
        while (data.size() < count) {
            const int got = recv(client, buffer, sizeof buffer, 0);
            // 0 is the peer's orderly close; a negative result is an error or the time-out. Each
            // ends the loop, so a short result can mean any of them. A result can also be longer
            // than count, as one recv takes up to 4096 bytes.
            if (got <= 0)
                break;
            data.append(buffer, static_cast<std::size_t>(got));
        }
        return data;
    }

    WSADATA data{};
};

TEST_F(ToolServe, EchoesEachConnectionAndStopsAfterTheCount)
{
    ToolProcess tool;
    // Port 0 lets the system choose a free port, so tests do not collide; the real number comes
    // from the "listening on" line.
    const std::uint16_t port = StartServer(tool, {"serve", "0", "--echo", "--connections", "2"});
    ASSERT_NE(port, 0) << tool.ErrorSoFar();
    for (const std::string message : {"first client", "second, longer client message"}) {
        SOCKET client = Connect(port);
        ASSERT_NE(client, INVALID_SOCKET);
        ASSERT_EQ(send(client, message.data(), static_cast<int>(message.size()), 0), static_cast<int>(message.size()));
        EXPECT_EQ(Receive(client, message.size()), message);
        // Ends the sending direction alone. The server sees the end of the stream and closes its
        // side, which the empty Receive below shows.
        shutdown(client, SD_SEND);
        EXPECT_EQ(Receive(client, 1), "");
        closesocket(client);
    }
    const ToolResult result = tool.Finish(patienceMs);
    EXPECT_EQ(result.exitCode, 0u) << result.err;
    // 12 and 29 are the lengths of the two messages, so each connection is counted by itself.
    EXPECT_NE(result.err.find("ended: echoed 12 bytes"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("ended: echoed 29 bytes"), std::string::npos) << result.err;
}

TEST_F(ToolServe, RelaysOneConnectionToStandardInputAndOutput)
{
    ToolProcess tool;
    const std::uint16_t port = StartServer(tool, {"serve", "0"});
    ASSERT_NE(port, 0) << tool.ErrorSoFar();
    // No client is connected yet: the text waits until the server has someone to send it to.
    ASSERT_TRUE(tool.Send("from the server\n"));
    tool.CloseInput();
    SOCKET client = Connect(port);
    ASSERT_NE(client, INVALID_SOCKET);
    // The server's input ends, so its side of the stream ends after it.
    EXPECT_EQ(Receive(client, 1024), "from the server\n");
    const std::string reply = "from the client\n";
    // The client can still send after the server's side has ended, since TCP closes each direction
    // separately. Both texts are 16 bytes long, which gives the two counts checked below.
    send(client, reply.data(), static_cast<int>(reply.size()), 0);
    closesocket(client);
    const ToolResult result = tool.Finish(patienceMs);
    EXPECT_EQ(result.exitCode, 0u) << result.err;
    EXPECT_EQ(result.out, reply);
    EXPECT_NE(result.err.find("closed: sent 16 bytes, received 16 bytes"), std::string::npos) << result.err;
}

TEST_F(ToolServe, TheProxyCarriesAnotherToolsConnection)
{
    ZLocalEchoDestination echo;
    ASSERT_TRUE(echo.Start("127.0.0.1"));
    // Three parties take part: the connect tool, this proxy, and the echo server inside the test
    // program. The proxy is not finished here; the destructor terminates it if it is still
    // running.
    ToolProcess proxy;
    const std::uint16_t port = StartServer(proxy, {"serve", "0", "--proxy", "--timeout", "30"});
    ASSERT_NE(port, 0) << proxy.ErrorSoFar();
    const ToolResult client = RunTool(
        {"connect", "127.0.0.1:" + std::to_string(echo.Port()), "--proxy", "127.0.0.1:" + std::to_string(port)},
        "via the tool's proxy");
    EXPECT_EQ(client.exitCode, 0u) << client.err;
    EXPECT_EQ(client.out, "via the tool's proxy");
    // The echoed text alone would not show how many connections were made; the count shows that
    // exactly one reached the destination.
    EXPECT_EQ(echo.Connections(), 1u);
}

TEST_F(ToolServe, CtrlBreakStopsTheServer)
{
    // The event travels through a console that the server shares.
    if (GetConsoleWindow() == nullptr && !AllocConsole())
        GTEST_SKIP() << "Wine gives this test no console (AllocConsole error " << GetLastError() << ")";
    ToolProcess tool;
    // The new process group has the server's process id as its own id, so the event below can be
    // aimed at the server without reaching the test program.
    const std::uint16_t port = StartServer(tool, {"serve", "0", "--echo"}, CREATE_NEW_PROCESS_GROUP);
    ASSERT_NE(port, 0) << tool.ErrorSoFar();
    if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, tool.ProcessId()))
        GTEST_SKIP() << "no console to send Ctrl+Break through (error " << GetLastError() << ")";
    // Standard input stays open while waiting, so that its end cannot be what stops the server. A
    // server that ignored the event would be terminated after ten seconds and show STILL_ACTIVE,
    // not 0.
    const ToolResult result = tool.Finish(10000, false);
    EXPECT_EQ(result.exitCode, 0u) << result.err;
}

TEST_F(ToolServe, TimeOutEndsAServerByItsCountOrNot)
{
    // Without a count, running out of time is the normal end and exits with 0. With --connections
    // 1 and no client, the count is not reached and the same time-out is a failure.
    const ToolResult plain = RunTool({"serve", "0", "--echo", "--timeout", "1"});
    EXPECT_EQ(plain.exitCode, 0u) << plain.err;
    const ToolResult counted = RunTool({"serve", "0", "--echo", "--connections", "1", "--timeout", "1"});
    EXPECT_EQ(counted.exitCode, 1u);
    EXPECT_NE(counted.err.find("serving stopped after 0 connection(s): " + LibraryText(ZUTILS_E_TIMED_OUT)),
              std::string::npos)
        << counted.err;
}

TEST_F(ToolServe, APortInUseAndAMissingCertificateFailClearly)
{
    // The echo server keeps its port in use until the test ends, so the tool cannot listen on it.
    ZLocalEchoDestination holder;
    ASSERT_TRUE(holder.Start("127.0.0.1"));
    const std::string port = std::to_string(holder.Port());
    const ToolResult busy = RunTool({"serve", port, "--echo"});
    EXPECT_EQ(busy.exitCode, 1u);
    EXPECT_EQ(busy.err.rfind("zutils: cannot listen on 127.0.0.1:" + port + ": ", 0), 0u) << busy.err;
    ZTestFolder folder;
    for (const char* provider : {"schannel", "openssl"}) {
        const ToolResult tls =
            RunTool({"serve", "0", "--tls", "--provider", provider, "--cert", folder.File("missing.pfx")});
        EXPECT_EQ(tls.exitCode, 1u) << provider;
        EXPECT_EQ(tls.err.rfind("zutils: ", 0), 0u) << tls.err;
        EXPECT_NE(tls.err.find("missing.pfx"), std::string::npos) << tls.err;
        // The certificate must be loaded before the port is opened: no client may be invited to a
        // server that cannot serve it.
        EXPECT_EQ(tls.err.find("listening on"), std::string::npos) << tls.err;
    }
}

// TLS cannot end one direction alone: each side's input ends, the traffic
// settles, and the first close_notify ends the session for both, each
// having received all the other sent.
TEST_F(ToolServe, RelaysOneTlsConnectionBothWays)
{
    ZKeyContainerLock keys;
    // Child processes get this process's environment, so the variable must be set before the
    // server starts. It is how the server learns the key file's password without an argument.
    ScopedEnvironment password(L"ZUTILS_PASSWORD", L"test123");
    ToolProcess server;
    const std::uint16_t port =
        StartServer(server, {"serve", "0", "--tls", "--cert", PkiPath(L"localhost.pfx"), "--timeout", "60"});
    ASSERT_NE(port, 0) << server.ErrorSoFar();
    ASSERT_TRUE(server.Send("from the TLS server\n"));
    server.CloseInput();
    const ToolResult client =
        RunTool({"connect", "127.0.0.1:" + std::to_string(port), "--tls", "--insecure"}, "from the client\n");
    EXPECT_EQ(client.exitCode, 0u) << client.err;
    EXPECT_EQ(client.out, "from the TLS server\n");
    // The text to the client is 20 bytes with its newline and the reply 16, so the two sides must
    // report the same numbers crosswise.
    EXPECT_NE(client.err.find("closed: sent 16 bytes, received 20 bytes"), std::string::npos) << client.err;
    // The input was already closed above, before the client ran.
    const ToolResult served = server.Finish(patienceMs, false);
    EXPECT_EQ(served.exitCode, 0u) << served.err;
    EXPECT_EQ(served.out, "from the client\n");
    EXPECT_NE(served.err.find("Schannel: TLS"), std::string::npos) << served.err;
    EXPECT_NE(served.err.find("closed: sent 20 bytes, received 16 bytes"), std::string::npos) << served.err;
}

}  // namespace
