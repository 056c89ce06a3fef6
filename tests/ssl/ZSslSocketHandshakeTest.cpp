/*
 * Drives the TLS socket through its handshakes, first ones and renegotiations, against a scripted
 * context and a scripted peer. Each test announces the next context step, lets the peer deliver
 * bytes or fail, and calls Settle to run the dispatcher. It then compares the tokens written below
 * with the Connect events seen above. An expectation has to be in place before the Settle that
 * triggers its step. The tests also cover data operations made while no session is established,
 * bytes that arrive together with the last handshake message, and the order in which reads are
 * issued from two threads.
 */
#include <thread>

#include "SslSocketFixture.h"

using SslSocketHandshake = SslSocketTest;

// Five reads are issued at the start and a sixth when the buffer that carried the server's answer
// is free again. That is why six calls are counted while five are still pending.
TEST_F(SslSocketHandshake, AClientHandshakeEndsInOneConnect)
{
    Build();
    Establish();
    EXPECT_EQ(peer->Writes(), std::vector<std::string>{"HELLO"});
    EXPECT_STREQ(static_cast<const wchar_t*>(context->TargetName()), L"server.test");
    const std::vector<ZSinkEvent> connects = EventsOf(ZSinkEvent::Connect);
    EXPECT_EQ(connects[0].cookie, connectCookie);
    EXPECT_EQ(peer->PendingReads(), 5u) << "five reads stay outstanding below";
    EXPECT_EQ(CallsOf("Read"), 6u) << "the consumed buffer went below again";
}

// The connect below succeeds with 0, and this alone triggers the first client step, without a call
// to Negotiate. The caller's cookie is held back until a step reports done, and then comes up in a
// single Connect.
TEST_F(SslSocketHandshake, TheConnectBelowStartsTheHandshakeAndOnlyTheEndIsReported)
{
    Build();
    peer->ScriptConnect(0);
    context->Expect({.call = Call::ClientStep, .nullInput = true, .output = "HELLO"});
    socket->ConnectByName(connectCookie, "server.test", 443, 0);
    Settle();
    EXPECT_EQ(peer->Writes(), std::vector<std::string>{"HELLO"});
    EXPECT_TRUE(EventsOf(ZSinkEvent::Connect).empty()) << "the connection alone is not reported";
    context->Expect({.call = Call::ClientStep, .input = "WELCOME", .done = true});
    peer->ScriptRead("WELCOME");
    Settle();
    const std::vector<ZSinkEvent> connects = EventsOf(ZSinkEvent::Connect);
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].cookie, connectCookie);
    EXPECT_EQ(connects[0].error, 0u);
}

// The error of the connect below becomes the error of the Connect above, unchanged. The empty
// context log shows that no token was produced for a connection that does not exist.
TEST_F(SslSocketHandshake, AFailedConnectBelowIsPassedUp)
{
    Build();
    peer->ScriptConnect(10061);
    socket->ConnectByName(connectCookie, "server.test", 443, 0);
    Settle();
    const std::vector<ZSinkEvent> connects = EventsOf(ZSinkEvent::Connect);
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].error, 10061u);
    EXPECT_TRUE(context->Log().empty()) << "no handshake step";
}

// A client begins with a step that has no input, but a server has nothing to say until the first
// bytes arrive. The last step both produces a token and reports done, and that token still has to
// go out, or the client could not finish its side.
TEST_F(SslSocketHandshake, AServerAnswersTheClientsMessages)
{
    Build(true);
    socket->Negotiate(connectCookie);
    Settle();
    EXPECT_TRUE(context->Log().empty()) << "a server waits for the client";
    context->Expect({.call = Call::ServerStep, .input = "CLIENTHELLO", .output = "SERVERHELLO"});
    peer->ScriptRead("CLIENTHELLO");
    Settle();
    EXPECT_EQ(peer->Writes(), std::vector<std::string>{"SERVERHELLO"});
    EXPECT_TRUE(EventsOf(ZSinkEvent::Connect).empty());
    context->Expect({.call = Call::ServerStep, .input = "FINISHED", .output = "FINISHED", .done = true});
    peer->ScriptRead("FINISHED");
    Settle();
    ASSERT_EQ(EventsOf(ZSinkEvent::Connect).size(), 1u);
    EXPECT_EQ(EventsOf(ZSinkEvent::Connect)[0].error, 0u);
    EXPECT_EQ(peer->Writes().back(), "FINISHED");
}

