// The Schannel context against the Linux openssl tools: the client through
// the CONNECT proxy to s_server (started by the ctest fixture
// ssl.peers.start), and the server against s_client.
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "ZTlsLoopback.h"
#include "TlsTestSupport.h"
#include "zutils/ZSslPolicy.h"
#include "zutils/ZStatusCodes.h"

namespace {

constexpr std::uint32_t tls12 = ZSslPolicy::Tls12;
constexpr std::uint32_t untrustedRoot = 0x80090325; // SEC_E_UNTRUSTED_ROOT
constexpr std::uint32_t anyFailure = 0xFFFFFFFF;
const std::string request = "GET / HTTP/1.0\r\n\r\n";

struct PeerCase {
    const char* name;
    const char* peer;
    std::uint32_t policy;
    const wchar_t* target;
    const wchar_t* clientKey;
    // 0: connects, and the peer's page arrives.
    std::uint32_t status;
    // Text the page must hold.
    const char* page;
};

const PeerCase peerCases[] = {
    {"IntermediateSent", "chain", tls12, L"localhost", nullptr, 0, "Protocol  : TLSv1.2"},
    {"PartialChain", "partial", tls12, L"localhost", nullptr, untrustedRoot, nullptr},
    {"SelfSigned", "selfsigned", tls12, L"localhost", nullptr, untrustedRoot, nullptr},
    {"SelfSignedWithoutCheck", "selfsigned", tls12 | ZSslPolicy::ApplicationChecksServer, L"localhost", nullptr, 0,
     "HTTP/1.0 200 ok"},
    {"WrongName", "wrongname", tls12, L"localhost", nullptr, untrustedRoot, nullptr},
    {"Expired", "expired", tls12, L"localhost", nullptr, untrustedRoot, nullptr},
    // The peer picks its certificate by the name the client sends.
    {"ServerNameSelectsTheCertificate", "sni", tls12, L"localhost", nullptr, 0, "HTTP/1.0 200 ok"},
    {"ServerNameSelectsTheDefault", "sni", tls12, L"wrong.example", nullptr, 0, "HTTP/1.0 200 ok"},
    // The library offers no ALPN; a peer configured for it goes on without.
    {"AlpnServer", "alpn", tls12, L"localhost", nullptr, 0, "HTTP/1.0 200 ok"},
    {"ClientCertificateGiven", "verify", tls12, L"localhost", L"client.pfx", 0, "Subject: CN=ZUtils Test Client"},
    {"ClientCertificateMissing", "verify", tls12, L"localhost", nullptr, anyFailure, nullptr},
    // OpenSSL sends empty data records on TLS 1.0: none is a close_notify.
    {"Tls10", "tls10", ZSslPolicy::Tls10, L"localhost", nullptr, 0, "Protocol  : TLSv1"},
    {"Tls10RefusedByThePolicy", "tls10", tls12, L"localhost", nullptr, anyFailure, nullptr},
};

void PrintTo(const PeerCase& c, std::ostream* out)
{
    *out << c.name;
}

using SchannelToOpensslPeer = SchannelChecked<testing::TestWithParam<PeerCase>>;

}

TEST_P(SchannelToOpensslPeer, Connects)
{
    const PeerCase& c = GetParam();
    const std::uint16_t port = OpensslPeerPort(c.peer);
    ASSERT_NE(port, 0u) << "the s_server peer " << c.peer << " is not running (ctest fixture ssl.peers.start)";
    const std::uint32_t policy = c.policy;
    ZTlsLoopback net;
    ASSERT_TRUE(net.Start());
    ASSERT_TRUE(net.ConnectTo(SchannelProvider().make(false, c.clientKey, policy), c.target, "localhost", port));
    ZTlsEndpoint& client = net.ClientEnd();
    if (c.status == anyFailure) {
        EXPECT_NE(client.connectError, 0u) << "connected";
        return;
    }
    ASSERT_EQ(client.connectError, c.status);
    if (c.status != 0)
        return;
    client.Send(request);
    // The page, then the peer's close_notify; this end answers with its
    // own, and the peer ends the connection.
    ASSERT_TRUE(client.WaitUntil([](ZTlsEndpoint& end) { return end.peerClosed || end.ended; }))
        << "received " << client.received.length << " bytes";
    ASSERT_TRUE(client.peerClosed) << "the stream ended with " << client.endError << " before a close_notify";
    net.ClientSocket()->SslShutdown(9, 1);
    ASSERT_TRUE(client.WaitUntil([](ZTlsEndpoint& end) { return end.shutDown && end.ended; }));
    EXPECT_EQ(client.shutdownError, 0u);
    EXPECT_EQ(client.endError, 0u);
    EXPECT_EQ(client.received.substr(0, 15), "HTTP/1.0 200 ok");
    EXPECT_NE(client.received.find(c.page), std::string::npos) << "the page lacks \"" << c.page << "\"";
}

