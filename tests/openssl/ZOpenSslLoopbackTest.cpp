/*
 * Sends TLS traffic over local sockets between two ZSslSocket ends on OpenSSL, or between one such
 * end and an openssl s_server or s_client process. Connect and ConnectToPeer build the client
 * stack and wait for its handshake to end. Their true does not mean success, so tests read
 * connectError next. From then on tests wait on endpoint state through WaitUntil and judge what
 * each end has recorded. Tests that connect twice call NextConnection in between.
 */
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "ContextPair.h"
#include "OpenSslTestSupport.h"
#include "ZTestPki.h"
#include "ZTlsLoopback.h"
#include "zutils/ZSslSocket.h"
#include "zutils/ZReportMessageParams.h"
#include "zutils/ZStatusCodes.h"
#include "zutils/ISocketCredentials.h"

namespace {

// Reads smaller than a record, so that decrypted bytes wait for the next.
constexpr std::size_t readRoom = 3000;

// A client stack as a program builds it (host raw socket, CONNECT proxy
// layer, TLS layer on OpenSSL) and an OpenSSL server on the host's
// listener, reached through the local CONNECT proxy.
class OpenSslLoopback : public OpenSslTest {
protected:
    void SetUp() override
    {
        OpenSslTest::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so no test meets a missing
        // test CA or a dead listener halfway through.
        ASSERT_TRUE(trust.Installed());
        ASSERT_TRUE(net.Start());
    }

    // GoogleTest runs this after a failed ASSERT too, so the connection is wound up before the
    // fixture's members are destroyed.
    void TearDown() override { net.Finish(); }

    // Connects a client with clientFlags to a server presenting pfx;
    // false when the client's handshake did not end (either way) in time.
    bool Connect(std::uint32_t clientFlags, const wchar_t* pfx, std::uint32_t serverFlags = kChecking,
                 ZCertificateContextBase* clientCertificate = nullptr)
    {
        ZRef<ZCertificateContextBase> serverCertificate = PkiCertificateContext(pfx);
        ZRef<ISocket> below = net.ClientBelow(true);
        // The client has to start first: the server's socket exists only once the client's
        // connection has come through the proxy and been accepted.
        net.StartClient(ZAdoptRef(new ZSslSocket(below.get(), ZSslProviderOpenSsl, false, L"localhost",
                                                 clientCertificate, clientFlags, nullptr)),
                        "127.0.0.1", net.Port());
        ZRef<ISocket> accepted = net.WaitAccepted();
        if (!accepted)
            return false;
        net.StartServer(ZAdoptRef(new ZSslSocket(accepted.get(), ZSslProviderOpenSsl, true, nullptr,
                                                 serverCertificate.get(), serverFlags, nullptr)));
        // connected also becomes true when the handshake fails; connectError tells the two apart.
        return net.ClientEnd().WaitUntil([](ZTlsEndpoint& end) { return end.connected; });
    }

    // A client stack to an openssl s_server peer the test harness started
    // (tests/openssl/peers), directly or through the CONNECT proxy.
    bool ConnectToPeer(const wchar_t* peer, std::uint32_t flags, const wchar_t* target, bool viaProxy,
                       ZCertificateContextBase* clientCertificate = nullptr)
    {
        // The file holds the port as text. An empty result counts as a peer that is not running
        // and makes the caller's ASSERT fail. stoi below stops at the first character that is not
        // a digit, so "4433" followed by a newline gives 4433.
        const std::string port = ZReadFileBytes(ZTestBuildFile(L"peers", (std::wstring(peer) + L".port").c_str()));
        if (port.empty())
            return false;
        ZRef<ISocket> below = net.ClientBelow(viaProxy);
        return net.ConnectClient(ZAdoptRef(new ZSslSocket(below.get(), ZSslProviderOpenSsl, false, target,
                                                          clientCertificate, flags, nullptr)),
                                 "127.0.0.1", static_cast<std::uint16_t>(std::stoi(port)));
    }

    // Asks an s_server -www peer for its status page, which it ends with its
    // close_notify.
    std::string StatusPage()
    {
        // The blank line ends the request; without it the peer would go on waiting for headers.
        net.ClientEnd().Send("GET / HTTP/1.0\r\n\r\n");
        // The result is not looked at: if the wait gives up, the caller gets what has arrived so
        // far and its search of the page fails.
        net.ClientEnd().WaitUntil([](ZTlsEndpoint& end) { return end.peerClosed || end.ended; });
        return net.ClientEnd().received;
    }

