/*
 * Sets a client and a server OpenSSL context against each other and checks what they agree on, how
 * certificates are judged, how bytes are decrypted and what happens when keys are renewed. Most
 * tests build a pair, complete the handshake and move data with Exchange. Where the exact input
 * matters they call Send, Pump, Decrypt or the step functions directly, working on the bytes that
 * wait in an end's inbound string. A step or Decrypt can return true and still have more to say,
 * so the tests also read the last error, the consumed count and the state.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "ContextPair.h"
#include "OpenSslTestSupport.h"
#include "ZFreeRecorder.h"
#include "ZTlsTestEndpoint.h"
#include "zutils/ZBasicBuffer.h"
#include "zutils/ZReportMessageParams.h"
#include "zutils/ZSslPolicy.h"
#include "zutils/ZStatusCodes.h"

namespace {

using OpenSslContext = OpenSslPairTest;

// One row of the protocol table: the policy word for each end and the protocol name the client
// must report afterwards. The label becomes part of the test's name, so it must be unique and hold
// just letters, digits and underscores.
struct ProtocolCase {
    const char* label;
    std::uint32_t clientFlags;
    std::uint32_t serverFlags;
    const wchar_t* protocolName;
};

// TEST_P needs a fixture that also carries the parameter. The plain tests go on using
// OpenSslContext and need no row.
class OpenSslProtocol : public OpenSslContext, public ::testing::WithParamInterface<ProtocolCase> {};

}

// Each protocol the policy word names runs end to end, data both ways; TLS
// 1.0 and 1.1 only where the word asks for them.
TEST_P(OpenSslProtocol, HandshakeAndDataBothWays)
{
    const ProtocolCase& row = GetParam();
    ZContextPair pair = Pair(row.clientFlags, row.serverFlags);
    // An ASSERT, since nothing below means anything without a connection. On failure it prints
    // both ends' status in hex, as either end may have refused.
    ASSERT_TRUE(pair.Handshake()) << std::hex << pair.client.failure << " " << pair.server.failure;
    // A TLS record holds at most 16384 bytes of plaintext, so 100000 bytes need at least seven
    // records and test reassembly as well as encryption.
    const std::string big = ZTlsTestPattern(100000);
    EXPECT_TRUE(pair.Exchange(pair.client, "hello from the client"));
    EXPECT_TRUE(pair.Exchange(pair.server, big));
    EXPECT_TRUE(pair.Exchange(pair.client, big));
    std::uint32_t valid = 0;
    ZUnicodeString protocol, cipher, hash, exchange;
    std::uint32_t cipherBits = 0, hashBits = 0, exchangeBits = 0;
    ASSERT_TRUE(pair.client.context->GetConnectionInfo(&valid, &protocol, &cipher, &cipherBits, &hash, &hashBits,
                                                       &exchange, &exchangeBits));
    EXPECT_EQ(std::wstring(protocol), row.protocolName);
    // The suite differs from row to row, so the cipher strength has just a lower bound, while the
    // exchange strength must be 2048 in each row.
    EXPECT_GE(cipherBits, 128u);
    EXPECT_EQ(exchangeBits, 2048u);
    EXPECT_TRUE(pair.client.context->IsSecure());
    EXPECT_TRUE(pair.server.context->IsSecure());
}

// The first four rows give both ends the same single protocol. In NewestInCommon the ends share
// 1.1 and 1.2, and 1.2 must win. In OldOnlyWhereAsked the client leaves a gap between 1.0 and 1.2,
// and the server's 1.1 falls into it: the result must be 1.0, the one protocol both words name.
INSTANTIATE_TEST_SUITE_P(
    Policies, OpenSslProtocol,
    ::testing::Values(ProtocolCase{"Tls13", ZSslPolicy::Tls13, ZSslPolicy::Tls13, L"TLSv1.3"},
                      ProtocolCase{"Tls12", ZSslPolicy::Tls12, ZSslPolicy::Tls12, L"TLSv1.2"},
                      ProtocolCase{"Tls11", ZSslPolicy::Tls11, ZSslPolicy::Tls11, L"TLSv1.1"},
                      ProtocolCase{"Tls10", ZSslPolicy::Tls10, ZSslPolicy::Tls10, L"TLSv1.0"},
                      ProtocolCase{"NewestInCommon", ZSslPolicy::AllProtocols, ZSslPolicy::Tls11 | ZSslPolicy::Tls12,
                                   L"TLSv1.2"},
                      ProtocolCase{"OldOnlyWhereAsked", ZSslPolicy::Tls10 | ZSslPolicy::Tls12,
                                   ZSslPolicy::Tls10 | ZSslPolicy::Tls11, L"TLSv1.0"}),
    [](const ::testing::TestParamInfo<ProtocolCase>& info) { return std::string(info.param.label); });

TEST_F(OpenSslContext, NoProtocolInCommonFails)
{
    // The two words have no bit in common: the client stops at 1.2 and the server begins at 1.1.
    ZContextPair pair = Pair(ZSslPolicy::Tls12 | ZSslPolicy::Tls13, ZSslPolicy::Tls10 | ZSslPolicy::Tls11);
    EXPECT_FALSE(pair.Handshake());
    // Either end may be the one that notices, so it is enough that one of them is marked as
    // failed.
    EXPECT_TRUE(pair.client.failed || pair.server.failed);
}

TEST_F(OpenSslContext, PolicyWithoutProtocolsFailsTheFirstStep)
{
    // This word holds an option but no protocol bit, so there is nothing to offer a peer.
    ZRef<ZSslUserContextBase> context = NewOpenSslContext(false, ZSslPolicy::ApplicationChecksServer);
    EXPECT_FALSE(context->AcquireCredentials());
    EXPECT_EQ(context->GetLastError()->GetCode(), ZUTILS_E_NO_PROTOCOL_ALLOWED);
    std::uint8_t* token = nullptr;
    std::uint64_t tokenLength = 0;
    std::uint64_t consumed = 0;
    // The step must report the same error as AcquireCredentials instead of sending a hello.
    EXPECT_FALSE(context->ClientStep(nullptr, 0, &token, &tokenLength, &consumed));
    EXPECT_EQ(context->GetLastError()->GetCode(), ZUTILS_E_NO_PROTOCOL_ALLOWED);
    // Done here means that no further step is wanted, not that the handshake succeeded. A caller
    // that loops until the handshake is done therefore stops after the failure.
    EXPECT_TRUE(context->IsHandshakeDone());
}

// Flights in pieces of every size: no step claims more than it was given,
// and a piece too short for a message answers "incomplete" with no token.
TEST_F(OpenSslContext, FlightsInPieces)
{
    // A TLS record header is 5 bytes long, so pieces of 1 split the header itself, pieces of 5 can
    // end right after it, and the larger ones cut at varying places in the messages.
    for (std::size_t piece : {1u, 5u, 100u, 1000u, 4096u}) {
        ZContextPair pair = Pair(kChecking, kChecking);
        // Must be set before the handshake, as the flights are what is to be cut.
        pair.piece = piece;
        ASSERT_TRUE(pair.Handshake()) << piece;
        EXPECT_TRUE(pair.Exchange(pair.server, ZTlsTestPattern(20000))) << piece;
        EXPECT_LE(pair.stepsConsumed, pair.stepsGiven);
    }
    ZRef<ZSslUserContextBase> client = NewOpenSslContext(false, kChecking);
    ZRef<ZSslUserContextBase> server = NewOpenSslContext(true, kChecking, certificate.get());
    std::uint8_t* token = nullptr;
    std::uint64_t tokenLength = 0;
    std::uint64_t consumed = 0;
    // With no input, the client's first step produces its hello as the token.
    ASSERT_TRUE(client->ClientStep(nullptr, 0, &token, &tokenLength, &consumed));
    ASSERT_GT(tokenLength, 10u);
    // Copied into a string so that it can be handed to the server in two parts.
    const std::string hello(reinterpret_cast<const char*>(token), static_cast<std::size_t>(tokenLength));
    std::uint8_t* answer = nullptr;
    std::uint64_t answerLength = 0;
    // Ten bytes are the 5-byte record header and 5 bytes of the body. The step returns true, and
    // the missing rest shows in the last error alone, so a caller must not take true to mean that
    // a token is ready.
    ASSERT_TRUE(server->ServerStep(reinterpret_cast<const std::uint8_t*>(hello.data()), 10, &answer, &answerLength,
                                   &consumed));
    EXPECT_EQ(server->GetLastError()->GetCode(), static_cast<unsigned>(SEC_E_INCOMPLETE_MESSAGE));
    EXPECT_EQ(answerLength, 0u);
    EXPECT_EQ(consumed, 10u);
    // The server reported the first ten bytes as consumed and keeps them, so the input goes on at
    // offset 10. Giving the ten again would put them into the stream twice.
    ASSERT_TRUE(server->ServerStep(reinterpret_cast<const std::uint8_t*>(hello.data()) + 10, hello.size() - 10, &answer,
                                   &answerLength, &consumed));
    EXPECT_EQ(server->GetLastError()->GetCode(), static_cast<unsigned>(SEC_I_CONTINUE_NEEDED));
    EXPECT_GT(answerLength, 0u);
}

TEST_F(OpenSslContext, ServerCertificateCheckedByThePlatform)
{
    ZContextPair checked = Pair(kChecking, kChecking);
    ASSERT_TRUE(checked.Handshake());
    std::uint32_t message = 0;
    IReportMessageParams* detail = nullptr;
    ZRef<ZCertificateBase> peer;
    ASSERT_TRUE(checked.client.context->VerifyPeerCertificate(peer.put(), &message, &detail));
    EXPECT_EQ(message, ZUTILS_I_CERTIFICATE_VERIFIED);
    ASSERT_NE(detail, nullptr);
    // The detail arrives in a plain pointer, so its reference is released by hand, and that must
    // happen before the variable is used for another call.
    detail->Release();

    // The wrong name fails the handshake with the provider's status.
    ZContextPair wrong = Pair(kChecking, kChecking, L"wrong.example");
    EXPECT_FALSE(wrong.Handshake());
    // A wrong name fails with the same status as an untrusted chain. The precise reason is seen in
    // the third case, where the application does the checking.
    EXPECT_EQ(wrong.client.failure, static_cast<unsigned>(SEC_E_UNTRUSTED_ROOT));

    // With the application checking, the handshake goes on and the verdict
    // with the platform's text is kept for it.
    ZContextPair trusting = Pair(kTrusting, kChecking, L"wrong.example");
    ASSERT_TRUE(trusting.Handshake());
    ASSERT_TRUE(trusting.client.context->VerifyPeerCertificate(peer.put(), &message, &detail));
    EXPECT_EQ(message, ZUTILS_I_CERTIFICATE_NOT_VERIFIED);
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->GetCode(), ZUTILS_I_CERTIFICATE_VERIFICATION_RESULT);
    ASSERT_EQ(detail->GetInserts()->size(), 2u);
    // The second insert is the platform's status as signed decimal text, hence the cast to int:
    // CERT_E_CN_NO_MATCH is 0x800B010F, which reads as -2146762481. Without the cast the expected
    // text could be the unsigned number or fail to match the sign.
    EXPECT_EQ(std::wstring((*detail->GetInserts())[1]),
              std::to_wstring(static_cast<int>(CERT_E_CN_NO_MATCH)));
    detail->Release();
    ZCertificateInfo info;
    ASSERT_TRUE(peer->GetInfo(info, 0));
    EXPECT_EQ(std::wstring(info.commonName), L"localhost");
}

// Without a target name the chain is checked and no name at all.
TEST_F(OpenSslContext, NoTargetChecksTheChainAlone)
{
    ZRef<ZCertificateContextBase> untrusted = PkiCertificateContext(L"localhost-3des.pfx");
    ZContextPair anyName = Pair(kChecking, kChecking, L"");
    EXPECT_TRUE(anyName.Handshake()) << std::hex << anyName.client.failure;
    // Built by hand so that the server can present the other certificate. The empty target is the
    // same as in the passing case above, so the failure shows that leaving out the name does not
    // switch off the chain check.
    ZContextPair chainStillChecked(NewOpenSslContext(false, kChecking, nullptr, L""),
                                   NewOpenSslContext(true, kChecking, untrusted.get()));
    EXPECT_FALSE(chainStillChecked.Handshake());
    EXPECT_EQ(chainStillChecked.client.failure, static_cast<unsigned>(SEC_E_UNTRUSTED_ROOT));
}

TEST_F(OpenSslContext, UntrustedServerFailsUnlessTheApplicationChecks)
{
    // Both connections below use this certificate and the same server flags. Just the client's
    // policy differs, so it alone decides between refusal and acceptance.
    ZRef<ZCertificateContextBase> other = PkiCertificateContext(L"localhost.pfx");
    ZContextPair strict(NewOpenSslContext(false, kChecking), NewOpenSslContext(true, kChecking, other.get()));
    EXPECT_FALSE(strict.Handshake());
    EXPECT_EQ(strict.client.failure, static_cast<unsigned>(SEC_E_UNTRUSTED_ROOT));
    ZContextPair trusting(NewOpenSslContext(false, kTrusting), NewOpenSslContext(true, kChecking, other.get()));
    EXPECT_TRUE(trusting.Handshake());
}

// The peer's close_notify followed by clear bytes in the same read: state 1,
// and the clear bytes come from the next Decrypt.
TEST_F(OpenSslContext, PeerCloseFollowedByClearBytes)
{
    ZContextPair pair = Pair(kChecking, kChecking);
    ASSERT_TRUE(pair.Handshake());
    ASSERT_TRUE(pair.Exchange(pair.server, "before"));
    ASSERT_TRUE(pair.Shutdown(pair.server));
    // Appended behind the close_notify already waiting there, so that both reach the client as one
    // input. The bytes are not a TLS record and must come out unchanged.
    pair.client.inbound += "clear after the close";
    ASSERT_TRUE(pair.Pump());
    EXPECT_TRUE(pair.client.peerClosed);
    // The received string still holds the text from before the close, so the two parts are
    // expected joined.
    EXPECT_EQ(pair.client.received, "beforeclear after the close");
    // The client's own close_notify was made on the way and waits for its
    // shutdown request.
    ZRef<ZBasicBuffer> token = ZAdoptRef(new ZBasicBuffer(0, false));
    EXPECT_TRUE(pair.client.context->GetShutdownToken(token.get()));
    EXPECT_GT(token->GetDataLength(), 0u);
}

TEST_F(OpenSslContext, DecryptStatesWithoutInput)
{
    ZContextPair pair = Pair(kChecking, kChecking);
    ASSERT_TRUE(pair.Handshake());
    // Takes in whatever follows the handshake, such as the session tickets of TLS 1.3, so that the
    // calls below start with nothing waiting.
    ASSERT_TRUE(pair.Pump());
    ZRef<ZBasicBuffer> out = ZAdoptRef(new ZBasicBuffer(100, false));
    std::uint64_t consumed = 0;
    std::uint32_t state = 0;
    const std::uint8_t none = 0;
    // A null pointer says that there is no input at the moment, and the context asks for more.
    ASSERT_TRUE(pair.client.context->Decrypt(nullptr, 0, out.get(), &consumed, &state));
    EXPECT_EQ(state, ZSslDecryptState::NeedMoreData);
    // A valid pointer with length zero says that the stream has ended. The pointer alone tells the
    // two cases apart, so a caller must not pass null for an end, nor an empty but non-null buffer
    // for a pause.
    ASSERT_TRUE(pair.client.context->Decrypt(&none, 0, out.get(), &consumed, &state));
    EXPECT_EQ(state, ZSslDecryptState::EndOfStream);
}

// The end of the stream inside a record is told apart from a clean end: the
// context still waits for the rest of the record.
TEST_F(OpenSslContext, EndInsideARecordIsNotAClean)
{
    ZContextPair pair = Pair(kChecking, kChecking);
    ASSERT_TRUE(pair.Handshake());
    ASSERT_TRUE(pair.Pump());
    ASSERT_TRUE(pair.Send(pair.server, "a record cut short"));
    // Used for its length: the second cut below is counted from the end of a record that carries
    // this same text.
    const std::string record = pair.client.inbound;
    pair.client.inbound.clear();
    ZRef<ZBasicBuffer> out = ZAdoptRef(new ZBasicBuffer(100, false));
    std::uint64_t consumed = 0;
    std::uint32_t state = 0;
    // A cut after 3 bytes falls inside the 5-byte record header. A cut 3 bytes before the end
    // leaves the header whole but the record incomplete, so it cannot be verified or decrypted.
    for (std::size_t cut : {std::size_t{3}, record.size() - 3}) {
        // Each cut needs its own connection, because bytes once given to a context cannot be taken
        // back.
        ZContextPair fresh = Pair(kChecking, kChecking);
        ASSERT_TRUE(fresh.Handshake());
        ASSERT_TRUE(fresh.Pump());
        ASSERT_TRUE(fresh.Send(fresh.server, "a record cut short"));
        const std::string bytes = fresh.client.inbound;
        ASSERT_TRUE(fresh.client.context->Decrypt(reinterpret_cast<const std::uint8_t*>(bytes.data()), cut, out.get(),
                                                  &consumed, &state));
        EXPECT_EQ(consumed, cut);
        EXPECT_EQ(state, ZSslDecryptState::NeedMoreData);
        const std::uint8_t end = 0;
        // The same end signal gives EndOfStream when no record is open. Here the state must stay
        // NeedMoreData, which is how a caller learns that the stream was cut short.
        ASSERT_TRUE(fresh.client.context->Decrypt(&end, 0, out.get(), &consumed, &state));
        EXPECT_EQ(state, ZSslDecryptState::NeedMoreData) << "cut after " << cut;
    }
}

// A record larger than the reader's room: the rest comes from the next
// Decrypt before new input is taken, and only one input is kept inside.
TEST_F(OpenSslContext, SmallReadsKeepAtMostOneInput)
{
    ZContextPair pair = Pair(kChecking, kChecking);
    ASSERT_TRUE(pair.Handshake());
    ASSERT_TRUE(pair.Pump());
    // 5000 bytes fit into one TLS record but are five times the room of the reader's buffer.
    const std::string first = ZTlsTestPattern(5000);
    const std::string second = "second";
    ASSERT_TRUE(pair.Send(pair.server, first));
    const std::string one = pair.client.inbound;
    pair.client.inbound.clear();
    ASSERT_TRUE(pair.Send(pair.server, second));
    const std::string two = pair.client.inbound;
    pair.client.inbound.clear();

    OpenSSL::ZSslUserContext* client = OpenSslOf(pair.client);
    ZRef<ZBasicBuffer> out = ZAdoptRef(new ZBasicBuffer(1000, true));
    std::uint64_t consumed = 0;
    std::uint32_t state = 0;
    std::string received;
    ASSERT_TRUE(client->Decrypt(reinterpret_cast<const std::uint8_t*>(one.data()), one.size(), out.get(), &consumed,
                                &state));
    // The whole input is taken although at most 1000 bytes of plaintext can be handed out. The
    // rest is now kept in the context, and the caller must not offer this input again.
    EXPECT_EQ(consumed, one.size());
    received.append(reinterpret_cast<const char*>(out->GetData()), out->GetDataLength());
    // The second record is offered in each round and must be refused until the kept bytes are
    // gone. With 1000 bytes a call, the first call and four rounds deliver all 5000.
    while (received.size() < first.size()) {
        // Emptied first, so that what is added to the received text is the output of this call
        // alone.
        out->SetDataLength(0);
        ASSERT_TRUE(client->Decrypt(reinterpret_cast<const std::uint8_t*>(two.data()), two.size(), out.get(),
                                    &consumed, &state));
        EXPECT_EQ(consumed, 0u) << "taken while " << first.size() - received.size() << " bytes are kept";
        received.append(reinterpret_cast<const char*>(out->GetData()), out->GetDataLength());
    }
    EXPECT_EQ(received, first);
    out->SetDataLength(0);
    // Nothing is kept any more, so the very input that was refused before is now taken whole.
    ASSERT_TRUE(client->Decrypt(reinterpret_cast<const std::uint8_t*>(two.data()), two.size(), out.get(), &consumed,
                                &state));
    EXPECT_EQ(consumed, two.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out->GetData()), out->GetDataLength()), second);
}

// Renegotiations one after the other from each end, also where the server
// asks for a client certificate (the session then being one the server
// resumes under the same policy).
// Decrypted bytes kept for the next Decrypt live in memory that is wiped
// before it is freed.
TEST_F(OpenSslContext, KeptPlaintextIsWipedWhenFreed)
{
    ZContextPair pair = Pair(kChecking, kChecking);
    ASSERT_TRUE(pair.Handshake());
    ASSERT_TRUE(pair.Pump());
    ASSERT_TRUE(pair.Send(pair.server, ZTlsTestPattern(12000)));
    // Created after the send, so that buffers freed while the data was being made are not
    // recorded.
    ZFreeRecorder recorder;
    {
        ZRef<ZBasicBuffer> out = ZAdoptRef(new ZBasicBuffer(100, false));
        std::uint64_t consumed = 0;
        std::uint32_t state = 0;
        // A reference, not a copy: a copied string would be freed at the end of this block while
        // the recorder runs, and its more than 11900 bytes of ciphertext would fail the check for
        // zeros.
        const std::string& wire = pair.client.inbound;
        ASSERT_TRUE(pair.client.context->Decrypt(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size(),
                                                 out.get(), &consumed, &state));
        ASSERT_EQ(out->GetDataLength(), 100u);
        // Frees the context, and with it the kept plaintext, while the recorder is still watching.
        pair.client.context.reset();
    }
    std::size_t kept = 0;
    for (const ZFreeRecorder::Freed& block : recorder.Blocks()) {
        // Of the 12000 bytes sent, 100 were handed out and 11900 had to be kept, so the block that
        // held them is at least this large.
        if (block.bytes >= 11900) {
            ++kept;
            EXPECT_TRUE(block.allZero);
        }
    }
    // Without this the test would also pass if no such block had been seen at all.
    EXPECT_GE(kept, 1u);
}

TEST_F(OpenSslContext, RenegotiationStartedByEitherEnd)
{
    ZRef<ZCertificateContextBase> clientCertificate = PkiCertificateContext(L"client.pfx");
    for (bool withCertificates : {false, true}) {
        ZContextPair pair(
            NewOpenSslContext(false, ZSslPolicy::Tls12, withCertificates ? clientCertificate.get() : nullptr),
            NewOpenSslContext(true, ZSslPolicy::Tls12 | (withCertificates ? ZSslPolicy::RequestClientCertificate : 0),
                              certificate.get()));
        ASSERT_TRUE(pair.Handshake());
        ASSERT_TRUE(pair.Exchange(pair.client, "before"));
        // The order covers a change of the starting end as well as the same end starting twice in
        // a row.
        for (ZContextEnd* end : {&pair.client, &pair.server, &pair.server, &pair.client}) {
            ASSERT_TRUE(pair.Renegotiate(*end)) << std::hex << pair.client.failure << " " << pair.server.failure;
            // The end that did not start speaks first, and the next round then begins from a
            // connection that has carried data under the new keys.
            EXPECT_TRUE(pair.Exchange(pair.PeerOf(*end), "after a renegotiation"));
        }
        EXPECT_TRUE(pair.Exchange(pair.server, ZTlsTestPattern(50000)));
    }
}

// Data the peer sent before it saw the new handshake arrives in the middle
// of it: it is kept and comes out of the next Decrypt.
TEST_F(OpenSslContext, DataInFlightDuringARenegotiation)
{
    for (bool serverStarts : {true, false}) {
        ZContextPair pair = Pair(ZSslPolicy::Tls12, ZSslPolicy::Tls12);
        ASSERT_TRUE(pair.Handshake());
        ZContextEnd& starter = serverStarts ? pair.server : pair.client;
        ZContextEnd& other = pair.PeerOf(starter);
        // The test takes the opening step itself instead of calling Renegotiate, so it also has to
        // keep this end's handshake marks by hand.
        starter.handshaking = true;
        starter.started = true;
        std::uint8_t* token = nullptr;
        std::uint64_t tokenLength = 0;
        std::uint64_t consumed = 0;
        // On a finished TLS 1.2 connection, a step without input begins a new handshake. The
        // server's opening asks the client to start, while the client's is a hello.
        const bool started = starter.server
            ? starter.context->ServerStep(nullptr, 0, &token, &tokenLength, &consumed)
            : starter.context->ClientStep(nullptr, 0, &token, &tokenLength, &consumed);
        ASSERT_TRUE(started);
        const std::string hello(reinterpret_cast<const char*>(token), static_cast<std::size_t>(tokenLength));
        // The token goes back to the context that made it, together with its length, once the
        // bytes have been copied.
        starter.context->FreeToken(token, tokenLength);
        // Asked of the context rather than assumed, since the starter is a server in one round and
        // a client in the other.
        starter.handshaking = !starter.context->IsHandshakeDone();
        // The other end writes before it reads the new handshake.
        ASSERT_TRUE(pair.Send(other, "sent before the other end noticed"));
        // Delivered after the Send, so the other end's data was encrypted under the old keys and
        // reaches a starter that has already begun the new handshake.
        other.inbound += hello;
        ASSERT_TRUE(pair.Pump()) << std::hex << pair.client.failure << " " << pair.server.failure;
        EXPECT_FALSE(pair.client.handshaking || pair.server.handshaking);
        EXPECT_EQ(starter.received, "sent before the other end noticed") << serverStarts;
        EXPECT_TRUE(pair.Exchange(starter, "and after"));
    }
}

// TLS 1.3 has no renegotiation: asking for one is refused and changes
// nothing, the connection goes on.
TEST_F(OpenSslContext, RenegotiationRefusedOnTls13LeavesTheConnection)
{
    ZContextPair pair = Pair(ZSslPolicy::Tls13, ZSslPolicy::Tls13);
    ASSERT_TRUE(pair.Handshake());
    ASSERT_TRUE(pair.Exchange(pair.client, "before"));
    std::uint8_t* token = nullptr;
    std::uint64_t tokenLength = 0;
    std::uint64_t consumed = 0;
    const std::string pending = "application data waiting";
    // Application data is passed along with the request. Consumed must stay 0, so the bytes still
    // belong to the caller, who can give them to Decrypt.
    EXPECT_FALSE(pair.client.context->ClientStep(reinterpret_cast<const std::uint8_t*>(pending.data()),
                                                 pending.size(), &token, &tokenLength, &consumed));
    EXPECT_EQ(pair.client.context->GetLastError()->GetCode(), ZUTILS_E_RENEGOTIATION_FAILED);
    EXPECT_EQ(consumed, 0u);
    EXPECT_EQ(tokenLength, 0u);
    EXPECT_TRUE(pair.client.context->IsHandshakeDone());
    EXPECT_TRUE(pair.Exchange(pair.server, "after"));
    EXPECT_TRUE(pair.Exchange(pair.client, "after"));
}

// A TLS 1.3 key update from either end, asked to be answered, passes
// unnoticed by the data.
TEST_F(OpenSslContext, KeyUpdateBothWays)
{
    using KeyUpdate = int (*)(SSL*, int);
    constexpr int kUpdateRequested = 1;
    ZContextPair pair = Pair(ZSslPolicy::Tls13, ZSslPolicy::Tls13);
    ASSERT_TRUE(pair.Handshake());
    ASSERT_TRUE(pair.Exchange(pair.client, "before"));
    for (ZContextEnd* end : {&pair.server, &pair.client}) {
        // SSL_key_update just schedules the message, which leaves with this end's next write. The
        // first Exchange therefore carries the update, and the second lets the peer write, and so
        // answer with an update of its own keys.
        ASSERT_EQ(OpenSslFunction<KeyUpdate>("SSL_key_update")(OpenSslOf(*end)->GetSsl(), kUpdateRequested), 1);
        EXPECT_TRUE(pair.Exchange(*end, "after the update"));
        EXPECT_TRUE(pair.Exchange(pair.PeerOf(*end), "the answer"));
        // 40000 bytes need at least three records, so the new keys are used for more than one.
        EXPECT_TRUE(pair.Exchange(*end, ZTlsTestPattern(40000)));
    }
}

TEST_F(OpenSslContext, ClientCertificateJudgedByOpenSslsOwnStore)
{
    ZRef<ZCertificateContextBase> clientCertificate = PkiCertificateContext(L"client.pfx");
    ZContextPair pair(NewOpenSslContext(false, kChecking, clientCertificate.get()),
                      NewOpenSslContext(true, kChecking | ZSslPolicy::RequestClientCertificate, certificate.get()));
    ASSERT_TRUE(pair.Handshake()) << std::hex << pair.client.failure << " " << pair.server.failure;
    ZRef<ZCertificateBase> peer;
    ZReportMessageParams error;
    ASSERT_TRUE(pair.server.context->GetPeerCertificate(peer.put(), &error));
    ZCertificateInfo info;
    ASSERT_TRUE(peer->GetInfo(info, 0));
    EXPECT_EQ(std::wstring(info.commonName), L"ZUtils Test Client");
    // OpenSSL's store does not hold the test CA: the server takes the
    // certificate and reports it not verified.
    std::uint32_t message = 0;
    IReportMessageParams* detail = nullptr;
    // Null for the certificate: just the verdict and its detail are wanted here.
    ASSERT_TRUE(pair.server.context->VerifyPeerCertificate(nullptr, &message, &detail));
    EXPECT_EQ(message, ZUTILS_I_CERTIFICATE_NOT_VERIFIED);
    detail->Release();
    ZRef<ZCertificateBase> local;
    ASSERT_TRUE(pair.client.context->GetLocalCertificate(local.put(), &error));
    ASSERT_TRUE(local->GetInfo(info, 0));
    EXPECT_EQ(std::wstring(info.commonName), L"ZUtils Test Client");

    // A client without a certificate is let in without one.
    ZContextPair anonymous(NewOpenSslContext(false, kChecking),
                           NewOpenSslContext(true, kChecking | ZSslPolicy::RequestClientCertificate,
                                             certificate.get()));
    ASSERT_TRUE(anonymous.Handshake());
    EXPECT_FALSE(anonymous.server.context->GetPeerCertificate(peer.put(), &error));
    EXPECT_EQ(error.GetCode(), static_cast<unsigned>(SEC_E_NO_CREDENTIALS));
}

TEST_F(OpenSslContext, ConnectionQueries)
{
    ZContextPair pair = Pair(ZSslPolicy::Tls12, ZSslPolicy::Tls12);
    ASSERT_TRUE(pair.Handshake());
    std::uint32_t valid = 0;
    ZUnicodeString protocol, cipher, hash, exchange;
    std::uint32_t cipherBits = 0, hashBits = 0, exchangeBits = 0;
    ASSERT_TRUE(pair.server.context->GetConnectionInfo(&valid, &protocol, &cipher, &cipherBits, &hash, &hashBits,
                                                       &exchange, &exchangeBits));
    EXPECT_EQ(valid, 5u);
    EXPECT_EQ(std::wstring(protocol), L"TLSv1.2");
    EXPECT_EQ(std::wstring(cipher), L"AESGCM");
    EXPECT_EQ(cipherBits, 256u);
    EXPECT_EQ(std::wstring(hash), L"AEAD");
    EXPECT_EQ(std::wstring(exchange), L"ECDH");
    EXPECT_EQ(exchangeBits, 2048u);

    ZContextPair old = Pair(ZSslPolicy::Tls10, ZSslPolicy::Tls10);
    ASSERT_TRUE(old.Handshake());
    ASSERT_TRUE(old.client.context->GetConnectionInfo(&valid, &protocol, &cipher, &cipherBits, &hash, &hashBits,
                                                      &exchange, &exchangeBits));
    // The word is 5 for the AEAD connection above and 7 here, where the hash is SHA1 with its 160
    // bits. Code that reads these values has to expect it to vary with the suite.
    EXPECT_EQ(valid, 7u);
    EXPECT_EQ(std::wstring(hash), L"SHA1");
    EXPECT_EQ(hashBits, 160u);

    // A caller asking for one part passes null for the others.
    ZUnicodeString onlyProtocol;
    ASSERT_TRUE(old.client.context->GetConnectionInfo(nullptr, &onlyProtocol, nullptr, nullptr, nullptr, nullptr,
                                                      nullptr, nullptr));
    EXPECT_EQ(std::wstring(onlyProtocol), L"TLSv1.0");

    std::uint32_t protocols = 0, minimum = 0, maximum = 0;
    ZUnicodeString names, algorithms;
    ASSERT_TRUE(pair.client.context->GetSupportedParameters(&protocols, &names, &algorithms, &minimum, &maximum));
    // What is supported depends on the OpenSSL library in use, so the test looks for one protocol
    // bit and one algorithm name instead of comparing the whole lists.
    EXPECT_NE(protocols & ZSslPolicy::Tls12, 0u);
    EXPECT_NE(std::wstring(algorithms).find(L"AESGCM"), std::wstring::npos);
    EXPECT_LE(minimum, maximum);
    EXPECT_EQ(maximum, 256u);
    // The names are joined by commas without spaces, oldest protocol first.
    EXPECT_EQ(std::wstring(pair.client.context->GetProtocolNames(ZSslPolicy::AllProtocols)),
              L"SSLv3,TLSv1.0,TLSv1.1,TLSv1.2,TLSv1.3");
    EXPECT_EQ(std::wstring(pair.client.context->GetProtocolNames(ZSslPolicy::Tls12 | ZSslPolicy::Tls10)),
              L"TLSv1.0,TLSv1.2");
    // Starts as false, so the true expected below proves that the call writes it even when the
    // session was not resumed.
    bool beforeTls13 = false;
    EXPECT_EQ(pair.client.context->WasSessionResumed(&beforeTls13), 0u);
    EXPECT_TRUE(beforeTls13);
}

TEST_F(OpenSslContext, WhatOpenSslDoesNotOffer)
{
    // This context never takes a step, so the calls below also show what is answered without a
    // connection.
    ZRef<ZSslUserContextBase> context = NewOpenSslContext(false, kChecking);
    ZArray<ZString> names;
    EXPECT_FALSE(context->QueryPackageNames(&names));
    EXPECT_EQ(context->GetLastError()->GetCode(), static_cast<unsigned>(ERROR_NOT_SUPPORTED));
    std::uint8_t* signature = nullptr;
    std::uint64_t length = 0;
    EXPECT_FALSE(context->MakeSignature(nullptr, 0, &signature, &length));
    EXPECT_EQ(context->GetLastError()->GetCode(), static_cast<unsigned>(SEC_E_INVALID_HANDLE));
    EXPECT_FALSE(context->HasIntegrity());
    EXPECT_FALSE(context->IsMutuallyAuthenticated());
    EXPECT_FALSE(context->CanDelegate());
    EXPECT_FALSE(context->ReservedQuery());
    EXPECT_EQ(context->EnableRequestFlags(0x3F), 0u);
    ZString tag;
    // The tag is accepted without an error but not kept, so reading it back gives an empty string.
    context->SetNameTag("tag");
    context->GetNameTag(&tag);
    EXPECT_TRUE(tag.IsEmpty());
    ZRef<ZBasicBuffer> out = ZAdoptRef(new ZBasicBuffer(0, false));
    // There is no connection to close yet, so no shutdown token can be made.
    EXPECT_FALSE(context->GetShutdownToken(out.get()));
}
