#include <cstring>

#include <gtest/gtest.h>

#include "SchannelFixture.h"

#include <schannel.h>

namespace {

// VerifyPeerCertificate's verdict on context's peer: not verified, with
// status. Returns the certificate it checked.
ZRef<ZCertificateBase> ExpectNotVerified(ZSslUserContextBase& context, std::uint32_t status)
{
    ZRef<ZCertificateBase> certificate;
    std::uint32_t messageId = 0;
    IReportMessageParams* detail = nullptr;
    EXPECT_TRUE(context.VerifyPeerCertificate(certificate.put(), &messageId, &detail));
    ZRef<IReportMessageParams> owned(detail, ZAdopt);
    EXPECT_EQ(messageId, ZUTILS_I_CERTIFICATE_NOT_VERIFIED);
    EXPECT_EQ(detail != nullptr ? detail->GetCode() : 0, status);
    return certificate;
}

std::string NameOfPiece(const testing::TestParamInfo<std::size_t>& info)
{
    return info.param == 0 ? std::string("WholeFlights") : "Pieces" + std::to_string(info.param);
}

}

// Each flight read in pieces: a record split over reads is kept and
// completed, the bytes after a processed record are offered again before
// the next read, and only new input counts as consumed.
class SchannelHandshakePieces : public SchannelTest, public testing::WithParamInterface<std::size_t> {};

TEST_P(SchannelHandshakePieces, CompletesAndCarriesData)
{
    Make();
    const TlsMemoryPair::Outcome outcome = pair->Handshake(GetParam());
    ASSERT_TRUE(outcome.Succeeded()) << std::hex << outcome.clientError << " " << outcome.serverError;
    EXPECT_EQ(pair->Send(true, "request", GetParam()).data, "request");
    const std::string reply = ZTlsTestPattern(50000);
    EXPECT_TRUE(pair->Send(false, reply, GetParam(), 1000).data == reply);
}

INSTANTIATE_TEST_SUITE_P(Flights, SchannelHandshakePieces, testing::Values(0, 1, 5, 100, 1000, 4096), NameOfPiece);

// The provider's remainder is taken only from a buffer of the extra type,
// and when it reaches back into what the context kept from the last step,
// that part stays kept and the new input is offered again.
TEST_F(SchannelTest, HandshakeRemainderIsCountedOnlyFromExtraBytes)
{
    Make();
    std::uint8_t* token = nullptr;
    std::uint64_t tokenLength = 0, consumed = 0;
    ASSERT_TRUE(Client().ClientStep(nullptr, 0, &token, &tokenLength, &consumed));
    const std::string hello(reinterpret_cast<char*>(token), static_cast<std::size_t>(tokenLength));
    Client().FreeToken(token, tokenLength);

    std::vector<std::string> seen;
    int call = 0;
    Table().accept = [&](CredHandle* credentials, CtxtHandle* context, SecBufferDesc* input, unsigned long flags,
                         CtxtHandle* made, SecBufferDesc* output, unsigned long* attributes) -> SECURITY_STATUS {
        const SecBuffer& data = input->pBuffers[0];
        seen.emplace_back(static_cast<const char*>(data.pvBuffer), data.cbBuffer);
        ++call;
        if (call == 2) {
            // Nothing processed: all of it, the kept part included, is extra.
            input->pBuffers[1] = {data.cbBuffer, SECBUFFER_EXTRA, nullptr};
            *made = Table().ScriptedContext();
            return SEC_I_CONTINUE_NEEDED;
        }
        if (call == 3) {
            // A hint of another type is no remainder.
            input->pBuffers[1] = {7, SECBUFFER_MISSING, nullptr};
            return SEC_I_CONTINUE_NEEDED;
        }
        return Table().PassAccept(credentials, context, input, flags, made, output, attributes);
    };
    const auto step = [&](const std::string& bytes) {
        std::vector<std::uint8_t> in(bytes.begin(), bytes.end());
        std::uint8_t* answer = nullptr;
        std::uint64_t answerLength = 0, taken = 0;
        EXPECT_TRUE(Server().ServerStep(in.data(), in.size(), &answer, &answerLength, &taken));
        Server().FreeToken(answer, answerLength);
        return taken;
    };
    EXPECT_EQ(step(hello.substr(0, 3)), 3u) << "an incomplete header is kept";
    EXPECT_EQ(step(hello.substr(3)), 0u) << "nothing of the new input was used";
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], hello);
    EXPECT_EQ(step(hello.substr(3)), hello.size() - 3) << "the kept bytes and the input again, all used";
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2], hello) << "offered whole once more";
    Table().accept = nullptr;
}

