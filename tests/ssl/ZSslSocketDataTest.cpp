/*
 * Scripts a fake peer below the TLS socket and checks what reads, writes and the stream's end look
 * like from above. Tests that use Build run against a scripted context whose expected calls, with
 * their input, consumed count, output and state, are listed before the traffic that triggers them.
 * Tests that use EstablishPassThrough send framed plaintext instead, so larger streams can flow.
 * Completions travel through the dispatcher, so a test issues an operation, calls Settle to run
 * it, and then inspects the events recorded by the sink above. The parameterized part at the end
 * feeds one record to a pending read for each decrypt state.
 */
#include <algorithm>
#include <atomic>

#include "SslSocketFixture.h"
#include "ZFreeRecorder.h"

namespace {

// A reader that keeps exactly one read of a fixed size outstanding and
// watches how far the bytes pulled from below run ahead of those it got.
class SlowReader : public ZUnknown<ISocketSink> {
public:
    // One buffer of size bytes serves for all reads, so size is also the most a single read can
    // deliver. The gate and the socket are kept as plain pointers and have to outlive the reads.
    SlowReader(ZGateSocket* gate, std::size_t size, std::uint64_t total)
        : gate(gate), buffer(ZAdoptRef<IBuffer>(new ZBasicBuffer(size, false))), total(total)
    {
    }

    void Start(ISocket* socket)
    {
        target = socket;
        target->Read(0, buffer.get());
    }

    // Checks each byte against its position in the stream, so lost, repeated or reordered bytes
    // show up in wrong, and then issues the next read from inside the completion. That keeps a
    // single read outstanding and lets the one buffer be reused.
    void OnRead(std::uint64_t, std::uint32_t error, IBuffer* filled) override
    {
        // An empty read without an error means the stream ended early. It is stored as 0xDEAD
        // because a plain 0 in failure would look like success. No further read is issued, so the
        // test ends with delivered short of total instead of looping.
        if (error != 0 || filled->GetDataLength() == 0) {
            failure = error != 0 ? error : 0xDEAD;
            return;
        }
        for (std::size_t i = 0; i < filled->GetDataLength(); ++i) {
            if (filled->GetData()[i] != static_cast<std::uint8_t>(delivered + i))
                ++wrong;
        }
        delivered += filled->GetDataLength();
        // Measured after this read is counted, and only the peak is kept. The pulled bytes include
        // the record framing, so they stay at or above the delivered ones; if they fell below, the
        // unsigned difference would wrap to a huge value and fail the bound.
        ahead = std::max(ahead, gate->BytesPulled() - delivered);
        if (delivered < total)
            target->Read(0, buffer.get());
    }
    void OnWrite(std::uint64_t, std::uint32_t, IBuffer*, std::uint64_t) override {}
    void OnReadOob(std::uint64_t, std::uint32_t, IBuffer*) override {}
    void OnWriteOob(std::uint64_t, std::uint32_t, IBuffer*, std::uint64_t) override {}
    void OnConnect(std::uint64_t, std::uint32_t) override {}

    ZGateSocket* gate;
    ISocket* target = nullptr;
    ZRef<IBuffer> buffer;
    std::uint64_t total;
    std::uint64_t delivered = 0;
    std::uint64_t ahead = 0;
    std::uint64_t wrong = 0;
    std::uint32_t failure = 0;
};

// Each byte is its index modulo 256, so byte 255 is 0xFF, byte 256 is 0 and byte 300 is 44.
// SlowReader computes the same value from its running count and needs no copy of the stream.
std::string Counting(std::size_t length)
{
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>(i);
    return bytes;
}

}

using SslSocketData = SslSocketTest;