INSTANTIATE_TEST_SUITE_P(OpensslPeer, SchannelToOpensslPeer, testing::ValuesIn(peerCases), RowName<PeerCase>);

namespace {

struct ClientCase {
    const char* name;
    const char* options;
    // Texts s_client's output must hold.
    std::vector<const char*> expected;
    const char* wineGap;
};

const char* const reply = "served by the Schannel context";

const ClientCase clientCases[] = {
    {"Default", "", {"Verify return code: 0 (ok)", "Protocol: TLSv1.2"}, nullptr},
    {"Tls11", "-tls1_1 -cipher DEFAULT:@SECLEVEL=0", {"Verify return code: 0 (ok)", "Protocol: TLSv1.1"}, nullptr},
    {"AlpnOffered", "-alpn h2,http/1.1", {"No ALPN negotiated"}, nullptr},
    {"Tls13Only", "-tls1_3", {"Protocol: TLSv1.3"}, "Wine's Schannel server has no TLS 1.3"},
};

void PrintTo(const ClientCase& c, std::ostream* out)
{
    *out << c.name;
}

using OpensslPeerClientToSchannel = SchannelChecked<testing::TestWithParam<ClientCase>>;

}

// openssl s_client against the library's Schannel server on the host's
// listener: it verifies the server's chain against the test CA, sends a
// request, gets the reply and the server's close_notify.
TEST_P(OpensslPeerClientToSchannel, Connects)
{
    const ClientCase& c = GetParam();
    if (c.wineGap != nullptr && RunningOnWine())
        GTEST_SKIP() << c.wineGap;
    ZTlsLoopback net;
    ASSERT_TRUE(net.Start());
    LinuxShell peer;
    const std::string command = "printf 'GET / HTTP/1.0\\r\\n\\r\\n' | openssl s_client -connect 127.0.0.1:"
        + std::to_string(net.Port()) + " -servername localhost -CAfile '" + LinuxPkiPath(L"ca.crt")
        + "' -verify_return_error -ign_eof " + c.options;
    ASSERT_TRUE(peer.Start(command));
    const std::uint32_t policy = ZSslPolicy::Tls11 | tls12 | ZSslPolicy::Tls13;
    ASSERT_TRUE(net.AcceptServer(SchannelProvider().make(true, L"localhost.pfx", policy)));
    ZTlsEndpoint& server = net.ServerEnd();
    ASSERT_TRUE(server.WaitUntil([](ZTlsEndpoint& end) {
        return end.ended || (end.connected && end.received.find("\r\n\r\n") != std::string::npos);
    })) << "no request came";
    ASSERT_EQ(server.connectError, 0u);
    EXPECT_EQ(server.received, "GET / HTTP/1.0\r\n\r\n");
    server.Send(std::string("HTTP/1.0 200 ok\r\n\r\n") + reply + "\n");
    net.ServerSocket()->SslShutdown(5, 1);
    const std::string output = peer.Wait();
    ASSERT_FALSE(output.empty()) << "s_client did not finish";
    EXPECT_NE(output.find(reply), std::string::npos) << output;
    for (const char* text : c.expected)
        EXPECT_NE(output.find(text), std::string::npos) << "s_client did not say \"" << text << "\"";
    EXPECT_TRUE(server.WaitUntil([](ZTlsEndpoint& end) { return end.ended; }));
    EXPECT_EQ(server.endError, 0u);
}

INSTANTIATE_TEST_SUITE_P(OpensslPeer, OpensslPeerClientToSchannel, testing::ValuesIn(clientCases), RowName<ClientCase>);