// The outputs of a failing step are all given back, the alert buffer too.
TEST_F(SchannelTest, AFailingStepGivesBackWhatTheProviderAllocated)
{
    Make();
    Table().initialize = [&](CredHandle*, CtxtHandle*, SecBufferDesc*, unsigned long, CtxtHandle*,
                             SecBufferDesc* output, unsigned long*) -> SECURITY_STATUS {
        for (unsigned long i = 0; i < output->cBuffers; ++i) {
            output->pBuffers[i].pvBuffer = Table().AllocateAsProvider(16);
            output->pBuffers[i].cbBuffer = 16;
        }
        return SEC_E_ILLEGAL_MESSAGE;
    };
    std::uint8_t* token = nullptr;
    std::uint64_t tokenLength = 0, consumed = 0;
    EXPECT_FALSE(Client().ClientStep(nullptr, 0, &token, &tokenLength, &consumed));
    EXPECT_EQ(token, nullptr);
    EXPECT_EQ(Code(Client()), static_cast<std::uint32_t>(SEC_E_ILLEGAL_MESSAGE));
    EXPECT_TRUE(Client().IsHandshakeDone()) << "a failed step ends the handshake for good";
    EXPECT_FALSE(Table().BuffersOutstanding());
}

TEST_F(SchannelTest, TheAlertBufferOfASuccessfulStepIsGivenBack)
{
    Make();
    Table().initialize = [&](CredHandle* credentials, CtxtHandle* context, SecBufferDesc* input,
                             unsigned long flags, CtxtHandle* made, SecBufferDesc* output,
                             unsigned long* attributes) -> SECURITY_STATUS {
        const SECURITY_STATUS status =
            Table().PassInitialize(credentials, context, input, flags, made, output, attributes);
        output->pBuffers[1].pvBuffer = Table().AllocateAsProvider(7);
        output->pBuffers[1].cbBuffer = 7;
        return status;
    };
    EXPECT_TRUE(pair->Handshake().Succeeded());
    Table().initialize = nullptr;
    EXPECT_FALSE(Table().BuffersOutstanding());
}

// Wine's client never checks the server certificate: the context checks
// it as the provider does on Windows, and the verdict stays available.
TEST_F(SchannelTest, ARefusedServerCertificateFailsTheHandshakeAndIsReported)
{
    Make(tls12, tls12, L"wrong.pfx");
    auto traces = ZAdoptRef(new TraceRecorder);
    Client().SetUserSink(traces.get());
    const TlsMemoryPair::Outcome outcome = pair->Handshake();
    EXPECT_EQ(outcome.clientError, static_cast<std::uint32_t>(SEC_E_UNTRUSTED_ROOT));
    EXPECT_TRUE(Client().IsHandshakeDone());

    const ZRef<ZCertificateBase> certificate =
        ExpectNotVerified(Client(), static_cast<std::uint32_t>(CERT_E_CN_NO_MATCH));
    ASSERT_TRUE(certificate);
    ZCertificateInfo info;
    ASSERT_TRUE(certificate->GetInfo(info, 0));
    EXPECT_EQ(info.commonName, L"wrong.example");

    const std::vector<TraceRecorder::Event> results = traces->Of(ZUTILS_I_CERTIFICATE_VERIFICATION_RESULT);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_EQ(results[0].inserts.size(), 2u);
    EXPECT_EQ(results[0].inserts[1], L"0x800B010F");
    Client().SetUserSink(nullptr);

    ZRef<IBuffer> out = ZAdoptRef<IBuffer>(new ZBasicBuffer(std::size_t{16}, false));
    EXPECT_FALSE(Client().Encrypt(ZAdoptRef<IBuffer>(new ZBasicBuffer("x", 1, false)).get(), out.get()))
        << "nothing goes out over a refused connection";
    EXPECT_EQ(Code(Client()), static_cast<std::uint32_t>(SEC_E_INVALID_HANDLE));
}

// The handshake's check leaves revocation out, as the provider's does; the
// verification asked for later checks it, which the test PKI's
// certificates (without revocation information) cannot pass.
TEST_F(SchannelTest, TheLaterVerificationChecksRevocation)
{
    Establish();
    EXPECT_TRUE(ExpectNotVerified(Client(), static_cast<std::uint32_t>(CERT_E_REVOCATION_FAILURE)));
}