// Three buffers are received before the read is made. The read of 10 takes 4, then 4, then 2 bytes
// and completes once, which shows that it goes on through the buffers at hand instead of returning
// after the first.
TEST_F(SslSocketData, AReadIsFilledFromEveryBufferAtHandUntilFull)
{
    Build();
    Establish();
    peer->ScriptRead("AAAA");
    peer->ScriptRead("BBBB");
    peer->ScriptRead("CCCC");
    Settle();
    context->Expect({.call = Call::Decrypt, .input = "AAAA", .output = "aaaa"});
    context->Expect({.call = Call::Decrypt, .input = "BBBB", .output = "bbbb"});
    context->Expect({.call = Call::Decrypt, .input = "CCCC", .output = "cc"});
    ZSinkEvent read = ReadOnce(10);
    EXPECT_EQ(read.error, 0u);
    EXPECT_EQ(read.data, "aaaabbbbcc") << "the last piece fills it";
    EXPECT_EQ(read.cookie, readCookie);

    // A read that was filled leaves the context asked first, without
    // input; a boundary it reports ends a read that holds data.
    peer->ScriptRead("DDDD");
    context->Expect({.call = Call::Decrypt, .nullInput = true, .state = ZSslDecryptState::NeedMoreData});
    context->Expect({.call = Call::Decrypt, .input = "DDDD", .output = "dd",
                     .state = ZSslDecryptState::NeedMoreData});
    read = ReadOnce(10);
    EXPECT_EQ(read.data, "dd");
}

// The first decryption uses 2 of the 4 input bytes and fills the 4-byte read. Its completion
// issues another read while the socket is still working, and the remaining R2 is decrypted for
// that one after the context has been asked without input.
TEST_F(SslSocketData, AReadMadeWhileThePumpRunsIsServedByIt)
{
    Build();
    Establish();
    context->Expect({.call = Call::Decrypt, .input = "R1R2", .consumed = 2, .output = "1111"});
    context->Expect({.call = Call::Decrypt, .nullInput = true, .state = ZSslDecryptState::NeedMoreData});
    context->Expect({.call = Call::Decrypt, .input = "R2", .output = "2222"});
    std::uint64_t postsBefore = 0;
    std::uint64_t postsAfter = 0;
    // The cookie check keeps the second completion from issuing a third read. The post count is
    // sampled directly around the nested call, so a difference could only come from that call
    // scheduling new work.
    above->onEvent = [&](const ZSinkEvent& event) {
        if (event.kind != ZSinkEvent::Read || event.cookie != readCookie)
            return;
        postsBefore = dispatcher->PostCount();
        socket->Read(readCookie + 1, Buffer(4).get());
        postsAfter = dispatcher->PostCount();
    };
    peer->ScriptRead("R1R2");
    socket->Read(readCookie, Buffer(4).get());
    Settle();
    // The callback refers to local variables of this test, so it is removed before they go out of
    // scope.
    above->onEvent = nullptr;
    const std::vector<ZSinkEvent> reads = EventsOf(ZSinkEvent::Read);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].data, "1111");
    EXPECT_EQ(reads[1].data, "2222");
    EXPECT_EQ(postsAfter, postsBefore) << "the running pump served the second read";
}

// The ciphertext E(hello) is 8 bytes long but the completion has to say 5, the length the caller
// passed in. The test keeps its own reference to the buffer so that the pointer comparison stays
// meaningful.
TEST_F(SslSocketData, WritesAreEncryptedAndReportTheirPlaintext)
{
    Build();
    Establish();
    context->Expect({.call = Call::Encrypt, .input = "hello", .output = "E(hello)"});
    ZRef<IBuffer> plain = Buffer("hello");
    socket->Write(writeCookie, plain.get());
    Settle();
    EXPECT_EQ(peer->Writes().back(), "E(hello)");
    std::vector<ZSinkEvent> writes = EventsOf(ZSinkEvent::Write);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].cookie, writeCookie);
    EXPECT_EQ(writes[0].error, 0u);
    EXPECT_EQ(writes[0].buffer, plain.get()) << "the caller's buffer comes back";
    EXPECT_EQ(writes[0].bytes, 5u) << "counted in plaintext bytes";

    // From here the write below completes with fewer bytes than it was given. A partly sent record
    // is reported as an error with 0 bytes, not as a partial plaintext count.
    gate->ShortenWrites(true);
    context->Expect({.call = Call::Encrypt, .input = "again", .output = "E(again)"});
    socket->Write(writeCookie, Buffer("again").get());
    Settle();
    writes = EventsOf(ZSinkEvent::Write);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[1].error, ZUTILS_E_SHORT_WRITE);
    EXPECT_EQ(writes[1].bytes, 0u);
}

