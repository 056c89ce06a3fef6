/*
 * Checks how the TLS socket behaves when threads meet on it: it calls out with its lock let go,
 * calls that need the context wait for it, data operations complete outside the call that starts
 * them, and neither stream is reordered. Most tests queue the context's next steps with Expect,
 * start an operation, call Settle, and then read what the peer, the sinks and the context's log
 * recorded. An Expect has to come before the call or scripted read that uses it. The lock is
 * tested from outside, by running a socket call on a second thread and seeing whether it returns.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "SslSocketFixture.h"
#include "zutils/ZModuleHandles.h"

namespace {

// An upper bound, not a delay: a passing run goes on as soon as the call returns, and only a
// blocked one takes the full time and then fails instead of hanging the test.
constexpr auto generous = std::chrono::seconds(30);

// Runs call on another thread and tells whether it finished: a call that
// needs the socket's lock cannot finish while the calling thread holds it.
bool FinishesOnAnotherThread(std::function<void()> call)
{
    // Shared with the runner, because after a timeout this function returns while the runner may
    // still be blocked; its own copy keeps the promise alive for a late set_value.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread runner([call, done] {
        call();
        done->set_value();
    });
    // On a timeout the runner must be detached: joining it would wait for the same blocked call,
    // and destroying a joinable std::thread ends the process.
    if (finished.wait_for(generous) != std::future_status::ready) {
        runner.detach();
        return false;
    }
    runner.join();
    return true;
}

// Set on a probe's own thread, so that a hook reached from the probing call returns at once
// instead of starting another probe. Being per thread, it leaves hooks on other threads counting.
thread_local bool probing = false;

// A reader that keeps one read outstanding and collects the stream.
class StreamReader : public ZUnknown<ISocketSink> {
public:
    void Start(ISocket* socket)
    {
        target = socket;
        Issue();
    }
    void OnRead(std::uint64_t, std::uint32_t error, IBuffer* buffer) override
    {
        // An empty buffer without an error is the end of the stream. It counts as a failure too,
        // marked 0xDEAD, because 0 has to keep meaning that nothing went wrong. No further read is
        // issued after either.
        if (error != 0 || buffer->GetDataLength() == 0) {
            failure.store(error != 0 ? error : 0xDEAD);
            return;
        }
        {
            // The block ends before Issue, so the mutex is not held across the call into the
            // socket. A completion arriving during that call would otherwise block on it.
            std::lock_guard lock(mutex);
            stream.append(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetDataLength());
        }
        Issue();
    }
    void OnWrite(std::uint64_t, std::uint32_t error, IBuffer*, std::uint64_t) override
    {
        if (error != 0)
            failure.store(error);
        writes.fetch_add(1);
    }
    void OnReadOob(std::uint64_t, std::uint32_t, IBuffer*) override {}
    void OnWriteOob(std::uint64_t, std::uint32_t, IBuffer*, std::uint64_t) override {}
    void OnConnect(std::uint64_t, std::uint32_t) override {}

    std::string Stream()
    {
        // Returns a copy made under the lock, since completions may append from another thread.
        std::lock_guard lock(mutex);
        return stream;
    }

    // Shared by reads and writes; a later failure replaces an earlier one, and 0 means none so
    // far.
    std::atomic<std::uint32_t> failure{0};
    std::atomic<int> writes{0};

private:
    // Each read gets a new buffer, and the reader drops its own reference when the statement ends.
    // Only one read is outstanding at a time, so OnRead appends the pieces in the order they
    // complete.
    void Issue() { target->Read(0, ZAdoptRef<IBuffer>(new ZBasicBuffer(std::size_t{96}, false)).get()); }

    // Not counted: the socket has to outlive the reader's use of it.
    ISocket* target = nullptr;
    std::mutex mutex;
    std::string stream;
};

// The payloads of the application-data records in bytes.
std::vector<std::string> Payloads(const std::string& bytes)
{
    std::vector<std::string> payloads;
    for (std::size_t at = 0; at + 5 <= bytes.size();) {
        // The length is big-endian in bytes 3 and 4 of the five-byte header: 0x01 and 0x02 give
        // 258, so the next record starts 263 bytes on. Without the casts a byte from 0x80 up could
        // be sign-extended and spoil the sum.
        const std::size_t length = (static_cast<std::uint8_t>(bytes[at + 3]) << 8)
            | static_cast<std::uint8_t>(bytes[at + 4]);
        // For a record cut off at the end, substr returns what there is; the step below then
        // passes the end of bytes and the loop stops.
        payloads.push_back(bytes.substr(at + 5, length));
        at += 5 + length;
    }
    return payloads;
}

}

using SslSocketThreading = SslSocketTest;

// A trace sink runs with no lock of the socket held: it may wait for
// another thread that uses the socket.
TEST_F(SslSocketThreading, ATraceSinkMayWaitForAnotherThreadUsingTheSocket)
{
    Build();
    UseSslSink();
    bool otherFinished = false;
    tls->onEvent = [&](const ZSslSinkEvent&) {
        // Runs while Negotiate is still on the stack of the waiting thread. If the lock were held
        // around the trace, neither thread could go on until the wait timed out.
        otherFinished = FinishesOnAnotherThread([&] { socket->IsSecure(); });
    };
    context->Expect({.call = Call::ClientStep,
                     .nullInput = true,
                     .output = "HELLO",
                     .traces = {{.messageId = ZUTILS_I_TLS_HANDSHAKE_SENT, .withData = true, .data = "HELLO"}}});
    socket->Negotiate(connectCookie);
    tls->onEvent = nullptr;
    // There is no Settle before this check, so the trace must have been delivered by the time
    // Negotiate returned.
    EXPECT_TRUE(otherFinished) << "the other thread waited for the socket's lock";
    EXPECT_EQ(tls->Count(), 1u);
}

// A trace sink that closes the socket does so after the step that traced
// has finished, not in its middle.
TEST_F(SslSocketThreading, ATraceSinkClosingTheSocketDoesNotCutAStepShort)
{
    Build();
    UseSslSink();
    tls->onEvent = [&](const ZSslSinkEvent&) { socket->Close(); };
    context->Expect({.call = Call::ClientStep,
                     .nullInput = true,
                     .output = "HELLO",
                     .traces = {{.messageId = ZUTILS_I_TLS_HANDSHAKE_SENT, .withData = true, .data = "HELLO"}}});
    // Close asks the context for a closing token. With that call scripted to fail there are no
    // closing bytes, and HELLO stays the only write the peer sees.
    context->Expect({.call = Call::GetShutdownToken, .ok = false, .status = 0x80090301});
    socket->Negotiate(connectCookie);
    tls->onEvent = nullptr;
    Settle();
    const std::vector<std::string> log = context->Log();
    // Stops the test here if the log is short, since the fixed positions below would read past its
    // end.
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[1], "ClientStep(null)");
    EXPECT_EQ(log[2], "FreeToken");
    // The close reached the context only after the step had returned its token and the token had
    // been freed, although the sink asked for it during the trace.
    EXPECT_EQ(log.back(), "GetShutdownToken");
    EXPECT_EQ(peer->Writes(), std::vector<std::string>{"HELLO"}) << "the step's token still went out";
    EXPECT_TRUE(peer->IsClosed());
}

// A sink may be set halfway through a handshake: the first step's trace is dropped, not kept for
// later, and the second step's traces arrive in the order in which the context gave them.
TEST_F(SslSocketThreading, TracesArriveInOrderWithTheSinksCookieAndObject)
{
    Build();
    context->Expect({.call = Call::ClientStep,
                     .nullInput = true,
                     .output = "HELLO",
                     .traces = {{.messageId = ZUTILS_I_TLS_CREDENTIALS_READY}}});
    socket->Negotiate(connectCookie);
    Settle();
    EXPECT_EQ(tls->Count(), 0u) << "no TLS sink, no traces";

    UseSslSink();
    context->Expect({.call = Call::ClientStep,
                     .input = "WELCOME",
                     .done = true,
                     .traces = {{.messageId = ZUTILS_I_TLS_HANDSHAKE_RECEIVED, .withData = true, .data = "WELCOME"},
                                {.messageId = ZUTILS_I_TLS_SESSION_ESTABLISHED, .level = ZSslTraceSummary}}});
    peer->ScriptRead("WELCOME");
    Settle();
    const std::vector<ZSslSinkEvent> events = tls->Events();
    ASSERT_EQ(events.size(), 2u);
    // An entry with data arrives through the sink's data call, one without through the plain call.
    EXPECT_EQ(events[0].kind, ZSslSinkEvent::TraceData);
    EXPECT_EQ(events[0].code, ZUTILS_I_TLS_HANDSHAKE_RECEIVED);
    // The script gives this trace no level and it arrives as 9; the summary trace below arrives as
    // 2.
    EXPECT_EQ(events[0].level, 9);
    EXPECT_EQ(events[0].data, "WELCOME");
    EXPECT_EQ(events[1].kind, ZSslSinkEvent::Trace);
    EXPECT_EQ(events[1].code, ZUTILS_I_TLS_SESSION_ESTABLISHED);
    EXPECT_EQ(events[1].level, 2);
    for (const ZSslSinkEvent& event : events) {
        EXPECT_EQ(event.cookie, sslCookie);
        EXPECT_EQ(event.object, sslObject.get());
    }
}

// The credentials face serves the program while the pump may be running the
// same context on another thread: each of its calls takes the socket's lock.
TEST_F(SslSocketThreading, TheCredentialsFaceWaitsForTheContextToBeFree)
{
    Build();
    Establish();
    ZRef<ISocketCredentials> credentials;
    ASSERT_EQ(socket->QueryInterface(IID_ISocketCredentials, reinterpret_cast<void**>(credentials.put())), S_OK);
    // S_OK alone is not enough, because a socket without a context also answers S_OK but with a
    // null pointer.
    ASSERT_TRUE(credentials);
    std::promise<void> decrypting;
    std::atomic<bool> asked{false};
    // The hook runs inside Decrypt, so the other thread is released exactly while the context is
    // in use.
    context->Expect({.call = Call::Decrypt, .input = "DATA", .output = "data", .during = [&] {
                         decrypting.set_value();
                         // Long enough for the other thread's call to arrive.
                         for (int i = 0; i < 50 && !asked.load(); ++i)
                             std::this_thread::sleep_for(std::chrono::milliseconds(10));
                         // The flag is set just before the query is made, so this pause gives the
                         // other thread time to get from the store to the lock.
                         std::this_thread::sleep_for(std::chrono::milliseconds(100));
                     }});
    std::thread program([&] {
        decrypting.get_future().wait();
        asked.store(true);
        std::uint32_t valid = 0;
        ZUnicodeString protocol, cipher, hash, exchange;
        std::uint32_t cipherStrength = 0, hashStrength = 0, exchangeStrength = 0;
        EXPECT_TRUE(credentials->GetConnectionInfo(&valid, &protocol, &cipher, &cipherStrength, &hash,
                                                   &hashStrength, &exchange, &exchangeStrength));
        EXPECT_STREQ(static_cast<const wchar_t*>(protocol), L"TLS 1.2");
    });
    peer->ScriptRead("DATA");
    EXPECT_EQ(ReadOnce().data, "data");
    // The log is complete only after the join. The query must be its last entry, behind all that
    // the decrypting step wrote.
    program.join();
    EXPECT_EQ(context->Log().back(), "GetConnectionInfo");
    EXPECT_EQ(credentials->GetLastError()->GetCode(), 0u);
}

// Callers must name one of the two interfaces: even IUnknown is refused, and a refusal sets the
// result pointer to null. A null result pointer is answered with E_POINTER.
TEST_F(SslSocketThreading, QueryInterfaceAnswersTheTwoFacesOnly)
{
    Build();
    void* face = nullptr;
    EXPECT_EQ(socket->QueryInterface(IID_ISslSocket, &face), S_OK);
    EXPECT_EQ(face, static_cast<ISslSocket*>(socket.get()));
    // QueryInterface handed out a counted reference; adopting it releases it at the end of the
    // test without adding another.
    ZRef<ISslSocket> held(static_cast<ISslSocket*>(face), ZAdopt);
    EXPECT_EQ(socket->QueryInterface(IID_IUnknown, &face), E_NOINTERFACE);
    EXPECT_EQ(face, nullptr);
    EXPECT_EQ(socket->QueryInterface(IID_IDispatch, &face), E_NOINTERFACE);
    EXPECT_EQ(socket->QueryInterface(IID_ISslSocket, nullptr), E_POINTER);

    auto bare = ZAdoptRef(new ZSslSocket(nullptr, nullptr, nullptr, dispatcher.get()));
    // Starts as something other than null, so that the null found below proves the call wrote it.
    face = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(bare->QueryInterface(IID_ISocketCredentials, &face), S_OK);
    EXPECT_EQ(face, nullptr) << "no context, no credentials";
    EXPECT_EQ(bare->Open(nullptr), ZUTILS_E_TLS_NOT_ESTABLISHED);
}

// Every call the socket makes to another object (below, to its sinks, to
// the dispatcher) is made with its lock let go: a probe thread can take the
// lock meanwhile.
TEST_F(SslSocketThreading, NoLockIsHeldAcrossACallOut)
{
    Build();
    UseSslSink();
    std::atomic<int> probes{0};
    std::atomic<int> blocked{0};
    // Runs on whichever thread makes the call out and blocks it until the second thread's IsSecure
    // returns. If the caller holds the lock, the probe times out and is counted as blocked.
    auto probe = [&] {
        if (probing)
            return;
        probes.fetch_add(1);
        if (!FinishesOnAnotherThread([&] {
                // Has to be set here, on the new thread; setting it outside the lambda would mark
                // the calling thread and silence its later probes.
                probing = true;
                socket->IsSecure();
            }))
            blocked.fetch_add(1);
    };
    // The four hooks cover the calls to the socket below, to the data sink, to the trace sink and
    // to the dispatcher. The steps that follow take the socket from handshake to close, so that
    // each kind of call is made.
    gate->onCall = [&](const char*) { probe(); };
    above->onEvent = [&](const ZSinkEvent&) { probe(); };
    tls->onEvent = [&](const ZSslSinkEvent&) { probe(); };
    dispatcher->onPost = probe;

    context->Expect({.call = Call::ClientStep,
                     .nullInput = true,
                     .output = "HELLO",
                     .traces = {{.messageId = ZUTILS_I_TLS_HANDSHAKE_SENT, .withData = true, .data = "HELLO"}}});
    socket->Negotiate(connectCookie);
    Settle();
    context->Expect({.call = Call::ClientStep, .input = "WELCOME", .done = true});
    peer->ScriptRead("WELCOME");
    Settle();
    context->Expect({.call = Call::Decrypt, .input = "DATA", .output = "data"});
    peer->ScriptRead("DATA");
    ReadOnce();
    context->Expect({.call = Call::Encrypt, .input = "out", .output = "E(out)"});
    socket->Write(writeCookie, Buffer("out").get());
    socket->ReadOob(1, Buffer(4).get());
    Settle();
    context->Expect({.call = Call::GetShutdownToken, .output = "CLOSE"});
    socket->SslShutdown(5, 1);
    Settle();
    context->Expect({.call = Call::GetShutdownToken, .ok = false, .status = 0x80090301});
    socket->Close();
    Settle();
    // The hooks refer to this function's locals, so they are removed before those go out of scope.
    gate->onCall = nullptr;
    above->onEvent = nullptr;
    tls->onEvent = nullptr;
    dispatcher->onPost = nullptr;
    // Without a lower limit the test would also pass if the hooks were hardly called, since
    // blocked would then stay 0.
    EXPECT_GE(probes.load(), 15);
    EXPECT_EQ(blocked.load(), 0) << "calls made with the socket's lock held";
}

// Outcomes of data operations known at once go through the dispatcher,
// whatever state the socket is in.
TEST_F(SslSocketThreading, NoDataOperationCompletesInsideItsStartingCall)
{
    enum class State { BeforeNegotiate, Handshaking, Established, StreamEnded, Closed };
    const State states[] = {State::BeforeNegotiate, State::Handshaking, State::Established, State::StreamEnded,
                            State::Closed};
    for (State state : states) {
        SCOPED_TRACE(static_cast<int>(state));
        Fresh();
        if (state == State::BeforeNegotiate) {
            passThrough = ZAdoptRef(new ZPassThroughContext);
            BuildOver(passThrough.get());
        } else if (state == State::Handshaking) {
            Build();
            context->Expect({.call = Call::ClientStep, .nullInput = true, .output = "HELLO"});
            socket->Negotiate(connectCookie);
            Settle();
        } else {
            EstablishPassThrough();
            // Gives the reads below something to take, so that an outcome is already known when
            // they start.
            peer->ScriptRead(ZPassThroughContext::Frame("data"));
            Settle();
        }
        if (state == State::StreamEnded) {
            peer->ScriptPeerClose();
            // One read takes the data scripted above, the next meets the end of the stream.
            ReadOnce();
            ReadOnce();
        }
        if (state == State::Closed) {
            socket->Close();
            Settle();
        }
        const std::size_t before = above->Count();
        socket->Read(1, Buffer(8).get());
        socket->Write(2, Buffer("w").get());
        socket->ReadOob(3, Buffer(8).get());
        socket->WriteOob(4, Buffer("o").get());
        socket->ReadFrom(5, Buffer(8).get());
        socket->WriteTo(6, nullptr, Buffer("t").get());
        // Compared before Settle: a completion delivered inside one of the six calls would already
        // have raised the count.
        EXPECT_EQ(above->Count(), before);
        Settle();
        // Outcomes may also have gone through the process-wide dispatcher, so that one has to run
        // empty too, if it exists.
        if (ZTestDispatcher* shared = ZTestDispatcher::Default())
            shared->WaitIdle();
        // Six operations were started, but one may rightly stay outstanding, for instance a read
        // with no data left for it.
        EXPECT_GE(above->Count(), before + 5) << "and they do complete";
        // Only the Handshaking state builds over a scripted context. The pointer is cleared at the
        // end of the round so that the next state does not finish it again.
        if (context)
            context->Finish();
        socket->Close();
        Settle();
        context = nullptr;
    }
}

// Read completions below overtake each other, two writers race, and the
// gate lets a write wait for another call: neither stream is reordered.
TEST_F(SslSocketThreading, ManyRoundsOfOverlappingCompletionsKeepBothStreamsInOrder)
{
    constexpr int rounds = 1000;
    EstablishPassThrough(48);
    auto reader = ZAdoptRef(new StreamReader);
    socket->SetSink(reader.get());
    reader->Start(socket.get());

    std::string expected;
    // Each round's number and changing length make any swap visible: round 100 adds <100:xxx>,
    // because 100 % 97 is 3.
    for (int round = 0; round < rounds; ++round)
        expected += "<" + std::to_string(round) + ":" + std::string(static_cast<std::size_t>(round % 97), 'x') + ">";
    const std::string wire = ZPassThroughContext::Frame(expected, 37);

    // The fixed seed repeats the same cuts and completion orders in every run; only the thread
    // timing varies.
    std::mt19937 random(20240611);
    std::size_t sent = 0;
    std::mutex roundLock;
    std::condition_variable roundChanged;
    // Below the first round, so both writers wait until round 0 is announced.
    int roundStarted = -1;
    int writersDone = 0;
    auto writer = [&](char tag) {
        for (int round = 0; round < rounds; ++round) {
            {
                std::unique_lock lock(roundLock);
                roundChanged.wait(lock, [&] { return roundStarted >= round; });
            }
            const std::string message = std::string(1, tag) + std::to_string(round) + ";";
            // Called without roundLock: the gate may hold this write until the main loop calls
            // LetGo, and that loop needs the lock to get there.
            socket->Write(round, Buffer(message).get());
            std::lock_guard lock(roundLock);
            ++writersDone;
            roundChanged.notify_all();
        }
    };
    std::thread writerA(writer, 'A');
    std::thread writerB(writer, 'B');
    for (int round = 0; round < rounds; ++round) {
        // Five pieces of the stream, cut anywhere, completed in any order.
        const std::size_t left = wire.size() - sent;
        for (int piece = 0; piece < 5 && sent < wire.size(); ++piece) {
            const std::size_t size = piece == 4 || round == rounds - 1 ? std::min<std::size_t>(left, 4096)
                                                                       : 1 + random() % 200;
            // left was taken before the first piece, so the size may exceed what remains. With
            // 1000 bytes left and 500 taken by four pieces, the fifth asks for 1000 and gets 500.
            // Once the wire is used up, later rounds only race the writers.
            const std::size_t take = std::min(size, wire.size() - sent);
            peer->ScriptRead(wire.substr(sent, take), ZScriptedSocket::Timing::Held);
            sent += take;
        }
        // Set before the round is announced, so that the writes of this round find the gate
        // already holding.
        if (round % 3 == 0)
            gate->Hold(ZGateSocket::Kind::Write);
        {
            std::lock_guard lock(roundLock);
            roundStarted = round;
        }
        roundChanged.notify_all();
        // Completions come from a thread of their own (as a raw socket's
        // would), so that this one is free to let a held write go.
        std::atomic<bool> completed{false};
        // Drawn here because the generator is not shared between threads; the completer seeds one
        // of its own from it.
        const unsigned seed = random();
        std::thread completer([&] {
            std::mt19937 order(seed);
            while (peer->HeldCount() > 0)
                peer->CompleteHeld(order() % peer->HeldCount());
            completed.store(true);
        });
        {
            std::unique_lock lock(roundLock);
            // writersDone is never reset: two writers make it 2 after round 0 and 10 after round
            // 4.
            while (writersDone < 2 * (round + 1) || !completed.load()) {
                lock.unlock();
                // Repeated on each pass, because a write may reach the gate after an earlier
                // release. The completer does not notify, so the short timed wait is also what
                // notices that it has finished.
                gate->LetGo();
                lock.lock();
                roundChanged.wait_for(lock, std::chrono::milliseconds(1));
            }
        }
        completer.join();
        gate->LetGo();
        Settle();
    }
    writerA.join();
    writerB.join();
    Settle();
    EXPECT_EQ(reader->failure.load(), 0u);
    // Compares with the same length of the expected text, so a missing tail does not count as
    // disorder; the next check limits how much may be missing.
    EXPECT_EQ(reader->Stream(), expected.substr(0, reader->Stream().size()));
    EXPECT_GE(reader->Stream().size(), expected.size() - 4096) << "most of the stream arrived";

    std::vector<std::string> written;
    for (const std::string& payload : Payloads(peer->Written()))
        written.push_back(payload);
    // The writers may interleave freely, as in A0; B0; B1; A1; but each one's own numbers must
    // rise by one without gaps or repeats.
    int nextA = 0, nextB = 0;
    for (const std::string& payload : written) {
        ASSERT_FALSE(payload.empty());
        int& next = payload[0] == 'A' ? nextA : nextB;
        EXPECT_EQ(payload, std::string(1, payload[0]) + std::to_string(next) + ";");
        ++next;
    }
    EXPECT_EQ(nextA, rounds);
    EXPECT_EQ(nextB, rounds);
    EXPECT_EQ(passThrough->Overlaps(), 0u);
    // The reader is local to this test, so the fixture's sink takes its place before it goes.
    socket->SetSink(above.get());
}