// Wine ignores the new credential form's protocol limits: a connection on a
// protocol the policy does not allow is refused after the handshake.
TEST_F(SchannelTest, ANegotiatedProtocolOutsideThePolicyIsRefused)
{
    struct Case {
        const char* name;
        bool server;
        std::uint32_t reported;
    };
    const Case cases[] = {
        {"client, TLS 1.3", false, 0x2000},
        {"server, TLS 1.3 by its server bit", true, 0x1000},
        {"client, SSL 2.0 (never allowed)", false, 0x8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make();
        // The server finishes first and asks first; only the end under
        // test is given the protocol.
        int queries = 0;
        const int lied = c.server ? 1 : 2;
        Table().queryContext = [&](CtxtHandle* context, unsigned long attribute, void* buffer) {
            const SECURITY_STATUS status = Provider().QueryContextAttributesW(context, attribute, buffer);
            if (attribute == SECPKG_ATTR_CONNECTION_INFO && status == SEC_E_OK && ++queries == lied)
                static_cast<SecPkgContext_ConnectionInfo*>(buffer)->dwProtocol = c.reported;
            return status;
        };
        const TlsMemoryPair::Outcome outcome = pair->Handshake();
        Table().queryContext = nullptr;
        EXPECT_EQ(c.server ? outcome.serverError : outcome.clientError, ZUTILS_E_NO_PROTOCOL_ALLOWED);
        EXPECT_EQ(c.server ? outcome.clientError : outcome.serverError, 0u);
        pair.reset();
    }
}

// The same without a script: under Wine a client that allows TLS 1.1 only
// still negotiates TLS 1.2 with the new credential form.
TEST_F(SchannelTest, AProtocolTheProviderShouldHaveRefusedEndsTheConnection)
{
    Make(ZSslPolicy::Tls11, ZSslPolicy::Tls11 | tls12);
    const TlsMemoryPair::Outcome outcome = pair->Handshake();
    if (outcome.Succeeded()) {
        ZUnicodeString protocol;
        std::uint32_t valid = 0;
        ASSERT_TRUE(Client().GetConnectionInfo(&valid, &protocol, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
        EXPECT_EQ(protocol, L"TLS1.1") << "the provider kept to the policy";
        return;
    }
    EXPECT_EQ(outcome.clientError, ZUTILS_E_NO_PROTOCOL_ALLOWED);
}

TEST_F(SchannelTest, APolicyWithoutProtocolsFailsTheFirstStep)
{
    for (bool server : {false, true}) {
        SCOPED_TRACE(server ? "server" : "client");
        IUserContext* made = nullptr;
        ASSERT_EQ(CreateSslUserContext(ZSslProviderSchannel, server, nullptr, ZSslPolicy::ApplicationChecksServer,
                                       &made),
                  0u);
        ZRef<ZSslUserContextBase> context(static_cast<ZSslUserContextBase*>(made), ZAdopt);
        static const std::uint8_t hello[] = {22, 3, 1, 0, 1, 0};
        std::uint8_t* token = nullptr;
        std::uint64_t tokenLength = 0, consumed = 0;
        const bool ok = server ? context->ServerStep(hello, sizeof hello, &token, &tokenLength, &consumed)
                               : context->ClientStep(nullptr, 0, &token, &tokenLength, &consumed);
        EXPECT_FALSE(ok);
        EXPECT_EQ(Code(*context), ZUTILS_E_NO_PROTOCOL_ALLOWED);
        EXPECT_TRUE(context->IsHandshakeDone());
    }
    EXPECT_EQ(Table().Calls("AcceptSecurityContext") + Table().Calls("InitializeSecurityContextW"), 0u);
}

// Windows answers a client without a certificate this way when the server
// asks for one; Wine never does.
TEST_F(SchannelTest, AServerAskingForAMissingClientCertificate)
{
    Make();
    int calls = 0;
    Table().initialize = [&](CredHandle* credentials, CtxtHandle* context, SecBufferDesc* input,
                             unsigned long flags, CtxtHandle* made, SecBufferDesc* output,
                             unsigned long* attributes) -> SECURITY_STATUS {
        if (++calls == 2)
            return SEC_I_INCOMPLETE_CREDENTIALS;
        return Table().PassInitialize(credentials, context, input, flags, made, output, attributes);
    };
    EXPECT_EQ(pair->Handshake().clientError, ZUTILS_E_CLIENT_CERTIFICATE_REQUIRED);
    EXPECT_TRUE(Client().IsHandshakeDone());
    Table().initialize = nullptr;
}

// A peer's request for a new handshake: the record that asked is used up,
// and the step after it gets only what followed.
TEST_F(SchannelTest, RenegotiationGetsOnlyTheBytesAfterTheRequest)
{
    Establish();
    const std::string request = pair->Encrypt(false, "asks for a new handshake");
    const std::string after = pair->Encrypt(false, "data after it");
    bool first = true;
    Table().decrypt = [&](CtxtHandle* context, SecBufferDesc* message) {
        const SECURITY_STATUS status = Provider().DecryptMessage(context, message, 0, nullptr);
        if (!first || status != SEC_E_OK)
            return status;
        // As Windows reports a post-handshake message of TLS 1.3: no data,
        // the rest as extra bytes.
        first = false;
        for (unsigned long i = 0; i < message->cBuffers; ++i) {
            if (message->pBuffers[i].BufferType == SECBUFFER_DATA)
                message->pBuffers[i].cbBuffer = 0;
        }
        return SEC_I_RENEGOTIATE;
    };
    std::string stepInput;
    Table().initialize = [&](CredHandle*, CtxtHandle*, SecBufferDesc* input, unsigned long, CtxtHandle*,
                             SecBufferDesc*, unsigned long*) -> SECURITY_STATUS {
        if (input != nullptr)
            stepInput.assign(static_cast<const char*>(input->pBuffers[0].pvBuffer), input->pBuffers[0].cbBuffer);
        // Done at once, and everything given is left for decryption.
        if (input != nullptr)
            input->pBuffers[1] = {input->pBuffers[0].cbBuffer, SECBUFFER_EXTRA, nullptr};
        return SEC_E_OK;
    };
    std::vector<std::uint8_t> received(request.begin(), request.end());
    received.insert(received.end(), after.begin(), after.end());
    const std::string both(received.begin(), received.end());
    DecryptResult result = DecryptOnce(Client(), &both, 4096, &received);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.state, ZSslDecryptState::Renegotiate);
    EXPECT_EQ(result.consumed, request.size()) << "the request's record is used up";

    Client().ResetHandshake();
    std::uint8_t* token = nullptr;
    std::uint64_t tokenLength = 0, consumed = 0;
    ASSERT_TRUE(Client().ClientStep(received.data() + result.consumed, received.size() - result.consumed, &token,
                                    &tokenLength, &consumed));
    EXPECT_TRUE(stepInput == after) << "the step got " << stepInput.size() << " bytes";
    EXPECT_EQ(consumed, 0u);
    EXPECT_TRUE(Client().IsHandshakeDone());
    Table().initialize = nullptr;
    Table().decrypt = nullptr;
    EXPECT_EQ(DecryptOnce(Client(), after).data, "data after it");
}

// Wine's provider cannot start a new handshake on an established context:
// the session goes on as it was.
TEST_F(SchannelTest, ARenegotiationTheProviderCannotStartLeavesTheSession)
{
    Establish();
    Client().ResetHandshake();
    std::uint8_t* token = nullptr;
    std::uint64_t tokenLength = 0, consumed = 0;
    const bool started = Client().ClientStep(nullptr, 0, &token, &tokenLength, &consumed);
    if (started && token != nullptr) {
        Client().FreeToken(token, tokenLength);
        GTEST_SKIP() << "the provider starts a new handshake (Wine's cannot)";
    }
    EXPECT_FALSE(started);
    EXPECT_EQ(Code(Client()), ZUTILS_E_RENEGOTIATION_FAILED);
    EXPECT_TRUE(Client().IsHandshakeDone());
    EXPECT_EQ(pair->Send(true, "still here").data, "still here");
    EXPECT_EQ(pair->Send(false, "and back").data, "and back");
}

TEST_F(SchannelTest, TheHandshakeIsTracedWithItsBytes)
{
    Make();
    auto clientTraces = ZAdoptRef(new TraceRecorder);
    Client().SetUserSink(clientTraces.get());
    ASSERT_TRUE(pair->Handshake().Succeeded());
    Client().SetUserSink(nullptr);
    const auto ready = clientTraces->Of(ZUTILS_I_TLS_CREDENTIALS_READY);
    ASSERT_EQ(ready.size(), 1u) << "the client's credentials are made by its first step";
    EXPECT_EQ(ready[0].inserts, (std::vector<std::wstring>{L"Schannel", L"128"}));
    const auto sent = clientTraces->Of(ZUTILS_I_TLS_HANDSHAKE_SENT);
    const auto received = clientTraces->Of(ZUTILS_I_TLS_HANDSHAKE_RECEIVED);
    ASSERT_FALSE(sent.empty());
    ASSERT_FALSE(received.empty());
    EXPECT_GT(sent[0].dataLength, 0u);
    EXPECT_EQ(sent[0].level, ZSslTraceDetail);
}