// No TLS sink is set here, so the layer closes the socket below by itself. The context's status
// reaches the writer unchanged, and the peer has still seen nothing but the handshake's HELLO.
TEST_F(SslSocketData, AFailedEncryptionClosesTheSocketBelow)
{
    Build();
    Establish();
    context->Expect({.call = Call::Encrypt, .ok = false, .status = 0x80090329});
    socket->Write(writeCookie, Buffer("hello").get());
    EXPECT_TRUE(EventsOf(ZSinkEvent::Write).empty()) << "not inside the starting call";
    Settle();
    const std::vector<ZSinkEvent> writes = EventsOf(ZSinkEvent::Write);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].error, 0x80090329u);
    EXPECT_TRUE(peer->IsClosed());
    EXPECT_EQ(peer->Writes(), std::vector<std::string>{"HELLO"});
}

// How the stream below ended is what every later read hears, through the
// dispatcher; data read before the end comes first.
TEST_F(SslSocketData, TheEndOfTheStreamIsToldToEveryLaterRead)
{
    struct Case {
        const char* name;
        std::string bytes;
        bool peerCloses;
        std::uint32_t readError;
        // The error that each read after the data completes with. It is 0 for an orderly end,
        // where the empty data alone tells the reader that the stream is over.
        std::uint32_t end;
        bool closedBelow;
    };
    const std::string first = ZPassThroughContext::Frame("first");
    const std::string second = ZPassThroughContext::Frame("second");
    // The second frame is cut once at 6 bytes and once at 3, so the stream stops once past the
    // record header and once within it. Both count as truncation and close the socket below, while
    // a close right after a whole record does not.
    const Case cases[] = {
        {"a close at a record boundary", first, true, 0, 0, false},
        {"a close inside a record", first + second.substr(0, 6), true, 0, ZUTILS_E_TLS_TRUNCATED, true},
        {"a close inside a header", first + second.substr(0, 3), true, 0, ZUTILS_E_TLS_TRUNCATED, true},
        {"a failed read", first, false, 10054, 10054, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        EstablishPassThrough();
        peer->ScriptRead(c.bytes);
        Settle();
        if (c.peerCloses)
            peer->ScriptPeerClose();
        else
            peer->ScriptReadError(c.readError);
        Settle();
        ZSinkEvent read = ReadOnce();
        EXPECT_EQ(read.error, 0u);
        EXPECT_EQ(read.data, "first");
        // Repeating the read shows that the end is remembered and not used up by the first read
        // that hears it.
        for (int later = 0; later < 3; ++later) {
            socket->Read(readCookie, Buffer(64).get());
            // Counted after the read is issued but before Settle. A completion made inside Read
            // would already be in this number, and the check for one more event would fail.
            const std::size_t before = EventsOf(ZSinkEvent::Read).size();
            Settle();
            const std::vector<ZSinkEvent> reads = EventsOf(ZSinkEvent::Read);
            ASSERT_EQ(reads.size(), before + 1) << "read " << later << " after the end";
            EXPECT_EQ(reads.back().error, c.end);
            EXPECT_EQ(reads.back().data, "");
        }
        EXPECT_EQ(peer->IsClosed(), c.closedBelow);
        socket->Close();
        Settle();
    }
}

// The context claims 10 consumed bytes although REC has 3. Believing it would move the read
// position past the buffer, so the layer drops the connection, does not deliver the output xy, and
// gives later reads the same error without another decryption.
TEST_F(SslSocketData, ADecryptClaimingMoreThanItWasGivenEndsTheConnection)
{
    Build();
    Establish();
    UseSslSink();
    context->Expect({.call = Call::Decrypt, .input = "REC", .consumed = 10, .output = "xy"});
    peer->ScriptRead("REC");
    ZSinkEvent read = ReadOnce();
    EXPECT_EQ(read.error, ZUTILS_E_TLS_CONTEXT_OVERRUN);
    EXPECT_TRUE(peer->IsClosed()) << "closed even though a TLS sink is set";
    read = ReadOnce();
    EXPECT_EQ(read.error, ZUTILS_E_TLS_CONTEXT_OVERRUN);
    EXPECT_EQ(context->Log().back(), "Decrypt(REC)") << "the context is not asked again";
}

// A context takes all the input it is given; a slow reader must not make
// the layer feed it the whole stream.
TEST_F(SslSocketData, ASlowReaderNeverMakesTheLayerPullTheStream)
{
    struct Case {
        std::size_t record;
        std::size_t read;
    };
    // The pairs cover records that match the read, records far larger than it, and single-byte
    // reads, where one 16384-byte record has to last for 16384 completions.
    const Case cases[] = {{100, 100}, {16384, 100}, {100, 1}, {16384, 1}};
    constexpr std::uint64_t total = 1 << 20;
    // Five reads below, one record kept, one read fed, one record of
    // plaintext kept.
    constexpr std::uint64_t bound = 5 * 4096 + 2 * (16384 + 5) + 4096;
    const std::string plain = Counting(total);
    for (const Case& c : cases) {
        SCOPED_TRACE("records of " + std::to_string(c.record) + ", reads of " + std::to_string(c.read));
        Fresh();
        EstablishPassThrough();
        auto reader = ZAdoptRef(new SlowReader(gate.get(), c.read, total));
        socket->SetSink(reader.get());
        peer->ScriptRead(ZPassThroughContext::Frame(plain, c.record));
        reader->Start(socket.get());
        Settle();
        EXPECT_EQ(reader->failure, 0u);
        EXPECT_EQ(reader->delivered, total);
        EXPECT_EQ(reader->wrong, 0u);
        EXPECT_LE(reader->ahead, bound) << "bytes pulled ran ahead of bytes delivered";
        // The sink is detached before Close, so that closing reports nothing to a reader whose
        // reference ends with this round of the loop.
        socket->SetSink(nullptr);
        socket->Close();
        Settle();
    }
}

// One record of 8 bytes is read in two halves. The count of reads below is taken after the first
// half, so the unchanged number proves that the second half came from kept plaintext.
TEST_F(SslSocketData, KeptPlaintextIsServedWithoutWaitingForTheNetwork)
{
    EstablishPassThrough();
    peer->ScriptRead(ZPassThroughContext::Frame("abcdefgh"));
    EXPECT_EQ(ReadOnce(4).data, "abcd");
    const std::size_t readsBelow = CallsOf("Read");
    EXPECT_EQ(ReadOnce(4).data, "efgh") << "the rest was already here";
    EXPECT_EQ(CallsOf("Read"), readsBelow);
}

// Buffers are judged at the moment they are freed, so the recorder is created before the
// connection, and the socket, gate, peer and context are all released before the blocks are
// examined. The last Settle lets the dispatcher run whatever it still has queued.
TEST_F(SslSocketData, ReceiveBuffersAreWipedWhenFreed)
{
    ZFreeRecorder recorder;
    EstablishPassThrough();
    peer->ScriptRead(ZPassThroughContext::Frame("the secret reply"));
    EXPECT_EQ(ReadOnce().data, "the secret reply");
    socket->Close();
    Settle();
    socket = nullptr;
    gate = nullptr;
    peer = nullptr;
    passThrough = nullptr;
    Settle();
    std::size_t receiveBuffers = 0;
    for (const ZFreeRecorder::Freed& freed : recorder.Blocks()) {
        // Receive buffers are recognized by their size of 4096 bytes, so a change to the read size
        // below has to be made here too. The count of at least 5 after the loop keeps the test
        // from passing when no block matches.
        if (freed.bytes != 4096)
            continue;
        ++receiveBuffers;
        EXPECT_TRUE(freed.allZero) << "a receive buffer kept its bytes";
    }
    EXPECT_GE(receiveBuffers, 5u);
}

// The same socket is tried before and after the handshake, and the refusals must be identical:
// 10045 for the out-of-band calls and 50 for the datagram calls.
TEST_F(SslSocketData, OutOfBandDataAndDatagramsAreRefused)
{
    Build();
    for (bool established : {false, true}) {
        SCOPED_TRACE(established ? "established" : "before the handshake");
        if (established)
            Establish();
        // Taken after Establish, so that the handshake's own events are not counted among the four
        // refusals.
        const std::size_t before = above->Count();
        socket->ReadOob(1, Buffer(8).get());
        socket->WriteOob(2, Buffer("x").get());
        socket->ReadFrom(3, Buffer(8).get());
        socket->WriteTo(4, nullptr, Buffer("x").get());
        EXPECT_EQ(above->Count(), before) << "nothing completes inside the starting call";
        Settle();
        const std::vector<ZSinkEvent> events = above->Events();
        ASSERT_EQ(events.size(), before + 4);
        // Listed in the order of the calls, whose cookies are 1 to 4. A refused WriteTo is
        // reported as an ordinary Write, while ReadFrom has a kind of its own.
        const ZSinkEvent::Kind kinds[] = {ZSinkEvent::ReadOob, ZSinkEvent::WriteOob,
                                          ZSinkEvent::ReadFrom, ZSinkEvent::Write};
        const std::uint32_t errors[] = {10045, 10045, 50, 50};
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(events[before + i].kind, kinds[i]);
            EXPECT_EQ(events[before + i].cookie, i + 1);
            EXPECT_EQ(events[before + i].error, errors[i]);
        }
    }
}