// WEL is consumed by a step that neither answers nor finishes, so the handshake simply waits for
// more. Of the 7 bytes COMErec the final step takes 4, and the remaining rec must be kept as the
// first input for decryption. The read at the end gets its data without anything more arriving
// from the peer.
TEST_F(SslSocketHandshake, MessagesSplitOverReadsAndBytesLeftAfterTheHandshake)
{
    Build();
    context->Expect({.call = Call::ClientStep, .nullInput = true, .output = "HELLO"});
    socket->Negotiate(connectCookie);
    Settle();
    context->Expect({.call = Call::ClientStep, .input = "WEL"});
    peer->ScriptRead("WEL");
    Settle();
    // The rest of the message and the first application record together.
    context->Expect({.call = Call::ClientStep, .input = "COMErec", .consumed = 4, .done = true});
    peer->ScriptRead("COMErec");
    Settle();
    ASSERT_EQ(EventsOf(ZSinkEvent::Connect).size(), 1u);
    context->Expect({.call = Call::Decrypt, .input = "rec", .output = "data"});
    const ZSinkEvent read = ReadOnce();
    EXPECT_EQ(read.error, 0u);
    EXPECT_EQ(read.data, "data");
}

// The step fails and reports done at the same time, and the failure has to win: one Connect with
// the context's status. Without a TLS sink the layer closes the socket below; with one it leaves
// it open, so the test closes the socket itself in both rounds.
TEST_F(SslSocketHandshake, AFailedStepEndsTheNegotiation)
{
    for (bool withSslSink : {false, true}) {
        SCOPED_TRACE(withSslSink ? "with a TLS sink" : "without a TLS sink");
        Fresh();
        Build();
        if (withSslSink)
            UseSslSink();
        context->Expect({.call = Call::ClientStep, .nullInput = true, .output = "HELLO"});
        socket->Negotiate(connectCookie);
        Settle();
        context->Expect({.call = Call::ClientStep, .ok = false, .status = 0x80090308, .done = true});
        peer->ScriptRead("GARBAGE");
        Settle();
        const std::vector<ZSinkEvent> connects = EventsOf(ZSinkEvent::Connect);
        ASSERT_EQ(connects.size(), 1u);
        EXPECT_EQ(connects[0].error, 0x80090308u) << "the context's own status";
        EXPECT_EQ(peer->IsClosed(), !withSslSink) << "the owner of a TLS sink decides itself";
        context->Finish();
        socket->Close();
        Settle();
    }
}

// An orderly close carries no error of its own, so it is turned into
// ZUTILS_E_CLOSED_DURING_HANDSHAKE; otherwise the caller could take it for success. A failed read
// already has an error, and that one is passed on as it is.
TEST_F(SslSocketHandshake, TheStreamEndingDuringTheHandshakeFailsIt)
{
    struct Case {
        const char* name;
        bool peerCloses;
        // The error given to the scripted read. It is not used when the peer closes.
        std::uint32_t error;
        std::uint32_t reported;
    };
    const Case cases[] = {
        {"the peer closes", true, 0, ZUTILS_E_CLOSED_DURING_HANDSHAKE},
        {"the read fails", false, 10054, 10054},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Build();
        context->Expect({.call = Call::ClientStep, .nullInput = true, .output = "HELLO"});
        socket->Negotiate(connectCookie);
        Settle();
        if (c.peerCloses)
            peer->ScriptPeerClose();
        else
            peer->ScriptReadError(c.error);
        Settle();
        const std::vector<ZSinkEvent> connects = EventsOf(ZSinkEvent::Connect);
        ASSERT_EQ(connects.size(), 1u);
        EXPECT_EQ(connects[0].error, c.reported);
        EXPECT_TRUE(peer->IsClosed());
    }
}