    // Declared before net and so destroyed after it: the CA stays in place while the loopback is
    // torn down.
    TrustTestCa trust;
    // A full record of 16384 bytes takes six reads of 3000 to hand out, so the TLS layer has to
    // keep decrypted bytes between reads.
    ZTlsLoopback net{readRoom};
};

// Writes fail while a renegotiation runs (the TLS socket tells no end of
// it): writes text once one goes through.
bool SendOnceEstablished(ZTlsEndpoint& end, const std::string& text)
{
    // With 10 ms between attempts, this gives a renegotiation at least about 10 seconds before it
    // returns false.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        int failures = 0;
        std::uint64_t written = 0;
        // The condition is true at once. The call serves only to take both counters together
        // before the write, as the base for telling its outcome.
        end.WaitUntil([&](ZTlsEndpoint& now) {
            failures = now.writeFailures;
            written = now.written;
            return true;
        });
        end.Send(text);
        bool through = false;
        end.WaitUntil([&](ZTlsEndpoint& now) {
            // One of the two counters has to move: written when the text went out, writeFailures
            // when it was refused. If neither does before the wait ends, the attempt counts as
            // refused.
            through = now.written != written;
            return through || now.writeFailures != failures;
        });
        if (through)
            return true;
        Sleep(10);
    }
    return false;
}

struct RefusedCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* label;
    const wchar_t* pfx;
};

class OpenSslLoopbackRefused : public OpenSslLoopback, public ::testing::WithParamInterface<RefusedCase> {};

}

// Several MiB each way through the proxy, then close_notify both ways.
TEST_F(OpenSslLoopback, ThroughTheConnectProxyBothWays)
{
    ASSERT_TRUE(Connect(kChecking, L"checked.pfx"));
    ASSERT_EQ(net.ClientEnd().connectError, 0u);
    ASSERT_EQ(net.Proxy().Requests().size(), 1u);
    // rfind with position 0 can match only at the start, so this checks that the request begins
    // with the CONNECT line for the listener's port.
    EXPECT_EQ(net.Proxy().Requests()[0].rfind("CONNECT 127.0.0.1:" + std::to_string(net.Port()), 0), 0u);

    // 3 << 20 is 3145728 bytes, sent as 48 writes of 65536.
    const std::string up = ZTlsTestPattern(3 << 20);
    for (std::size_t at = 0; at < up.size(); at += 65536)
        net.ClientEnd().Send(up.substr(at, 65536));
    ASSERT_TRUE(net.ServerEnd().WaitUntil([&](ZTlsEndpoint& end) { return end.received.size() >= up.size(); }));
    // Compared inside EXPECT_TRUE so that a mismatch prints the message and not megabytes of data.
    EXPECT_TRUE(net.ServerEnd().received == up) << "the upload arrived changed";
    // 4194321 bytes in pieces of 100000 make 42 writes, the last of 94321, so neither the total
    // nor the pieces line up with record sizes.
    const std::string down = ZTlsTestPattern((4 << 20) + 17);
    for (std::size_t at = 0; at < down.size(); at += 100000)
        net.ServerEnd().Send(down.substr(at, 100000));
    ASSERT_TRUE(net.ClientEnd().WaitUntil([&](ZTlsEndpoint& end) { return end.received.size() >= down.size(); }));
    EXPECT_TRUE(net.ClientEnd().received == down) << "the download arrived changed";

    // The order matters: the server answers only after it has seen the client's close_notify, and
    // the socket closes only after the server's own shutdown is through. That way the client's
    // stream ends cleanly, with no shutdown error on either side.
    net.ClientSocket()->SslShutdown(3, 1);
    ASSERT_TRUE(net.ClientEnd().WaitUntil([](ZTlsEndpoint& end) { return end.shutDown; }));
    ASSERT_TRUE(net.ServerEnd().WaitUntil([](ZTlsEndpoint& end) { return end.peerClosed; }));
    net.ServerSocket()->SslShutdown(4, 1);
    ASSERT_TRUE(net.ServerEnd().WaitUntil([](ZTlsEndpoint& end) { return end.shutDown; }));
    net.ServerSocket()->Close();
    ASSERT_TRUE(net.ClientEnd().WaitUntil([](ZTlsEndpoint& end) { return end.ended; }));
    EXPECT_EQ(net.ClientEnd().shutdownError, 0u);
    EXPECT_EQ(net.ServerEnd().shutdownError, 0u);
    EXPECT_EQ(net.ClientEnd().writeFailures + net.ServerEnd().writeFailures, 0);
    // Still the size of the download: nothing of the closing exchange was delivered as data.
    EXPECT_EQ(net.ClientEnd().received.size(), down.size());
}

