/*
 * Tests what a Schannel-backed TLS context reports about itself: connection parameters, protocol
 * names, resumption, certificates, request flags and signatures. Most tests build a client and
 * server pair through the fixture, run the handshake and compare the answers of one or both ends.
 * Where the provider cannot produce the wanted case, a callback is placed in the fixture's
 * function table first and cleared again before the test ends. Several queries are also made too
 * early, to pin down how they fail without a connection or credentials.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "SchannelFixture.h"

#include <wincrypt.h>
#include <schannel.h>

namespace {

// Answers one context attribute the provider cannot give (or gives
// otherwise), the rest from the provider.
void Answer(ZSspiTestTable& table, unsigned long wanted, std::function<void(void*)> fill)
{
    // The callback keeps its own copy of fill but only a reference to the table, so the table must
    // outlive it. Whatever fill itself captured by reference must also live until queryContext is
    // replaced or cleared.
    table.queryContext = [&table, wanted, fill](CtxtHandle* context, unsigned long attribute, void* buffer) {
        if (attribute != wanted)
            return table.Provider().QueryContextAttributesW(context, attribute, buffer);
        fill(buffer);
        return SEC_E_OK;
    };
}

// Receives one GetConnectionInfo answer. The valid field is a bit mask telling which parts of the
// answer hold, so a strength of 0 can be told apart from an unknown one.
struct ConnectionInfo {
    std::uint32_t valid = 0;
    ZUnicodeString protocol, cipher, hash, exchange;
    std::uint32_t cipherStrength = 0, hashStrength = 0, exchangeStrength = 0;
};

bool InfoOf(ZSslUserContextBase& context, ConnectionInfo& info)
{
    // The call wants each strength directly after its name, which is not the order of the struct's
    // members; three of the pointers share a type, so a swap would compile.
    return context.GetConnectionInfo(&info.valid, &info.protocol, &info.cipher, &info.cipherStrength, &info.hash,
                                     &info.hashStrength, &info.exchange, &info.exchangeStrength);
}

}

TEST_F(SchannelTest, TheEstablishedConnectionDescribesItself)
{
    Make();
    EXPECT_FALSE(Client().IsSecure()) << "no connection yet";
    ConnectionInfo info;
    EXPECT_FALSE(InfoOf(Client(), info));
    // The failed query leaves its reason in the context's last error, which is where Code looks.
    EXPECT_EQ(Code(Client()), static_cast<std::uint32_t>(SEC_E_INVALID_HANDLE));
    ASSERT_TRUE(pair->Handshake().Succeeded());
    // Schannel has separate client and server bits for each protocol version, so both ends are
    // asked to show that either bit gives the same name.
    for (bool client : {true, false}) {
        SCOPED_TRACE(client ? "client" : "server");
        ZSslUserContextBase& end = client ? Client() : Server();
        ASSERT_TRUE(InfoOf(end, info));
        EXPECT_EQ(info.protocol, L"TLS1.2") << "the server's side names its protocol the same";
        EXPECT_NE(info.valid & 1, 0u);
        EXPECT_GT(info.cipherStrength, 0u);
        EXPECT_TRUE(end.IsSecure());
    }
    ZArray<ZString> names;
    ASSERT_TRUE(Client().QueryPackageNames(&names));
    ASSERT_EQ(names.GetCount(), 1u);
    EXPECT_EQ(names[0], "SSL");
}

// What Wine's provider cannot report: a TLS 1.3 connection, SHA-2 hashes
// without a strength, unknown protocol bits.
TEST_F(SchannelTest, ConnectionInfoNamesWhatTheProviderReports)
{
    struct Case {
        const char* name;
        SecPkgContext_ConnectionInfo reported;
        const wchar_t* protocol;
        std::uint32_t hashStrength;
        std::uint32_t valid;
    };
    // A reported hash strength of 0 is filled in from the algorithm where that is known: SHA-384
    // gives 384 and keeps valid at 7. For the unknown 0x8099 the strength stays 0 and bit 2 is
    // dropped, giving 5. A protocol bit without a name is appended in hex, so 0x100800 reads
    // "TLS1.2,0x100000".
    const Case cases[] = {
        {"TLS 1.3, SHA-384 without a strength", {0x2000, CALG_AES_256, 256, CALG_SHA_384, 0, CALG_ECDH_EPHEM, 0},
         L"TLS1.3", 384, 7},
        {"TLS 1.2 with a strength", {0x800, CALG_AES_128, 128, CALG_SHA1, 160, CALG_RSA_KEYX, 2048}, L"TLS1.2",
         160, 7},
        {"a hash of unknown strength", {0x800, CALG_AES_128, 128, 0x8099, 0, CALG_RSA_KEYX, 2048}, L"TLS1.2", 0, 5},
        {"a bit no protocol has", {0x800 | 0x100000, CALG_AES_128, 128, CALG_SHA1, 160, CALG_RSA_KEYX, 2048},
         L"TLS1.2,0x100000", 160, 7},
    };
    Establish(tls12 | ZSslPolicy::Tls13);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round replaces the callback of the round before, which still refers to that round's
        // case.
        Answer(Table(), SECPKG_ATTR_CONNECTION_INFO, [&](void* buffer) {
            std::memcpy(buffer, &c.reported, sizeof c.reported);
        });
        ConnectionInfo info;
        ASSERT_TRUE(InfoOf(Client(), info));
        EXPECT_EQ(info.protocol, c.protocol);
        EXPECT_EQ(info.hashStrength, c.hashStrength);
        EXPECT_EQ(info.valid, c.valid);
        EXPECT_EQ(info.cipherStrength, c.reported.dwCipherStrength);
    }
    // The callback refers to the local case table, so it must not stay behind when the test
    // returns.
    Table().queryContext = nullptr;
}

TEST_F(SchannelTest, ProtocolNamesByPolicyBits)
{
    Make();
    EXPECT_EQ(Client().GetProtocolNames(ZSslPolicy::AllProtocols), L"SSL3,TLS1,TLS1.1,TLS1.2,TLS1.3");
    // Policy bits that are no protocol add neither a name nor a hex number here.
    EXPECT_EQ(Client().GetProtocolNames(ZSslPolicy::Tls11 | ZSslPolicy::ApplicationChecksServer), L"TLS1.1");
    EXPECT_EQ(Client().GetProtocolNames(0), L"");
}

// Session information, which Wine's provider does not give: the trace
// after the handshake and the resumption flag.
TEST_F(SchannelTest, SessionInformationIsTracedAndReported)
{
    // The client allows TLS 1.3 but the server only TLS 1.2, so the connection settles below the
    // client's best version; that is what sets the older flag further down.
    Make(tls12 | ZSslPolicy::Tls13, tls12);
    SecPkgContext_SessionInfo session{};
    session.dwFlags = SSL_SESSION_RECONNECT;
    session.cbSessionId = 4;
    const std::uint8_t id[] = {0x0A, 0xB0, 0x00, 0xFF};
    std::memcpy(session.rgbSessionId, id, sizeof id);
    Answer(Table(), SECPKG_ATTR_SESSION_INFO, [&](void* buffer) { std::memcpy(buffer, &session, sizeof session); });
    auto traces = ZAdoptRef(new TraceRecorder);
    // The sink has to be in place before the handshake, because the trace is made during it. It is
    // taken away again before the recorder goes out of scope.
    Client().SetUserSink(traces.get());
    ASSERT_TRUE(pair->Handshake().Succeeded());
    Client().SetUserSink(nullptr);
    const auto established = traces->Of(ZUTILS_I_TLS_SESSION_ESTABLISHED);
    ASSERT_EQ(established.size(), 1u);
    EXPECT_EQ(established[0].level, ZSslTraceSummary);
    // The inserts are the session id, its length and the flags. The id is written as two
    // lower-case digits per byte, so 0A B0 00 FF becomes "0ab000ff" with its zeros kept.
    EXPECT_EQ(established[0].inserts, (std::vector<std::wstring>{L"0ab000ff", L"4", L"1"}));

    bool older = false;
    EXPECT_NE(Client().WasSessionResumed(&older), 0u);
    EXPECT_TRUE(older) << "TLS 1.2 is older than TLS 1.3";
    Table().queryContext = nullptr;
}

TEST_F(SchannelTest, WithoutSessionInformationNothingWasResumed)
{
    Establish();
    bool older = true;
    const std::uint32_t resumed = Client().WasSessionResumed(&older);
    // A result of 0 also comes back when the query failed, so the error is looked at before the
    // result counts as "not resumed".
    if (Code(Client()) == static_cast<std::uint32_t>(SEC_E_UNSUPPORTED_FUNCTION))
        GTEST_SKIP() << "Wine's Schannel gives no session information (SECPKG_ATTR_SESSION_INFO): resumption "
                        "cannot be seen";
    EXPECT_EQ(resumed, 0u) << "a first connection";
}

TEST_F(SchannelTest, SupportedParametersOfTheCredentials)
{
    Make();
    std::uint32_t protocols = 0, minimum = 0, maximum = 0;
    ZUnicodeString protocolNames, algorithmNames;
    EXPECT_FALSE(Client().GetSupportedParameters(&protocols, &protocolNames, &algorithmNames, &minimum, &maximum))
        << "no credentials yet";
    ASSERT_TRUE(Client().AcquireCredentials());
    // Wine cannot list its algorithms.
    Table().queryCredentials = [&](CredHandle* credentials, unsigned long attribute, void* buffer) {
        if (attribute != SECPKG_ATTR_SUPPORTED_ALGS)
            return Provider().QueryCredentialsAttributesW(credentials, attribute, buffer);
        auto* algorithms = static_cast<SecPkgCred_SupportedAlgs*>(buffer);
        const ALG_ID listed[] = {CALG_ECDH_EPHEM, 0x1234};
        algorithms->cSupportedAlgs = 2;
        // The array needs storage that outlives this callback; pointing at the local list would
        // leave the context reading a dead stack frame.
        algorithms->palgSupportedAlgs = static_cast<ALG_ID*>(Table().AllocateAsProvider(sizeof listed));
        std::memcpy(algorithms->palgSupportedAlgs, listed, sizeof listed);
        return SEC_E_OK;
    };
    ASSERT_TRUE(Client().GetSupportedParameters(&protocols, &protocolNames, &algorithmNames, &minimum, &maximum));
    Table().queryCredentials = nullptr;
    EXPECT_NE(protocols & tls12, 0u);
    EXPECT_EQ(protocolNames, Client().GetProtocolNames(protocols));
    const std::wstring names = static_cast<const wchar_t*>(algorithmNames);
    // Only the part from the first comma on is compared, which leaves the name of the known
    // algorithm open. Without a comma, substr would throw and fail the test.
    EXPECT_EQ(names.substr(names.find(L',')), L",0x1234") << "an identifier nobody names";
    EXPECT_LE(minimum, maximum);
}

TEST_F(SchannelTest, TheCertificatesOfTheConnection)
{
    Make();
    ZRef<ZCertificateBase> certificate;
    ZReportMessageParams error;
    EXPECT_FALSE(Client().GetPeerCertificate(certificate.put(), &error));
    EXPECT_EQ(error.GetCode(), static_cast<std::uint32_t>(SEC_E_INVALID_HANDLE)) << "before the handshake";
    ASSERT_TRUE(pair->Handshake().Succeeded());
    ASSERT_TRUE(Client().GetPeerCertificate(certificate.put(), &error));
    ZCertificateInfo info;
    ASSERT_TRUE(certificate->GetInfo(info, 0));
    EXPECT_EQ(info.commonName, L"localhost");

    // A missing answer is accepted only with the one error that says the provider lacks the
    // function; another error still fails the test before it skips.
    if (!Server().GetLocalCertificate(certificate.put(), &error)) {
        EXPECT_EQ(error.GetCode(), static_cast<std::uint32_t>(SEC_E_UNSUPPORTED_FUNCTION));
        GTEST_SKIP() << "Wine's Schannel does not give a context's own certificate (SECPKG_ATTR_LOCAL_CERT_CONTEXT)";
    }
    ASSERT_TRUE(certificate->GetInfo(info, 0));
    EXPECT_EQ(info.commonName, L"localhost");
}

TEST_F(SchannelTest, AttributesTheProviderReturned)
{
    Make();
    Table().accept = [&](CredHandle* credentials, CtxtHandle* context, SecBufferDesc* input, unsigned long flags,
                         CtxtHandle* made, SecBufferDesc* output, unsigned long* attributes) {
        // The provider writes the attributes itself, so the extra bits are added after its call,
        // and on each accept step, or a later step would overwrite them.
        const SECURITY_STATUS status = Table().PassAccept(credentials, context, input, flags, made, output, attributes);
        // What Wine never returns: a client that authenticated itself.
        *attributes |= ASC_RET_MUTUAL_AUTH | ASC_RET_INTEGRITY | ASC_RET_DELEGATE;
        return status;
    };
    ASSERT_TRUE(pair->Handshake().Succeeded());
    Table().accept = nullptr;
    EXPECT_TRUE(Server().IsMutuallyAuthenticated());
    EXPECT_TRUE(Server().HasIntegrity());
    EXPECT_TRUE(Server().CanDelegate());
    EXPECT_FALSE(Server().ReservedQuery());
}

TEST_F(SchannelTest, RequestFlagsOfEachSideAndPolicy)
{
    struct Case {
        const char* name;
        bool server;
        std::uint32_t policy;
        std::uint32_t flags;
    };
    const Case cases[] = {
        {"server", true, tls12, 0x00010100},
        {"server asking for a client certificate", true, tls12 | ZSslPolicy::RequestClientCertificate, 0x00010102},
        {"client", false, tls12, 0x00000190},
        {"client checking the server itself", false, tls12 | ZSslPolicy::ApplicationChecksServer, 0x00080190},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SSPI::ZSslUserContext context(c.server, nullptr, c.policy);
        EXPECT_EQ(context.GetRequestFlags(), c.flags);
        // The integrity bit differs by side. On the server 0x10000 means something else and
        // belongs to the base flags, so it has to survive when integrity is disabled.
        const std::uint32_t integrity = c.server ? 0x20000 : 0x10000;
        // Callers pass 0x20 for integrity and the context turns it into its side's bit, while 0x4
        // and 0x1 go through unchanged. A plain client goes from 0x190 to 0x10195.
        EXPECT_EQ(context.EnableRequestFlags(0x20 | 0x4 | 0x1), c.flags | integrity | 0x4 | 0x1);
        // Clearing 0x3F removes the low five bits and the side's integrity bit, but 0x100 is kept
        // although it was asked to go. The plain client ends at 0x180.
        EXPECT_EQ(context.DisableRequestFlags(0x3F | 0x100), (c.flags & ~(0x1Fu | integrity)) | 0x100)
            << "allocation by the provider stays";
    }
}

TEST_F(SchannelTest, TheNameTagComesBack)
{
    Make();
    Client().SetNameTag(ZString("tag of this connection"));
    ZString tag;
    Client().GetNameTag(&tag);
    EXPECT_EQ(tag, "tag of this connection");
    // Starts with text in it, so the check passes only if the call really empties the string.
    ZUnicodeString reserved(L"x");
    Client().GetReservedNameA(&reserved);
    EXPECT_TRUE(reserved.IsEmpty());
}

TEST_F(SchannelTest, SignaturesGoToTheProvider)
{
    Establish();
    const std::string data = "signed bytes";
    std::uint8_t* signature = nullptr;
    std::uint64_t length = 0;
    // Both outcomes are valid, as it depends on the provider whether it signs for such a context.
    // A refusal must leave the pointer null, so there is nothing to free on that path.
    if (!Client().MakeSignature(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), &signature, &length)) {
        EXPECT_EQ(signature, nullptr);
        EXPECT_NE(Code(Client()), 0u) << "the provider's refusal is recorded";
        return;
    }
    EXPECT_TRUE(Client().VerifySignature(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), signature,
                                         length));
    // The signature was allocated by the context and goes back to it with the length it reported.
    Client().FreeSignature(signature, length);
}