TEST_F(SslSocketHandshake, AFailedTokenWriteFailsTheNegotiation)
{
    Build();
    // Scripted before Negotiate, because the very first token is the write that has to fail. The
    // client then cannot get an answer, so the write's error ends the negotiation.
    peer->ScriptWrite(10054);
    context->Expect({.call = Call::ClientStep, .nullInput = true, .output = "HELLO"});
    socket->Negotiate(connectCookie);
    Settle();
    const std::vector<ZSinkEvent> connects = EventsOf(ZSinkEvent::Connect);
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].error, 10054u);
    EXPECT_TRUE(peer->IsClosed());
}

// During the first handshake both operations are refused, unlike during a renegotiation, where
// reads are queued. The early plaintext must not reach the peer, so its writes still hold nothing
// but HELLO.
TEST_F(SslSocketHandshake, DataOperationsBeforeTheHandshakeFailThroughTheDispatcher)
{
    Build();
    context->Expect({.call = Call::ClientStep, .nullInput = true, .output = "HELLO"});
    socket->Negotiate(connectCookie);
    Settle();
    // Filled beforehand, so that the check for an empty buffer can tell a cleared one from one
    // that was left alone.
    ZRef<IBuffer> readBuffer = Buffer("stale");
    socket->Read(readCookie, readBuffer.get());
    socket->Write(writeCookie, Buffer("early").get());
    EXPECT_EQ(above->Count(), 0u) << "nothing completes inside the starting call";
    Settle();
    const std::vector<ZSinkEvent> reads = EventsOf(ZSinkEvent::Read);
    const std::vector<ZSinkEvent> writes = EventsOf(ZSinkEvent::Write);
    ASSERT_EQ(reads.size(), 1u);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(reads[0].error, ZUTILS_E_TLS_NOT_ESTABLISHED);
    EXPECT_EQ(reads[0].buffer, readBuffer.get());
    EXPECT_EQ(reads[0].data, "") << "the buffer is emptied";
    EXPECT_EQ(writes[0].error, ZUTILS_E_TLS_NOT_ESTABLISHED);
    EXPECT_EQ(writes[0].bytes, 0u);
    EXPECT_EQ(peer->Writes(), std::vector<std::string>{"HELLO"});
}

// Open returns the creation status at once, while Negotiate has no result and reports the same
// status through a Connect event.
TEST_F(SslSocketHandshake, WithoutAContextOpenAndNegotiateReportTheCreationStatus)
{
    // No OpenSSL entry points are available in the test program.
    socket = ZAdoptRef(new ZSslSocket(gate.get(), ZSslProviderOpenSsl, false, L"server.test", nullptr,
                                      ZSslPolicy::Tls12, dispatcher.get()));
    socket->SetSink(above.get());
    EXPECT_EQ(socket->Open(nullptr), ZUTILS_E_OPENSSL_NOT_AVAILABLE);
    // This has to be checked before Negotiate, which closes the socket below.
    EXPECT_EQ(peer->Calls(), std::vector<std::string>{"SetSink"}) << "the socket below is untouched";
    socket->Negotiate(connectCookie);
    Settle();
    const std::vector<ZSinkEvent> connects = EventsOf(ZSinkEvent::Connect);
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].error, ZUTILS_E_OPENSSL_NOT_AVAILABLE);
    EXPECT_TRUE(peer->IsClosed());
    EXPECT_FALSE(socket->IsSecure());
}

// WELCOME has 7 bytes and the step claims 100. No leftover can be computed from such a count, so
// the handshake fails, and unlike an ordinary failed step it closes the socket below even when a
// TLS sink is set.
TEST_F(SslSocketHandshake, AStepClaimingMoreThanItWasGivenEndsTheConnection)
{
    Build();
    UseSslSink();
    context->Expect({.call = Call::ClientStep, .nullInput = true, .output = "HELLO"});
    socket->Negotiate(connectCookie);
    Settle();
    context->Expect({.call = Call::ClientStep, .input = "WELCOME", .consumed = 100});
    peer->ScriptRead("WELCOME");
    Settle();
    const std::vector<ZSinkEvent> connects = EventsOf(ZSinkEvent::Connect);
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].error, ZUTILS_E_TLS_CONTEXT_OVERRUN);
    EXPECT_TRUE(peer->IsClosed()) << "closed even though a TLS sink is set";
}

