// The driver of the conformance table (TlsConformanceCases.h): every row,
// for every provider, over an in-memory pair (contexts joined by bytes
// alone) and over loopback (host raw socket, ZHttpProxySocket, ZSslSocket,
// the local CONNECT proxy, a TLS server on the host's listener). Then every
// client provider against every server provider, over both transports.
#include <optional>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "TlsConformanceCases.h"
#include "TlsMemoryPair.h"
#include "TlsTestSupport.h"
#include "ZTlsLoopback.h"
#include "zutils/ZCertificateBase.h"

namespace {

using namespace TlsConformance;

enum class Transport { InMemory, Loopback };

// The providers the table is run for, each with its column.
struct ProviderColumn {
    // Kept as functions, so building the parameter list calls no provider; the object is fetched
    // when a name is printed or a test is set up.
    const TlsProvider& (*provider)();
    // A pointer to member: row.*column reads this provider's expectation, so one loop serves both
    // columns.
    Expected Case::*column;
};

const ProviderColumn providers[] = {
    {&SchannelProvider, &Case::schannel},
    {&OpenSslProvider, &Case::openssl},
};

// Points into the static arrays cases and providers, so copies are cheap and the pointers stay
// valid for the whole run.
struct Param {
    const Case* row;
    const ProviderColumn* provider;
    Transport transport;
};

// Crosses rows, providers and transports: 24 rows, 2 providers and 2 transports give 96 tests. A
// new row or provider entry is picked up here without further change.
std::vector<Param> AllParams()
{
    std::vector<Param> params;
    for (const ProviderColumn& provider : providers) {
        for (const Case& row : cases) {
            for (Transport transport : {Transport::InMemory, Transport::Loopback})
                params.push_back({&row, &provider, transport});
        }
    }
    return params;
}

// Builds the test's suffix, such as <provider>_Tls12_InMemory. GoogleTest takes only letters,
// digits and underscores here and refuses duplicates, so row names must be unique and keep to
// those characters.
std::string NameOf(const testing::TestParamInfo<Param>& info)
{
    return std::string(info.param.provider->provider().name) + "_" + info.param.row->name
        + (info.param.transport == Transport::InMemory ? "_InMemory" : "_Loopback");
}

// GoogleTest finds this by argument lookup and prints it for a failing parameter; without it the
// struct would be shown as raw bytes.
void PrintTo(const Param& param, std::ostream* out)
{
    *out << param.provider->provider().name << " " << param.row->name;
}

// A column's expectation, "same" resolved to the Schannel column's.
Expected Resolve(const Param& param)
{
    // Follows "same" for one step, so the Schannel column must never say Same itself. The whole
    // Schannel entry is taken, including its wineGap: WrongName for OpenSSL becomes
    // Fails(untrustedRoot).
    const Expected& own = param.row->*(param.provider->column);
    return own.kind == Expected::Kind::Same ? param.row->schannel : own;
}

// Statuses are compared as text so that a failed check shows 0x80090325 rather than a decimal
// number. The text needs 11 bytes with its terminator, which the 16 hold.
std::string Hex(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// anyFailure is a marker, not a status to match: any non-zero status passes. An expected 0 takes
// the other branch and demands success.
void ExpectStatus(std::uint32_t status, std::uint32_t expected)
{
    if (expected == anyFailure)
        EXPECT_NE(status, 0u) << "the client connected";
    else
        EXPECT_EQ(Hex(status), Hex(expected));
}

void ExpectProtocol(ISocketCredentials& credentials, const Expected& expected)
{
    // Fails() leaves the protocol null, so CutMidRecord skips this check even though its handshake
    // succeeds.
    if (expected.protocol == nullptr)
        return;
    std::uint32_t valid = 0;
    ZUnicodeString protocol;
    // Outputs nobody reads are passed as null. A failed ASSERT leaves only this helper; the
    // calling test goes on.
    ASSERT_TRUE(credentials.GetConnectionInfo(&valid, &protocol, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(protocol, expected.protocol);
}

void ExpectClientAuthenticated(ISocketCredentials& server, const Expected& expected)
{
    if (!expected.clientAuthenticated)
        return;
    ZCertificateInfo info;
    ASSERT_TRUE(ZPeerCertificateInfo(&server, info));
    // This ties the check to the subject of client.pfx: issuing that test certificate under
    // another common name breaks it.
    EXPECT_EQ(info.commonName, L"ZUtils Test Client");
}

// Data both ways, the client's close_notify, the server's answer and the
// end of the stream at the client.
void ExchangeAndClose(TlsMemoryPair& pair)
{
    // In the calls below, true stands for the client: Send and ShutdownToken take the sending end,
    // Deliver and EndOfStream the receiving one. The two seeds differ, so data handed back to its
    // sender would not pass as the reply. EXPECT_TRUE on the comparison keeps 100000 bytes out of
    // the failure message.
    const std::string request = ZTlsTestPattern(100000, 1);
    const std::string reply = ZTlsTestPattern(100000, 2);
    EXPECT_TRUE(pair.Send(true, request).data == request);
    EXPECT_TRUE(pair.Send(false, reply, 4096, 1000).data == reply);

    // The server has to report the client's close_notify before its own is produced.
    const TlsMemoryPair::Received closed = pair.Deliver(false, pair.ShutdownToken(true));
    EXPECT_EQ(closed.state, ZSslDecryptState::PeerClosed);
    const TlsMemoryPair::Received answered = pair.Deliver(true, pair.ShutdownToken(false));
    EXPECT_TRUE(answered.ok);
    EXPECT_TRUE(answered.data.empty()) << "the server's close_notify is stepped over";
    // A clean end must give EndOfStream here; NeedMoreData at this point is what RunInMemory
    // counts as a truncated stream.
    EXPECT_EQ(pair.EndOfStream(true).state, ZSslDecryptState::EndOfStream);
}

// Runs one Param. SetUp settles the expectation and the trusted root or skips the test, the body
// picks a transport, and MakeEnd builds fresh contexts from the row's Config.
class TlsConformanceTest : public testing::TestWithParam<Param> {
protected:
    void SetUp() override
    {
        const Param& param = GetParam();
        provider = &param.provider->provider();
        // Each skip returns from SetUp and keeps the test body from running, but TearDown still
        // runs, with checks and roots possibly empty.
        const std::string unavailable = provider->unavailable();
        if (!unavailable.empty())
            GTEST_SKIP() << unavailable;
        expected = Resolve(param);
        if (expected.kind == Expected::Kind::Unfilled)
            GTEST_SKIP() << "the " << provider->name << " column of this case is not filled";
        // Tested after Resolve, so a gap named in the Schannel column also skips a provider whose
        // column says Same.
        if (expected.wineGap != nullptr && RunningOnWine())
            GTEST_SKIP() << expected.wineGap;
        if (provider->kind == ZSslProviderSchannel)
            checks.emplace();
        // Only the client's trust changes: UntrustedRoot keeps the default server key and fails
        // because the client was given the other root.
        roots.emplace(param.row->setup.trust == Trust::TestCa ? L"ca.crt" : L"impostor.crt");
    }

    void TearDown() override
    {
        // The reverse of SetUp: the roots go before Check runs. checks is empty for other
        // providers and for tests skipped early.
        roots.reset();
        if (checks)
            checks->Check();
    }

    ZRef<ZSslUserContextBase> MakeEnd(bool server)
    {
        const Config& setup = GetParam().row->setup;
        return server ? provider->make(true, setup.serverKey, setup.serverPolicy)
                      : provider->make(false, setup.clientKey, setup.clientPolicy);
    }

    void RunInMemory();
    void RunLoopback();

    const TlsProvider* provider = nullptr;
    Expected expected;
    std::optional<SchannelChecks> checks;
    std::optional<TrustTestCa> roots;
};

void TlsConformanceTest::RunInMemory()
{
    const Config& setup = GetParam().row->setup;
    TlsMemoryPair pair(MakeEnd(false), MakeEnd(true), setup.target);
    // A policy without protocols must still yield a context. ClientWithoutProtocols expects its
    // error from the handshake and would stop here otherwise.
    ASSERT_NE(pair.Client(), nullptr);
    ASSERT_NE(pair.Server(), nullptr);
    const TlsMemoryPair::Outcome outcome = pair.Handshake();
    // A client whose server stopped answering hears the connection end.
    const std::uint32_t status = outcome.clientError != 0 ? outcome.clientError
        : outcome.clientDone                             ? 0
                                                         : ZUTILS_E_CLOSED_DURING_HANDSHAKE;
    // For CutMidRecord the expected status belongs to the later read, so its handshake has to
    // succeed. Other failure rows end here, and the server's error is not examined.
    if (expected.clientStatus != 0 && setup.after != After::CutMidRecord) {
        ExpectStatus(status, expected.clientStatus);
        return;
    }
    ASSERT_TRUE(outcome.Succeeded()) << "client " << Hex(outcome.clientError) << ", server " << Hex(outcome.serverError);
    ExpectProtocol(*pair.Client(), expected);
    ExpectClientAuthenticated(*pair.Server(), expected);

    if (setup.after == After::CutMidRecord) {
        // 3000 bytes fit in one TLS record, whose limit is 16384, so half of the output is an
        // incomplete record. It must yield neither data nor an error until the stream ends.
        const std::string record = pair.Encrypt(false, ZTlsTestPattern(3000));
        ASSERT_FALSE(record.empty());
        const TlsMemoryPair::Received half = pair.Deliver(true, record.substr(0, record.size() / 2));
        ASSERT_TRUE(half.ok);
        EXPECT_TRUE(half.data.empty());
        const TlsMemoryPair::Received end = pair.EndOfStream(true);
        ASSERT_TRUE(end.ok);
        // Only NeedMoreData at the end of the stream means a cut. Another state becomes 0, which
        // fails against ZUTILS_E_TLS_TRUNCATED.
        ExpectStatus(end.state == ZSslDecryptState::NeedMoreData ? ZUTILS_E_TLS_TRUNCATED : 0,
                     expected.clientStatus);
        return;
    }
    if (setup.after == After::Renegotiate) {
        // The second handshake is run to completion here, so the exchange below uses the
        // renegotiated connection.
        const TlsMemoryPair::Outcome again = pair.ServerRenegotiates();
        ASSERT_TRUE(again.Succeeded()) << "client " << Hex(again.clientError) << ", server " << Hex(again.serverError);
    }
    ExchangeAndClose(pair);
}

void TlsConformanceTest::RunLoopback()
{
    const Config& setup = GetParam().row->setup;
    // Kept in a local because CutMidRecord encrypts with this same context after the socket has
    // started using it.
    ZRef<ZSslUserContextBase> serverContext = MakeEnd(true);
    ZTlsLoopback net;
    ASSERT_TRUE(net.Start());
    // A refused handshake is not a false result: Connect must return true for it, and the status
    // is read from the client end.
    ASSERT_TRUE(net.Connect(MakeEnd(false), serverContext, setup.target));
    const std::uint32_t status = net.ClientEnd().connectError;
    if (expected.clientStatus != 0 && setup.after != After::CutMidRecord) {
        ExpectStatus(status, expected.clientStatus);
        return;
    }
    ASSERT_EQ(Hex(status), Hex(0));
    ASSERT_EQ(net.ServerEnd().connectError, 0u);
    ZRef<ISocketCredentials> client = ZTlsLoopback::CredentialsOf(net.ClientSocket());
    ZRef<ISocketCredentials> server = ZTlsLoopback::CredentialsOf(net.ServerSocket());
    ASSERT_TRUE(client && server);
    ExpectProtocol(*client, expected);
    ExpectClientAuthenticated(*server, expected);

    std::string why;
    if (setup.after == After::CutMidRecord) {
        // Half of a record written straight to the server's raw socket,
        // then the end of the connection.
        ZRef<IBuffer> plain = ZAdoptRef<IBuffer>(new ZBasicBuffer(ZTlsTestPattern(3000).data(), 3000, false));
        ZRef<IBuffer> wire = ZAdoptRef<IBuffer>(new ZBasicBuffer(std::size_t{0}, false));
        // Encrypting with the context directly goes round the server's ZSslSocket, which would
        // send the record whole.
        ASSERT_TRUE(serverContext->Encrypt(plain.get(), wire.get()));
        wire->SetDataLength(wire->GetDataLength() / 2);
        net.ServerRaw()->Write(0x5EED, wire.get());
        // Ending the raw socket sends no close_notify, so the client has only the half record to
        // judge by.
        net.ServerRaw()->Shutdown(1);
        ASSERT_TRUE(net.ClientEnd().WaitUntil([](ZTlsEndpoint& end) { return end.ended; }));
        ExpectStatus(net.ClientEnd().endError, expected.clientStatus);
        return;
    }
    if (setup.after == After::Renegotiate) {
        // Unlike the in-memory run, nothing waits for the new handshake: the exchange starts right
        // behind the request and must get through all the same.
        ASSERT_TRUE(net.ServerSocket()->Renegotiate());
    }
    // 1u << 20 is 1 MiB in each direction, enough to need many records.
    EXPECT_TRUE(net.ExchangeBothWays(1u << 20, why)) << why;
    EXPECT_TRUE(net.CloseNotifyBothWays(why)) << why;
}

TEST_P(TlsConformanceTest, Case)
{
    if (GetParam().transport == Transport::InMemory)
        RunInMemory();
    else
        RunLoopback();
}

// Full names read Table/TlsConformanceTest.Case/<provider>_<row>_<transport>, which is the form a
// test filter needs.
INSTANTIATE_TEST_SUITE_P(Table, TlsConformanceTest, testing::ValuesIn(AllParams()), NameOf);

// Every client provider against every server provider: the connection is
// made, carries data both ways and closes cleanly.
struct Pairing {
    const TlsProvider& (*client)();
    const TlsProvider& (*server)();
    Transport transport;
};

// Two clients, two servers and two transports give 8 tests, including each provider against
// itself.
std::vector<Pairing> AllPairings()
{
    std::vector<Pairing> pairings;
    for (const ProviderColumn& client : providers) {
        for (const ProviderColumn& server : providers) {
            for (Transport transport : {Transport::InMemory, Transport::Loopback})
                pairings.push_back({client.provider, server.provider, transport});
        }
    }
    return pairings;
}

std::string PairingName(const testing::TestParamInfo<Pairing>& info)
{
    return std::string(info.param.client().name) + "Client_" + info.param.server().name + "Server"
        + (info.param.transport == Transport::InMemory ? "_InMemory" : "_Loopback");
}

void PrintTo(const Pairing& pairing, std::ostream* out)
{
    *out << pairing.client().name << " client, " << pairing.server().name << " server";
}

// The name each provider gives TLS 1.2 in GetConnectionInfo.
const wchar_t* Tls12Name(const TlsProvider& provider)
{
    // The spelling is part of the expected value: a mixed pair reports both forms for a single
    // connection.
    return provider.kind == ZSslProviderSchannel ? L"TLS1.2" : L"TLSv1.2";
}

// Has no table row behind it: both ends use plain TLS 1.2, success is the only accepted outcome,
// and a provider that is unavailable on either side skips the test.
class TlsProviderMatrixTest : public testing::TestWithParam<Pairing> {
protected:
    void SetUp() override
    {
        client = &GetParam().client();
        server = &GetParam().server();
        for (const TlsProvider* provider : {client, server}) {
            const std::string unavailable = provider->unavailable();
            if (!unavailable.empty())
                GTEST_SKIP() << unavailable;
        }
        // One Schannel end is enough to need the checks, whichever side it is on.
        if (client->kind == ZSslProviderSchannel || server->kind == ZSslProviderSchannel)
            checks.emplace();
        roots.emplace();
    }

    void TearDown() override
    {
        roots.reset();
        if (checks)
            checks->Check();
    }

    ZRef<ZSslUserContextBase> MakeClient() { return client->make(false, nullptr, tls12); }
    // checked.pfx names a readable revocation list. An OpenSSL client checks revocation in the
    // handshake and would refuse a certificate without one.
    ZRef<ZSslUserContextBase> MakeServer() { return server->make(true, L"checked.pfx", tls12); }

    // Each end is held to its own provider's spelling; Connects is used only to carry that name
    // into ExpectProtocol.
    void ExpectProtocols(ISocketCredentials& clientEnd, ISocketCredentials& serverEnd)
    {
        ExpectProtocol(clientEnd, Connects(Tls12Name(*client)));
        ExpectProtocol(serverEnd, Connects(Tls12Name(*server)));
    }

    const TlsProvider* client = nullptr;
    const TlsProvider* server = nullptr;
    std::optional<SchannelChecks> checks;
    std::optional<TrustTestCa> roots;
};

TEST_P(TlsProviderMatrixTest, ConnectsExchangesAndCloses)
{
    if (GetParam().transport == Transport::InMemory) {
        TlsMemoryPair pair(MakeClient(), MakeServer());
        ASSERT_NE(pair.Client(), nullptr);
        ASSERT_NE(pair.Server(), nullptr);
        const TlsMemoryPair::Outcome outcome = pair.Handshake();
        ASSERT_TRUE(outcome.Succeeded()) << "client " << Hex(outcome.clientError) << ", server "
                                         << Hex(outcome.serverError);
        ExpectProtocols(*pair.Client(), *pair.Server());
        ExchangeAndClose(pair);
        return;
    }
    ZTlsLoopback net;
    ASSERT_TRUE(net.Start());
    ASSERT_TRUE(net.Connect(MakeClient(), MakeServer(), L"localhost"));
    // Both ends must report success, as a client can finish its handshake while the server has
    // failed.
    ASSERT_EQ(Hex(net.ClientEnd().connectError), Hex(0));
    ASSERT_EQ(Hex(net.ServerEnd().connectError), Hex(0));
    ZRef<ISocketCredentials> clientEnd = ZTlsLoopback::CredentialsOf(net.ClientSocket());
    ZRef<ISocketCredentials> serverEnd = ZTlsLoopback::CredentialsOf(net.ServerSocket());
    ASSERT_TRUE(clientEnd && serverEnd);
    ExpectProtocols(*clientEnd, *serverEnd);
    std::string why;
    EXPECT_TRUE(net.ExchangeBothWays(1u << 20, why)) << why;
    EXPECT_TRUE(net.CloseNotifyBothWays(why)) << why;
}

INSTANTIATE_TEST_SUITE_P(Pairings, TlsProviderMatrixTest, testing::ValuesIn(AllPairings()), PairingName);

}
