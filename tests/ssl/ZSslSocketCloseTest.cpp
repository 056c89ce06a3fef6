/*
 * Tests how a TLS session ends at the socket, through Close, Shutdown, SslShutdown or the peer's
 * close_notify, judged by what reaches the scripted socket below and which events reach the sinks
 * above. Some tests script each context call with Expect just before the step that causes it;
 * others use the pass-through context, which carries real frames. Many reports arrive through a
 * dispatcher, so Settle has to run before events are read. Holding a write below opens the gap
 * between a close_notify being issued and being written.
 */
#include <thread>

#include "SslSocketFixture.h"

namespace {

// A sink that cannot hear a finished socket Shutdown.
class PlainSink : public ZUnknown<ISocketSink> {
public:
    void OnRead(std::uint64_t, std::uint32_t, IBuffer*) override {}
    void OnWrite(std::uint64_t, std::uint32_t, IBuffer*, std::uint64_t) override {}
    void OnReadOob(std::uint64_t, std::uint32_t, IBuffer*) override {}
    void OnWriteOob(std::uint64_t, std::uint32_t, IBuffer*, std::uint64_t) override {}
    void OnConnect(std::uint64_t, std::uint32_t) override {}
};

// Searches inside each write, so text wrapped in a frame is found too, but not text split over two
// writes.
bool Contains(const std::vector<std::string>& writes, const std::string& text)
{
    for (const std::string& bytes : writes) {
        if (bytes.find(text) != std::string::npos)
            return true;
    }
    return false;
}

}

using SslSocketClose = SslSocketTest;

TEST_F(SslSocketClose, CloseBeforeTheHandshakeClosesBelowAtOnce)
{
    Build();
    context->Expect({.call = Call::ClientStep, .nullInput = true, .output = "HELLO"});
    socket->Negotiate(connectCookie);
    Settle();
    // Close asks for a token even though the handshake is unfinished. The refusal leaves nothing
    // to write, so the socket below has to be closed before Close returns; no Settle comes
    // between.
    context->Expect({.call = Call::GetShutdownToken, .ok = false, .status = 0x80090301});
    socket->Close();
    EXPECT_TRUE(peer->IsClosed());
    Settle();
    const std::vector<ZSinkEvent> connects = EventsOf(ZSinkEvent::Connect);
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_NE(connects[0].error, 0u) << "the negotiation ends with the connection";
    EXPECT_EQ(peer->Writes(), std::vector<std::string>{"HELLO"});
}

TEST_F(SslSocketClose, CloseAfterTheHandshakeClosesBelowOnceCloseNotifyIsWritten)
{
    Build();
    Establish();
    // Left outstanding on purpose, so that Close has a read to end.
    socket->Read(readCookie, Buffer(16).get());
    peer->ScriptWrite(0, ZScriptedSocket::Timing::Held);
    context->Expect({.call = Call::GetShutdownToken, .output = "CLOSE"});
    socket->Close();
    Settle();
    EXPECT_EQ(peer->Writes().back(), "CLOSE");
    EXPECT_FALSE(peer->IsClosed()) << "the close_notify is still being written";
    // Finishing the held write is itself what closes the socket below, which is why the next check
    // needs no Settle.
    ASSERT_TRUE(peer->CompleteHeld(0));
    EXPECT_TRUE(peer->IsClosed());
    Settle();
    std::vector<ZSinkEvent> reads = EventsOf(ZSinkEvent::Read);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].error, 64u) << "a read outstanding at Close";
    const ZSinkEvent late = ReadOnce();
    EXPECT_EQ(late.error, 64u) << "a read after Close";

    socket->Close();
    Settle();
    EXPECT_EQ(peer->Writes().back(), "CLOSE") << "a second Close sends nothing";
}