// Reads are numbered when they are issued; a second issuer racing the first
// would reach the socket below in another order than its number, and the
// sequencer would then put the stream together wrongly.
TEST_F(SslSocketHandshake, ReadsReachTheSocketBelowInTheirNumberingOrder)
{
    Build();
    context->Expect({.call = Call::ClientStep, .nullInput = true, .output = "HELLO"});
    socket->Negotiate(connectCookie);
    const char* const messages[] = {"H0", "H1", "H2", "H3", "H4", "H5"};
    for (const char* message : messages) {
        peer->ScriptRead(message, ZScriptedSocket::Timing::Held);
        // Only H5 finishes the handshake, so all six messages have to be consumed as handshake
        // input.
        context->Expect({.call = Call::ClientStep, .input = message, .done = message[1] == '5'});
    }
    // The second of the first five reads waits in the gate while the first
    // completes on this thread and its buffer goes below again.
    gate->Hold(ZGateSocket::Kind::Read, 1);
    std::thread issuer([&] { dispatcher->RunAll(); });
    ASSERT_TRUE(gate->WaitHeld());
    // Just the first read has got through to the peer; the issuing thread is stuck in the gate
    // with the second. Completing the first now frees a buffer on this thread, and issuing it
    // directly would let it overtake reads 2 to 5.
    ASSERT_EQ(peer->HeldCount(), 1u);
    ASSERT_TRUE(peer->CompleteHeld(0));
    gate->LetGo();
    issuer.join();
    // The issuing thread has ended, so the rest can be completed one at a time from the front.
    // Settle after each lets the buffer be issued again, which brings in the read for H5.
    while (peer->HeldCount() > 0) {
        peer->CompleteHeld(0);
        Settle();
    }
    std::vector<std::string> steps;
    for (const std::string& line : context->Log()) {
        // Keeps the steps that were fed one of the six messages and leaves out the opening step,
        // which had no input.
        if (line.rfind("ClientStep(H", 0) == 0)
            steps.push_back(line);
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"ClientStep(H0)", "ClientStep(H1)", "ClientStep(H2)",
                                               "ClientStep(H3)", "ClientStep(H4)", "ClientStep(H5)"}));
    ASSERT_EQ(EventsOf(ZSinkEvent::Connect).size(), 1u);
    EXPECT_EQ(EventsOf(ZSinkEvent::Connect)[0].error, 0u);
}

// A renegotiation treats the two directions differently: reads stay queued and are served in order
// afterwards, but a write is failed with ZUTILS_E_TLS_NOT_ESTABLISHED and has to be repeated by
// the caller. The write at the end shows that sending works again once the handshake is done.
TEST_F(SslSocketHandshake, ReadsQueueWhileThePeerRenegotiatesAndWritesWait)
{
    Build();
    Establish();
    // The peer asks for a new handshake; the answer goes out at once.
    context->Expect({.call = Call::Decrypt, .input = "HELLOREQ", .consumed = 0,
                     .state = ZSslDecryptState::Renegotiate});
    // The decryption consumed 0 bytes, so the whole of HELLOREQ is still unread and becomes the
    // input of the handshake step.
    context->Expect({.call = Call::ClientStep, .input = "HELLOREQ", .output = "HELLO2"});
    peer->ScriptRead("HELLOREQ");
    socket->Read(readCookie, Buffer(64).get());
    Settle();
    EXPECT_EQ(peer->Writes().back(), "HELLO2");
    socket->Read(readCookie + 1, Buffer(64).get());
    socket->Write(writeCookie, Buffer("during").get());
    Settle();
    EXPECT_TRUE(EventsOf(ZSinkEvent::Read).empty()) << "reads wait for the handshake to end";
    ASSERT_EQ(EventsOf(ZSinkEvent::Write).size(), 1u);
    EXPECT_EQ(EventsOf(ZSinkEvent::Write)[0].error, ZUTILS_E_TLS_NOT_ESTABLISHED);

    // Whatever the context kept through the handshake is asked for first.
    context->Expect({.call = Call::ClientStep, .input = "WELCOME2", .done = true});
    context->Expect({.call = Call::Decrypt, .nullInput = true, .state = ZSslDecryptState::NeedMoreData});
    peer->ScriptRead("WELCOME2");
    Settle();
    // Each record goes to the oldest waiting read. Five bytes do not fill a 64-byte read, but it
    // completes anyway because nothing more is at hand, and so the second read is left for R2.
    context->Expect({.call = Call::Decrypt, .input = "R1", .output = "first"});
    peer->ScriptRead("R1");
    Settle();
    context->Expect({.call = Call::Decrypt, .input = "R2", .output = "second"});
    peer->ScriptRead("R2");
    Settle();
    const std::vector<ZSinkEvent> reads = EventsOf(ZSinkEvent::Read);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].cookie, readCookie);
    EXPECT_EQ(reads[0].data, "first");
    EXPECT_EQ(reads[1].cookie, readCookie + 1);
    EXPECT_EQ(reads[1].data, "second");
    EXPECT_EQ(EventsOf(ZSinkEvent::Connect).size(), 1u) << "a renegotiation is not reported";

    context->Expect({.call = Call::Encrypt, .input = "after", .output = "E(after)"});
    socket->Write(writeCookie, Buffer("after").get());
    Settle();
    EXPECT_EQ(peer->Writes().back(), "E(after)");
}