// Server certificates the platform refuses end the client's handshake under
// the default policy, and pass when the application checks them itself.
TEST_P(OpenSslLoopbackRefused, RefusedUnlessTheApplicationChecks)
{
    ASSERT_TRUE(Connect(kChecking, GetParam().pfx));
    // Connect returned true because the handshake ended, though in refusal. All five certificates
    // expect this one code, whatever their defect.
    EXPECT_EQ(net.ClientEnd().connectError, static_cast<unsigned>(SEC_E_UNTRUSTED_ROOT));
    // Clears the way for a second connection in the same test, with the same certificate and only
    // the client's flags changed.
    net.NextConnection();
    ASSERT_TRUE(Connect(kTrusting, GetParam().pfx));
    EXPECT_EQ(net.ClientEnd().connectError, 0u);
    net.ClientEnd().Send("checked by the application");
    EXPECT_TRUE(
        net.ServerEnd().WaitUntil([](ZTlsEndpoint& end) { return end.received == "checked by the application"; }));
}

INSTANTIATE_TEST_SUITE_P(
    ServerCertificates, OpenSslLoopbackRefused,
    ::testing::Values(RefusedCase{"WrongName", L"wrong.pfx"}, RefusedCase{"Expired", L"expired.pfx"},
                      RefusedCase{"PartialChain", L"int-leaf.pfx"},
                      RefusedCase{"RevocationUnknown", L"localhost-3des.pfx"},
                      RefusedCase{"Revoked", L"checked-revoked.pfx"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.label); });

TEST_F(OpenSslLoopback, ClientCertificateAndRenegotiationOverTheProxy)
{
    ZRef<ZCertificateContextBase> clientCertificate = PkiCertificateContext(L"client.pfx");
    // Both ends are held to TLS 1.2, since the renegotiations below do not exist in TLS 1.3.
    ASSERT_TRUE(Connect(ZSslPolicy::Tls12, L"checked.pfx", ZSslPolicy::Tls12 | ZSslPolicy::RequestClientCertificate,
                        clientCertificate.get()));
    ASSERT_EQ(net.ClientEnd().connectError, 0u);
    net.ClientEnd().Send("first");
    ASSERT_TRUE(net.ServerEnd().WaitUntil([](ZTlsEndpoint& end) { return end.received == "first"; }));
    ZCertificateInfo info;
    ASSERT_TRUE(ZTlsLoopback::PeerCertificateInfo(net.ServerSocket(), info));
    EXPECT_EQ(std::wstring(info.commonName), L"ZUtils Test Client");

    ASSERT_TRUE(net.ClientSocket()->Renegotiate());
    ASSERT_TRUE(SendOnceEstablished(net.ClientEnd(), "after the client's renegotiation"));
    // received keeps growing, so the text follows "first" with nothing between. Comparing the
    // whole shows that the renegotiation neither lost nor repeated bytes.
    ASSERT_TRUE(net.ServerEnd().WaitUntil(
        [](ZTlsEndpoint& end) { return end.received == "firstafter the client's renegotiation"; }));
    // The other direction: now the server asks, and the client has to take part while it is only
    // reading.
    ASSERT_TRUE(net.ServerSocket()->Renegotiate());
    ASSERT_TRUE(SendOnceEstablished(net.ServerEnd(), "after the server's"));
    ASSERT_TRUE(net.ClientEnd().WaitUntil([](ZTlsEndpoint& end) { return end.received == "after the server's"; }))
        << std::hex << net.ClientEnd().endError;
}

// The client names the server it wants: s_server presents its second
// certificate for wrong.example, its first for any other name.
TEST_F(OpenSslLoopback, ServerNameReachesOpensslPeer)
{
    ASSERT_TRUE(ConnectToPeer(L"www", kTrusting, L"wrong.example", false));
    ASSERT_EQ(net.ClientEnd().connectError, 0u);
    ZCertificateInfo info;
    ASSERT_TRUE(ZTlsLoopback::PeerCertificateInfo(net.ClientSocket(), info));
    EXPECT_EQ(std::wstring(info.commonName), L"wrong.example");
    EXPECT_NE(StatusPage().find("no client certificate available"), std::string::npos);

    net.NextConnection();
    ASSERT_TRUE(ConnectToPeer(L"www", kChecking, L"localhost", true));
    ASSERT_EQ(net.ClientEnd().connectError, 0u);
    ASSERT_TRUE(ZTlsLoopback::PeerCertificateInfo(net.ClientSocket(), info));
    // The organization tells the first certificate from the one shown for wrong.example.
    EXPECT_EQ(std::wstring(info.organization), L"ZUtils Checked");
    EXPECT_NE(StatusPage().find("TLSv1.3"), std::string::npos);
}