// After the session has ended, Encrypt passes data through in the clear;
// only this end's own SslShutdown may make use of that.
TEST_F(SslSocketClose, NothingGoesOutInTheClearUnlessTheProgramEndedTheSession)
{
    enum class End { PeerCloseNotify, Close, SocketShutdown, SslShutdownSent, SslShutdownKept };
    struct Case {
        const char* name;
        End end;
        std::uint32_t writeError;
    };
    // writeError drives the checks on the wire as well: 0 means CANARY must arrive there
    // unchanged, anything else that it must appear in no write.
    const Case cases[] = {
        {"after the peer's close_notify", End::PeerCloseNotify, ZUTILS_E_TLS_NOT_ESTABLISHED},
        {"after Close", End::Close, 64},
        {"after a socket Shutdown", End::SocketShutdown, ZUTILS_E_TLS_NOT_ESTABLISHED},
        {"after SslShutdown sending close_notify", End::SslShutdownSent, 0},
        {"after SslShutdown keeping it", End::SslShutdownKept, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row ends its session for good, so the next one needs a new stack.
        Fresh();
        EstablishPassThrough();
        // Without a TLS sink the socket answers the peer's close_notify and closes by itself, as
        // ThePeersCloseNotify shows; the first row needs the connection still open for its write.
        UseSslSink();
        // A close_notify sent by the row's ending is still being written when CANARY is handed in,
        // so the write meets the session in the middle of its end.
        peer->ScriptWrite(0, ZScriptedSocket::Timing::Held);
        switch (c.end) {
        case End::PeerCloseNotify:
            peer->ScriptRead(ZPassThroughContext::CloseNotify());
            socket->Read(readCookie, Buffer(16).get());
            Settle();
            ASSERT_EQ(tls->EventsOf(ZSslSinkEvent::PeerClose).size(), 1u);
            break;
        case End::Close:
            socket->Close();
            break;
        case End::SocketShutdown:
            EXPECT_EQ(socket->Shutdown(1), 997u);
            break;
        case End::SslShutdownSent:
            socket->SslShutdown(7, 1);
            break;
        case End::SslShutdownKept:
            socket->SslShutdown(7, 0);
            break;
        }
        Settle();
        // Counted first, so that an earlier write report cannot be taken for the one CANARY gets.
        const std::size_t before = EventsOf(ZSinkEvent::Write).size();
        socket->Write(writeCookie, Buffer("CANARY").get());
        Settle();
        // Finishing one write may bring another down, so the loop settles and looks again until
        // nothing is held.
        while (peer->CompleteHeld(0))
            Settle();
        const std::vector<ZSinkEvent> writes = EventsOf(ZSinkEvent::Write);
        ASSERT_EQ(writes.size(), before + 1);
        EXPECT_EQ(writes.back().error, c.writeError);
        EXPECT_EQ(Contains(peer->Writes(), "CANARY"), c.writeError == 0);
        if (c.writeError == 0) {
            EXPECT_EQ(peer->Writes().back(), "CANARY") << "passed through unchanged";
        }
        // Ends the row's connection and finishes whatever this Close still had held before the
        // stack is replaced.
        socket->Close();
        Settle();
        while (peer->CompleteHeld(0))
            Settle();
    }
}

TEST_F(SslSocketClose, ThePeersCloseNotify)
{
    for (bool withSslSink : {true, false}) {
        SCOPED_TRACE(withSslSink ? "with a TLS sink" : "without a TLS sink");
        Fresh();
        EstablishPassThrough();
        if (withSslSink)
            UseSslSink();
        // A record, the close_notify and clear bytes arrive in a single read below, so the socket
        // has to split them: the first read above gets only "last", and "PLAIN" has to wait for
        // the next.
        peer->ScriptRead(ZPassThroughContext::Frame("last") + ZPassThroughContext::CloseNotify() + "PLAIN");
        EXPECT_EQ(ReadOnce().data, "last");
        if (withSslSink) {
            ASSERT_EQ(tls->EventsOf(ZSslSinkEvent::PeerClose).size(), 1u);
            EXPECT_FALSE(peer->IsClosed()) << "the owner decides";
            EXPECT_TRUE(peer->Writes().empty()) << "no close_notify of its own yet";
            EXPECT_EQ(ReadOnce().data, "PLAIN") << "bytes after it are clear data";
            // With a TLS sink the answer to the peer goes out only when the owner asks for it; the
            // second argument 1 sends it, where 0 would keep it.
            socket->SslShutdown(9, 1);
            Settle();
            EXPECT_EQ(peer->Writes(), std::vector<std::string>{ZPassThroughContext::CloseNotify()});
        } else {
            EXPECT_EQ(peer->Writes(), std::vector<std::string>{ZPassThroughContext::CloseNotify()})
                << "answered with this end's own";
            EXPECT_TRUE(peer->IsClosed()) << "closed once it was written";
        }
        socket->Close();
        Settle();
    }
}

TEST_F(SslSocketClose, SslShutdownReportsToTheTlsSink)
{
    Build();
    Establish();
    UseSslSink();
    peer->ScriptWrite(0, ZScriptedSocket::Timing::Held);
    context->Expect({.call = Call::GetShutdownToken, .output = "CLOSE"});
    socket->SslShutdown(21, 1);
    Settle();
    EXPECT_EQ(peer->Writes().back(), "CLOSE");
    EXPECT_TRUE(tls->EventsOf(ZSslSinkEvent::SslShutdown).empty()) << "reported once written";
    peer->CompleteHeld(0);
    Settle();
    std::vector<ZSslSinkEvent> shutdowns = tls->EventsOf(ZSslSinkEvent::SslShutdown);
    ASSERT_EQ(shutdowns.size(), 1u);
    EXPECT_EQ(shutdowns[0].cookie, 21u);
    EXPECT_EQ(shutdowns[0].error, 0u);
    EXPECT_FALSE(peer->IsClosed());

    // Nothing more to produce: the failure, through the dispatcher.
    context->Expect({.call = Call::GetShutdownToken, .ok = false, .status = 0x80090301});
    socket->SslShutdown(22, 1);
    // Still the one report for cookie 21: the failure of 22 must not be reported from inside the
    // call, and the count reaches 2 only after Settle.
    EXPECT_EQ(tls->EventsOf(ZSslSinkEvent::SslShutdown).size(), 1u);
    Settle();
    shutdowns = tls->EventsOf(ZSslSinkEvent::SslShutdown);
    ASSERT_EQ(shutdowns.size(), 2u);
    EXPECT_EQ(shutdowns[1].cookie, 22u);
    // The context's own status, 0x80090301, is not passed on; the sink hears the socket's status
    // instead.
    EXPECT_EQ(shutdowns[1].error, ZUTILS_E_TLS_NOT_ESTABLISHED);
}

TEST_F(SslSocketClose, SslShutdownKeepingTheCloseNotifySendsNothing)
{
    Build();
    Establish();
    UseSslSink();
    // The token is asked for even when it is to be kept; only the write is left out, so HELLO from
    // the handshake stays the sole write below.
    context->Expect({.call = Call::GetShutdownToken, .output = "CLOSE"});
    socket->SslShutdown(31, 0);
    EXPECT_TRUE(tls->EventsOf(ZSslSinkEvent::SslShutdown).empty()) << "not inside the call";
    Settle();
    const std::vector<ZSslSinkEvent> shutdowns = tls->EventsOf(ZSslSinkEvent::SslShutdown);
    ASSERT_EQ(shutdowns.size(), 1u);
    EXPECT_EQ(shutdowns[0].cookie, 31u);
    EXPECT_EQ(shutdowns[0].error, 0u);
    EXPECT_EQ(peer->Writes(), std::vector<std::string>{"HELLO"});

    // Without a TLS sink the report is dropped.
    socket->SetSslSink(nullptr, 0, nullptr);
    context->Expect({.call = Call::GetShutdownToken, .ok = false, .status = 0x80090301});
    socket->SslShutdown(32, 0);
    Settle();
    // The one report is that of cookie 31; nothing about 32 reached the sink that was taken off.
    EXPECT_EQ(tls->EventsOf(ZSslSinkEvent::SslShutdown).size(), 1u);
}

TEST_F(SslSocketClose, ShutdownSendsCloseNotifyThenShutsTheSocketBelowDown)
{
    Build();
    Establish();
    // A value other than 0, so the report can be seen to carry the answer from below and not a
    // success made up on the way.
    peer->SetShutdownResult(42);
    peer->ScriptWrite(0, ZScriptedSocket::Timing::Held);
    context->Expect({.call = Call::GetShutdownToken, .output = "CLOSE"});
    EXPECT_EQ(socket->Shutdown(1), 997u);
    Settle();
    EXPECT_EQ(peer->Writes().back(), "CLOSE");
    EXPECT_EQ(CallsOf("Shutdown 1"), 0u) << "not before the close_notify is written";
    peer->CompleteHeld(0);
    Settle();
    EXPECT_EQ(CallsOf("Shutdown 1"), 1u);
    const std::vector<ZSinkEvent> shutdowns = EventsOf(ZSinkEvent::Shutdown);
    ASSERT_EQ(shutdowns.size(), 1u);
    EXPECT_EQ(shutdowns[0].error, 42u) << "the socket below's answer";

    // The session has ended: passed straight below.
    EXPECT_EQ(socket->Shutdown(2), 42u);
    EXPECT_EQ(CallsOf("Shutdown 2"), 1u);
}

TEST_F(SslSocketClose, ShutdownNeedsASinkThatHearsIt)
{
    Build();
    Establish();
    // This sink implements ISocketSink alone, so there is no way to tell it the outcome. The
    // refusal has to come before any token is produced, and so no GetShutdownToken is scripted
    // here.
    auto plain = ZAdoptRef(new PlainSink);
    socket->SetSink(plain.get());
    EXPECT_EQ(socket->Shutdown(1), 87u);
    Settle();
    EXPECT_EQ(peer->Writes(), std::vector<std::string>{"HELLO"}) << "nothing changed";
    EXPECT_EQ(CallsOf("Shutdown 1"), 0u);
    // The local sink's reference goes when the test returns, so the fixture's sink takes its place
    // before that.
    socket->SetSink(above.get());
}

TEST_F(SslSocketClose, ShutdownBeforeTheHandshakeReportsThroughTheDispatcher)
{
    Build();
    context->Expect({.call = Call::ClientStep, .nullInput = true, .output = "HELLO"});
    socket->Negotiate(connectCookie);
    Settle();
    context->Expect({.call = Call::GetShutdownToken, .ok = false, .status = 0x80090301});
    // The call answers 997 even though no token can be had: the failure arrives later as a
    // Shutdown event, not as the return value.
    EXPECT_EQ(socket->Shutdown(1), 997u);
    EXPECT_TRUE(EventsOf(ZSinkEvent::Shutdown).empty());
    Settle();
    const std::vector<ZSinkEvent> shutdowns = EventsOf(ZSinkEvent::Shutdown);
    ASSERT_EQ(shutdowns.size(), 1u);
    EXPECT_EQ(shutdowns[0].error, ZUTILS_E_TLS_NOT_ESTABLISHED);
}

TEST_F(SslSocketClose, WithoutASocketBelowShutdownAndForwardedCallsAnswerAtOnce)
{
    Build();
    context->Expect({.call = Call::GetShutdownToken, .ok = false, .status = 0x80090301});
    // The refused token lets Close drop the socket below at once. Shutdown then has nothing left
    // to do and answers 0, while calls that need that socket answer 6.
    socket->Close();
    EXPECT_EQ(socket->Shutdown(1), 0u);
    EXPECT_EQ(socket->ControlFlag(true), 6u);
    EXPECT_EQ(socket->ControlQuery(1, 2, 3, 4), 6u);
    EXPECT_EQ(socket->ControlSet(1, 2, 3, 4), 6u);
    // Starts non-null to show that GetPeerAddress clears its output even when it fails.
    IInternetAddress* address = reinterpret_cast<IInternetAddress*>(0x1);
    EXPECT_EQ(socket->GetPeerAddress(&address), 6u);
    EXPECT_EQ(address, nullptr);
    EXPECT_EQ(socket->Open(nullptr), 6u);
}

TEST_F(SslSocketClose, OtherOperationsArePassedBelow)
{
    Build();
    // No handshake is run, since forwarding needs only the socket below. A result of 77 can only
    // have come from there; Open answers 0 even so, and its call is looked for in the record.
    peer->SetPassThroughResult(77);
    EXPECT_EQ(socket->ControlFlag(true), 77u);
    EXPECT_EQ(socket->ControlQuery(1, 2, 3, 4), 77u);
    EXPECT_EQ(socket->ControlSet(5, 6, 7, 8), 77u);
    EXPECT_EQ(socket->ExtensionA(9, 10, nullptr), 77u);
    EXPECT_EQ(socket->Open(nullptr), 0u);
    const std::vector<std::string> calls = peer->Calls();
    // Looks for each call with its arguments, in whatever order they were recorded.
    for (const char* call : {"ControlFlag 1", "ControlQuery 1 2 3 4", "ControlSet 5 6 7 8",
                             "ExtensionA 9 10", "Open null"})
        EXPECT_NE(std::find(calls.begin(), calls.end(), call), calls.end()) << call;
}

// Records, handshake tokens and close_notify are produced under the lock
// in one order; a second writer overtaking the first below would put them
// on the wire in another.
TEST_F(SslSocketClose, WritesReachTheWireInTheOrderTheyWereProduced)
{
    for (bool thenClose : {false, true}) {
        SCOPED_TRACE(thenClose ? "a write racing Close" : "two writers");
        Fresh();
        EstablishPassThrough();
        passThrough->KeepProduced(true);
        gate->Hold(ZGateSocket::Kind::Write);
        std::thread writer([&] { socket->Write(writeCookie, Buffer("first").get()); });
        // Waits until "first" is stuck at the gate. Without this the main thread could produce its
        // own bytes before the writer and the test would no longer force the race.
        ASSERT_TRUE(gate->WaitHeld());
        // Either call has to return while the first write is still stuck below, because this same
        // thread opens the gate afterwards.
        if (thenClose)
            socket->Close();
        else
            socket->Write(writeCookie + 1, Buffer("second").get());
        gate->LetGo();
        writer.join();
        Settle();
        // The order of production is the yardstick, taken from the context itself. For the racing
        // Close, the close_notify is added at the end, as it has to follow the record of "first".
        std::vector<std::string> expected = passThrough->Produced();
        if (thenClose)
            expected.push_back(ZPassThroughContext::CloseNotify());
        EXPECT_EQ(peer->Writes(), expected);
        socket->Close();
        Settle();
    }
}