// Data already received is application data: a renegotiation this end
// starts takes none of it, and a refusal leaves the session as it was.
TEST_F(SslSocketHandshake, RenegotiateTakesNoInputAndARefusalChangesNothing)
{
    Build();
    Establish();
    // One read's worth arrives as two records; the small reader takes the
    // first, the second stays unread below the context.
    context->Expect({.call = Call::Decrypt, .input = "REC1REC2", .consumed = 4, .output = "abcd"});
    peer->ScriptRead("REC1REC2");
    EXPECT_EQ(ReadOnce(4).data, "abcd");

    context->Expect({.call = Call::ClientStep, .ok = false, .status = ZUTILS_E_RENEGOTIATION_FAILED,
                     .nullInput = true, .done = true});
    // The refusal is told by the return value alone. The single Connect is the one from the first
    // handshake, and the socket below stays open.
    EXPECT_FALSE(socket->Renegotiate());
    EXPECT_TRUE(EventsOf(ZSinkEvent::Connect).size() == 1 && !peer->IsClosed());

    // The unread record is still there, and the session still ends with a
    // close_notify.
    context->Expect({.call = Call::Decrypt, .nullInput = true, .state = ZSslDecryptState::NeedMoreData});
    context->Expect({.call = Call::Decrypt, .input = "REC2", .output = "efgh"});
    EXPECT_EQ(ReadOnce(4).data, "efgh");
    context->Expect({.call = Call::GetShutdownToken, .output = "CLOSE"});
    // Shutdown returns 997 at once, and its outcome follows as a Shutdown event with error 0 after
    // the close token has been written below.
    EXPECT_EQ(socket->Shutdown(1), 997u);
    Settle();
    EXPECT_EQ(peer->Writes().back(), "CLOSE");
    ASSERT_EQ(EventsOf(ZSinkEvent::Shutdown).size(), 1u);
    EXPECT_EQ(EventsOf(ZSinkEvent::Shutdown)[0].error, 0u);
}

// The accepted counterpart of the test above: again REC2 is waiting, and again the step takes no
// input. A true result means that the renegotiation has begun, not that it has finished; the token
// is looked for below after Settle.
TEST_F(SslSocketHandshake, ARenegotiationThisEndStartsSendsItsFirstMessage)
{
    Build();
    Establish();
    context->Expect({.call = Call::Decrypt, .input = "REC1REC2", .consumed = 4, .output = "abcd"});
    peer->ScriptRead("REC1REC2");
    EXPECT_EQ(ReadOnce(4).data, "abcd");
    context->Expect({.call = Call::ClientStep, .nullInput = true, .output = "RENEG"});
    EXPECT_TRUE(socket->Renegotiate());
    Settle();
    EXPECT_EQ(peer->Writes().back(), "RENEG");
}