TEST_F(OpenSslLoopback, ClientCertificateToOpensslPeer)
{
    ZRef<ZCertificateContextBase> clientCertificate = PkiCertificateContext(L"client.pfx");
    ASSERT_TRUE(ConnectToPeer(L"required", kChecking, L"localhost", true, clientCertificate.get()));
    ASSERT_EQ(net.ClientEnd().connectError, 0u);
    const std::string page = StatusPage();
    EXPECT_NE(page.find("Client certificate"), std::string::npos) << page;
    EXPECT_NE(page.find("ZUtils Test Client"), std::string::npos);

    // Without one the peer refuses the connection: in the handshake, or
    // (TLS 1.3, where the client's handshake ends first) with an alert
    // that ends the first read.
    net.NextConnection();
    ASSERT_TRUE(ConnectToPeer(L"required", kChecking, L"localhost", false));
    // Only a finished handshake leaves a connection on which the page can be asked for.
    if (net.ClientEnd().connectError == 0) {
        EXPECT_EQ(StatusPage().find("Client certificate"), std::string::npos);
    }
    EXPECT_TRUE(net.ClientEnd().connectError != 0 || net.ClientEnd().endError != 0);
}

TEST_F(OpenSslLoopback, RenegotiationWithOpensslPeer)
{
    ASSERT_TRUE(ConnectToPeer(L"renegotiation", ZSslPolicy::Tls12, L"localhost", false));
    ASSERT_EQ(net.ClientEnd().connectError, 0u);
    ASSERT_TRUE(net.ClientSocket()->Renegotiate());
    // A plain StatusPage call sends just once, and that write could be refused while the
    // renegotiation runs, so the request goes out through the retrying helper.
    ASSERT_TRUE(SendOnceEstablished(net.ClientEnd(), "GET / HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(net.ClientEnd().WaitUntil([](ZTlsEndpoint& end) { return end.peerClosed || end.ended; }));
    EXPECT_NE(net.ClientEnd().received.find("TLSv1.2"), std::string::npos) << net.ClientEnd().received;
}

// openssl s_client against the library's OpenSSL server: it checks the
// server's certificate for its name and presents a client certificate.
TEST_F(OpenSslLoopback, OpensslClientAgainstTheServer)
{
    ZRef<ZCertificateContextBase> serverCertificate = PkiCertificateContext(L"checked.pfx");
    // The file serves merely as known bytes for s_client's standard input; the server must receive
    // exactly these.
    const std::string input = LinuxPath(ZTestPkiFile(L"request.csr"));
    // -verify_return_error makes s_client give up on a bad certificate instead of only reporting
    // it. -ign_eof keeps it connected after its input ends, so that it can still print the
    // server's answer.
    std::string command = "s_client -connect 127.0.0.1:" + std::to_string(net.Port()) +
        " -servername localhost -verify_hostname localhost -verify_return_error -CAfile '" +
        LinuxPath(ZTestPkiFile(L"ca.crt")) + "' -cert '" + LinuxPath(ZTestPkiFile(L"client.crt")) + "' -key '" +
        LinuxPath(ZTestPkiFile(L"leaf.key")) + "' -ign_eof < '" + input + "'";
    std::string output;
    // On its own thread because s_client runs until the connection ends, which this thread brings
    // about. output belongs to that thread until the join.
    std::thread peer([&] { output = RunLinuxOpenSsl(command); });
    ZRef<ISocket> accepted = net.WaitAccepted();
    ASSERT_TRUE(accepted);
    net.StartServer(ZAdoptRef(new ZSslSocket(accepted.get(), ZSslProviderOpenSsl, true, nullptr,
                                             serverCertificate.get(), kChecking | ZSslPolicy::RequestClientCertificate,
                                             nullptr)));
    const std::string expected = ZReadFileBytes(ZTestPkiFile(L"request.csr"));
    // Kept for checking after the join, because an assertion that returned here would leave the
    // peer thread running.
    const bool all =
        net.ServerEnd().WaitUntil([&](ZTlsEndpoint& end) { return end.received.size() >= expected.size(); });
    net.ServerEnd().Send("the server's answer\n");
    ZCertificateInfo info;
    // Read while the session is still up, before the shutdown and Close below.
    const bool gotCertificate = ZTlsLoopback::PeerCertificateInfo(net.ServerSocket(), info);
    net.ServerSocket()->SslShutdown(3, 1);
    net.ServerEnd().WaitUntil([](ZTlsEndpoint& end) { return end.shutDown; });
    // Ends the connection and with it s_client, which lets the join return.
    net.ServerSocket()->Close();
    peer.join();
    EXPECT_TRUE(all);
    EXPECT_EQ(net.ServerEnd().received, expected);
    EXPECT_NE(output.find("Verify return code: 0 (ok)"), std::string::npos) << output;
    EXPECT_NE(output.find("the server's answer"), std::string::npos) << output;
    ASSERT_TRUE(gotCertificate);
    EXPECT_EQ(std::wstring(info.commonName), L"ZUtils Test Client");
}