namespace {

struct StateCase {
    const char* name;
    std::uint32_t state;
    std::string output;
    // The read completes, with output as its data.
    bool completes;
    // Whether the TLS sink hears exactly one PeerClose. This is independent of completes: a
    // close_notify that follows data both completes the read and is reported.
    bool peerCloses;
};

class SslSocketDecryptState : public SslSocketTest, public testing::WithParamInterface<StateCase> {};

}

// A TLS sink is set, so none of the states may close the socket below. The expectations depend on
// the case, because some states make the layer call the context a second time.
TEST_P(SslSocketDecryptState, InTheDataPhase)
{
    const StateCase& c = GetParam();
    Build();
    Establish();
    UseSslSink();
    context->Expect({.call = Call::Decrypt, .input = "IN", .output = c.output, .state = c.state});
    // The decryption used up all of IN, so the handshake step gets an empty input, which the
    // script distinguishes from a null one.
    if (c.state == ZSslDecryptState::Renegotiate)
        context->Expect({.call = Call::ClientStep, .input = "", .output = "HELLO2"});
    if (c.state == ZSslDecryptState::PeerClosed && !c.completes) {
        // Clear bytes after the close_notify may be kept: asked for first.
        context->Expect({.call = Call::Decrypt, .nullInput = true, .state = ZSslDecryptState::NeedMoreData});
    }
    peer->ScriptRead("IN");
    // The read has room for 8 bytes, so 12345678 fills it exactly and xy leaves room. When the
    // state does not complete the read, the event returned here must be of some other kind.
    const ZSinkEvent read = ReadOnce(8);
    EXPECT_EQ(read.kind == ZSinkEvent::Read, c.completes);
    if (c.completes) {
        EXPECT_EQ(read.error, 0u);
        EXPECT_EQ(read.data, c.output);
    }
    EXPECT_EQ(tls->EventsOf(ZSslSinkEvent::PeerClose).size(), c.peerCloses ? 1u : 0u);
    EXPECT_FALSE(peer->IsClosed()) << "with a TLS sink the owner decides";
    if (c.state == ZSslDecryptState::Renegotiate) {
        EXPECT_EQ(peer->Writes().back(), "HELLO2") << "the peer's request is answered";
    }
    if (c.peerCloses) {
        const ZSslSinkEvent close = tls->EventsOf(ZSslSinkEvent::PeerClose)[0];
        EXPECT_EQ(close.cookie, sslCookie);
        EXPECT_EQ(close.object, sslObject.get());
    }
}

// PeerClosed and NeedMoreData appear with and without output, since output in hand is what
// completes the read for them. EndOfStream completes it with no data at all. The names become part
// of the test names, so they must be unique and contain only characters that GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(
    States, SslSocketDecryptState,
    testing::Values(StateCase{"DataWithRoomLeft", ZSslDecryptState::Data, "xy", true, false},
                    StateCase{"DataFillingTheRead", ZSslDecryptState::Data, "12345678", true, false},
                    StateCase{"PeerClosedAlone", ZSslDecryptState::PeerClosed, "", false, true},
                    StateCase{"PeerClosedAfterData", ZSslDecryptState::PeerClosed, "xy", true, true},
                    StateCase{"Renegotiate", ZSslDecryptState::Renegotiate, "", false, false},
                    StateCase{"NeedMoreData", ZSslDecryptState::NeedMoreData, "", false, false},
                    StateCase{"NeedMoreDataAfterData", ZSslDecryptState::NeedMoreData, "xy", true, false},
                    StateCase{"EndOfStream", ZSslDecryptState::EndOfStream, "", true, false}),
    [](const testing::TestParamInfo<StateCase>& info) { return std::string(info.param.name); });
