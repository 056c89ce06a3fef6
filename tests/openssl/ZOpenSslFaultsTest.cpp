/*
 * Runs pairs of TLS contexts, client and server, and checks them against failing OpenSSL calls,
 * stale queue errors, closed peers, and empty or huge writes. The Faults fixture puts replacement
 * entry points into a forwarding table. These look at the shared global injected and otherwise
 * hand the call to the real function, so tests that need a working session shake hands before they
 * turn a switch on. The remaining tests leave the OpenSSL functions alone and judge the bytes,
 * error codes and trace messages that come out of the contexts.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "ContextPair.h"
#include "ForwardingTable.h"
#include "RecordingContextSink.h"
#include "zutils/IBuffer.h"
#include "zutils/ZBasicBuffer.h"
#include "zutils/ZReportMessageParams.h"
#include "zutils/ZStatusCodes.h"

namespace {

using OpenSslFaults = OpenSslPairTest;

// Leaves an error on this thread's OpenSSL queue, as a failed call of some
// other connection or certificate on the same thread does.
void LeaveStaleError()
{
    const unsigned char garbage[] = {0x30, 0x03, 0x01, 0x02, 0x03};
    const unsigned char* cursor = garbage;
    // d2i_X509 moves the pointer it is given, so it gets a cursor and not the array. A failed
    // parse returns null, which leaves nothing to free.
    OpenSslTest::Ssl().d2i_X509(nullptr, &cursor, sizeof garbage);
}

// SSL_get_error's answer for a session the peer closed.
constexpr int kSslErrorZeroReturn = 6;

// What the replacement entry points below do.
struct Injected {
    // Works on two entry points at once: SSL_write returns 0, and SSL_get_error answers "closed"
    // whatever result it is asked about. A handshake run with this set would be misjudged too.
    bool peerClosedOnWrite = false;
    bool refuseRenegotiation = false;
    bool failContextCreation = false;
    // SSL_write then claims the full length without reading the data or producing a record.
    bool swallowWrites = false;
    // Collects the length of each SSL_write made through the table, by either end of a pair, so a
    // test clears it right before the call it wants to measure.
    std::vector<int> writeLengths;
};
// Global because OpenSSL entry points are plain functions with no argument to carry test state.
// SetUp resets it, so no switch survives into the next test.
Injected injected;

int WriteInjected(SSL* ssl, const void* data, int length)
{
    // Recorded before the switches are looked at, so refused and swallowed writes count as well.
    injected.writeLengths.push_back(length);
    if (injected.peerClosedOnWrite)
        return 0;
    return injected.swallowWrites ? length : ForwardingTable::Real().SSL_write(ssl, data, length);
}

int ErrorInjected(const SSL* ssl, int result)
{
    if (injected.peerClosedOnWrite)
        return kSslErrorZeroReturn;
    return ForwardingTable::Real().SSL_get_error(ssl, result);
}

int RenegotiateInjected(SSL* ssl)
{
    return injected.refuseRenegotiation ? 0 : ForwardingTable::Real().SSL_renegotiate(ssl);
}

SSL_CTX* NewContextInjected(const SSL_METHOD* method)
{
    // Null is how SSL_CTX_new reports failure. The replacement leaves no error on the queue, so
    // the caller has to cope with the bare null.
    return injected.failContextCreation ? nullptr : ForwardingTable::Real().SSL_CTX_new(method);
}

class Faults : public OpenSslFaults {
protected:
    void SetUp() override
    {
        OpenSslFaults::SetUp();
        // Must come before the replacements go in, since they read these switches on their first
        // call.
        injected = Injected();
        forward.table.SSL_write = WriteInjected;
        forward.table.SSL_get_error = ErrorInjected;
        forward.table.SSL_renegotiate = RenegotiateInjected;
        forward.table.SSL_CTX_new = NewContextInjected;
        // Comes last, when the four replacements are in place. Entries not assigned above keep
        // what ForwardingTable put there.
        forward.Install();
    }

    ForwardingTable forward;
};

// A plaintext buffer that claims more bytes than it holds memory for (the
// pages are only reserved), for writes no test could allocate.
class HugeBuffer : public ZUnknown<IBuffer> {
public:
    // MEM_RESERVE takes address space but no memory, and PAGE_NOACCESS makes any read or write of
    // it fault. The buffer is therefore usable only while swallowWrites is on. If the reservation
    // fails, base is null, which the test checks before use.
    explicit HugeBuffer(std::size_t size)
        : size(size), base(static_cast<std::uint8_t*>(VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS)))
    {
    }
    // MEM_RELEASE demands a size of 0 and gives back the whole reservation.
    ~HugeBuffer() override { VirtualFree(base, 0, MEM_RELEASE); }
    std::uint8_t* GetData() override { return base; }
    std::uint8_t* GetBuffer() override { return base; }
    std::size_t GetBufferSize() const override { return size; }
    std::size_t GetDataLength() const override { return size; }
    void SetDataLength(std::size_t) override {}
    std::uint8_t* Append(const void*, std::size_t, std::size_t) override { return nullptr; }

private:
    std::size_t size;
    std::uint8_t* base;
};

}

// A stale error left on the thread's queue by something else never fails a
// healthy connection: the queue is emptied before each call judged by it.
TEST_F(OpenSslFaults, StaleErrorsOnTheQueueFailNothing)
{
    for (std::uint32_t protocol : {ZSslPolicy::Tls12, ZSslPolicy::Tls13}) {
        ZContextPair pair = Pair(protocol, protocol);
        // Set before the handshake, so that the handshake, the data and the shutdown all run with
        // errors being planted.
        pair.beforeCall = LeaveStaleError;
        ASSERT_TRUE(pair.Handshake()) << std::hex << pair.client.failure << " " << pair.server.failure;
        EXPECT_TRUE(pair.Exchange(pair.client, "through a dirty queue"));
        // A TLS record carries at most 16384 bytes of plaintext, so 30000 bytes need at least two
        // records and the write path has more than one chance to trip over a stale error.
        EXPECT_TRUE(pair.Exchange(pair.server, std::string(30000, 'x')));
        ASSERT_TRUE(pair.Shutdown(pair.client)) << std::hex << pair.client.failure;
        EXPECT_TRUE(pair.Pump());
        EXPECT_TRUE(pair.server.peerClosed);
    }
}

TEST_F(Faults, EmptyWriteSendsNothingAndSucceeds)
{
    ZContextPair pair = Pair(kChecking, kChecking);
    ASSERT_TRUE(pair.Handshake());
    injected.writeLengths.clear();
    ZRef<ZBasicBuffer> empty = ZAdoptRef(new ZBasicBuffer(0, false));
    ZRef<ZBasicBuffer> wire = ZAdoptRef(new ZBasicBuffer(16, false));
    // Five bytes are put in first so that the length of 0 checked below proves that Encrypt
    // emptied the output, not merely that it added nothing.
    wire->Append("stale", 5, 0);
    EXPECT_TRUE(pair.client.context->Encrypt(empty.get(), wire.get()));
    EXPECT_EQ(wire->GetDataLength(), 0u);
    // The replacement would have recorded even a length of 0, so an empty list means SSL_write was
    // not called at all.
    EXPECT_TRUE(injected.writeLengths.empty());
    EXPECT_TRUE(pair.Exchange(pair.client, "the connection goes on"));
}

// A write that meets the peer's close_notify is not reported as written.
TEST_F(Faults, PeerClosedDuringAWriteFailsIt)
{
    ZContextPair pair = Pair(kChecking, kChecking);
    ASSERT_TRUE(pair.Handshake());
    // Only now, because the handshake depends on truthful answers from SSL_get_error.
    injected.peerClosedOnWrite = true;
    ZRef<ZBasicBuffer> plain = ZAdoptRef(new ZBasicBuffer("lost", 4, false));
    ZRef<ZBasicBuffer> wire = ZAdoptRef(new ZBasicBuffer(0, false));
    EXPECT_FALSE(pair.client.context->Encrypt(plain.get(), wire.get()));
    EXPECT_EQ(pair.client.context->GetLastError()->GetCode(), static_cast<unsigned>(SEC_E_CONTEXT_EXPIRED));
    EXPECT_EQ(wire->GetDataLength(), 0u);
    // With the switch off again, the second failure has to come from what the context remembers of
    // the first, not from the injection.
    injected.peerClosedOnWrite = false;
    // Nothing goes out in the clear afterwards either.
    EXPECT_FALSE(pair.client.context->Encrypt(plain.get(), wire.get()));
    EXPECT_EQ(wire->GetDataLength(), 0u);
}

// Lengths beyond OpenSSL's int go to it in pieces that add up.
TEST_F(Faults, LargeWritesGoInPieces)
{
    ZContextPair pair = Pair(kChecking, kChecking);
    ASSERT_TRUE(pair.Handshake());
    // 3 << 30 is 3221225472, above the largest int, 2147483647. Cast straight to int it would
    // become -1073741824, which the check for positive lengths below would catch.
    const std::size_t size = std::size_t{3} << 30;
    ZRef<HugeBuffer> plain = ZAdoptRef(new HugeBuffer(size));
    ASSERT_NE(plain->GetData(), nullptr);
    injected.writeLengths.clear();
    // The real SSL_write would read the buffer and fault on its first page.
    injected.swallowWrites = true;
    ZRef<ZBasicBuffer> wire = ZAdoptRef(new ZBasicBuffer(0, false));
    EXPECT_TRUE(pair.client.context->Encrypt(plain.get(), wire.get()));
    injected.swallowWrites = false;
    std::uint64_t total = 0;
    for (int length : injected.writeLengths) {
        EXPECT_GT(length, 0);
        total += static_cast<std::uint64_t>(length);
    }
    EXPECT_EQ(total, size);
    // Two pieces of at most INT_MAX would already cover the size, so this asks for smaller ones,
    // for example three of 1 GiB.
    EXPECT_GE(injected.writeLengths.size(), 3u);
}

// A refused renegotiation leaves everything as it was: no input taken, the
// handshake still done, data going on.
TEST_F(Faults, RefusedRenegotiationChangesNothing)
{
    // TLS 1.2, because TLS 1.3 has no renegotiation.
    ZContextPair pair = Pair(ZSslPolicy::Tls12, ZSslPolicy::Tls12);
    ASSERT_TRUE(pair.Handshake());
    ASSERT_TRUE(pair.Send(pair.server, "waiting for the client"));
    injected.refuseRenegotiation = true;
    // A copy, so the record stays in the client's inbound bytes for the Pump below. ClientStep is
    // offered it as input and must report 0 consumed.
    const std::string waiting = pair.client.inbound;
    std::uint8_t* token = nullptr;
    std::uint64_t tokenLength = 0;
    std::uint64_t consumed = 0;
    EXPECT_FALSE(pair.client.context->ClientStep(reinterpret_cast<const std::uint8_t*>(waiting.data()),
                                                 waiting.size(), &token, &tokenLength, &consumed));
    EXPECT_EQ(pair.client.context->GetLastError()->GetCode(), ZUTILS_E_RENEGOTIATION_FAILED);
    EXPECT_EQ(consumed, 0u);
    EXPECT_TRUE(pair.client.context->IsHandshakeDone());
    // The same record still decrypts, which shows that the refused step neither took it nor
    // disturbed the read state.
    ASSERT_TRUE(pair.Pump());
    EXPECT_EQ(pair.client.received, "waiting for the client");
    EXPECT_TRUE(pair.Exchange(pair.client, "still talking"));
    ASSERT_TRUE(pair.Shutdown(pair.client));
    EXPECT_TRUE(pair.Pump());
    EXPECT_TRUE(pair.server.peerClosed);
}

TEST_F(Faults, ContextCreationFailing)
{
    injected.failContextCreation = true;
    ZRef<ZSslUserContextBase> client = NewOpenSslContext(false, kChecking);
    std::uint8_t* token = nullptr;
    std::uint64_t tokenLength = 0;
    std::uint64_t consumed = 0;
    // A client speaks first, so its first step takes no input. This is the call in which the
    // missing SSL_CTX comes to light.
    EXPECT_FALSE(client->ClientStep(nullptr, 0, &token, &tokenLength, &consumed));
    EXPECT_EQ(client->GetLastError()->GetCode(), static_cast<unsigned>(ERROR_OUTOFMEMORY));
    // Done means ended here, not succeeded: a caller that steps until the handshake is done stops
    // after the failure and has to look at the error.
    EXPECT_TRUE(client->IsHandshakeDone());
    EXPECT_EQ(tokenLength, 0u);
    injected.failContextCreation = false;
    ZContextPair pair = Pair(kChecking, kChecking);
    EXPECT_TRUE(pair.Handshake());
}

// The client names the server (SNI) in ASCII (names compare ignoring case),
// and never names an address or nothing.
TEST_F(OpenSslFaults, ServerNameSentOnlyForHostNames)
{
    using ServerName = const char* (*)(const SSL*, int);
    const auto serverName = OpenSslFunction<ServerName>("SSL_get_servername");
    // A null in sent stands for a client hello without a server name. The second row expects the
    // ASCII (punycode) form of a name with an umlaut.
    const struct {
        const wchar_t* target;
        const char* sent;
    } rows[] = {
        {L"localhost", "localhost"},
        {L"B\u00fccher.Example", "xn--bcher-kva.example"},
        {L"127.0.0.1", nullptr},
        {L"::1", nullptr},
        {L"[::1]", nullptr},
        {L"", nullptr},
    };
    for (const auto& row : rows) {
        // The client leaves the certificate check to the application, so the handshake completes
        // whether or not the certificate fits the target.
        ZContextPair pair = Pair(kTrusting, kChecking, row.target);
        ASSERT_TRUE(pair.Handshake()) << std::hex << pair.client.failure;
        // Asked of the server's SSL object, so it shows what arrived on the wire and not what the
        // client meant to send.
        const char* sent = serverName(OpenSslOf(pair.server)->GetSsl(), 0);
        if (row.sent == nullptr)
            EXPECT_EQ(sent, nullptr) << sent;
        else
            EXPECT_STRCASEEQ(sent, row.sent);
    }
}

// After the peer's close_notify this end writes nothing in the clear until
// its own shutdown has been asked for; then the stream goes on in the clear
// both ways.
TEST_F(OpenSslFaults, ClearPassThroughOnlyAfterThisEndsShutdown)
{
    ZContextPair pair = Pair(kChecking, kChecking);
    ASSERT_TRUE(pair.Handshake());
    ASSERT_TRUE(pair.Shutdown(pair.server));
    ASSERT_TRUE(pair.Pump());
    ASSERT_TRUE(pair.client.peerClosed);
    ZRef<ZBasicBuffer> plain = ZAdoptRef(new ZBasicBuffer("canary", 6, false));
    ZRef<ZBasicBuffer> wire = ZAdoptRef(new ZBasicBuffer(0, false));
    // The close_notify was already read by Pump, so the refusal carries a different code from a
    // write that meets it inside SSL_write (SEC_E_CONTEXT_EXPIRED in
    // PeerClosedDuringAWriteFailsIt).
    EXPECT_FALSE(pair.client.context->Encrypt(plain.get(), wire.get()));
    EXPECT_EQ(pair.client.context->GetLastError()->GetCode(), static_cast<unsigned>(SEC_E_INVALID_HANDLE));
    EXPECT_EQ(wire->GetDataLength(), 0u);
    const std::string clear = "clear bytes";
    ZRef<ZBasicBuffer> out = ZAdoptRef(new ZBasicBuffer(100, false));
    std::uint64_t consumed = 0;
    std::uint32_t state = 0;
    EXPECT_FALSE(pair.client.context->Decrypt(reinterpret_cast<const std::uint8_t*>(clear.data()), clear.size(),
                                              out.get(), &consumed, &state));
    EXPECT_EQ(out->GetDataLength(), 0u);

    // The turning point: the same two calls with the same bytes failed above and succeed from here
    // on.
    ASSERT_TRUE(pair.Shutdown(pair.client));
    EXPECT_TRUE(pair.client.context->Encrypt(plain.get(), wire.get()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(wire->GetData()), wire->GetDataLength()), "canary");
    ASSERT_TRUE(pair.client.context->Decrypt(reinterpret_cast<const std::uint8_t*>(clear.data()), clear.size(),
                                             out.get(), &consumed, &state));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out->GetData()), out->GetDataLength()), clear);
}

// After this end's shutdown the peer's last records (data in flight, its
// close_notify) are stepped over however the reads cut them, header
// included, and only the clear bytes after them come out.
TEST_F(OpenSslFaults, PeerRecordsAfterThisEndsShutdownAreSteppedOverInAnyPieces)
{
    // A record header is 5 bytes long. Pieces of 1 to 4 cut the header itself, 7 ends two bytes
    // into a body, and 4096 takes all the waiting bytes at once.
    for (std::size_t piece : {1u, 2u, 3u, 4u, 7u, 29u, 4096u}) {
        ZContextPair pair = Pair(kChecking, kChecking);
        ASSERT_TRUE(pair.Handshake());
        ASSERT_TRUE(pair.Pump());
        ASSERT_TRUE(pair.Shutdown(pair.client));
        // Throws away the client's close_notify, so the server does not learn of the shutdown and
        // still sends data as if it were in flight.
        pair.server.inbound.clear();
        ASSERT_TRUE(pair.Send(pair.server, "in flight when the client closed"));
        ASSERT_TRUE(pair.Shutdown(pair.server));
        // The first two bytes match the start of an application data record, so they alone cannot
        // tell where the records end. The space after \x03 also ends the hex escape, which would
        // otherwise swallow the c of "clear".
        pair.client.inbound += "\x17\x03 clear bytes that look like a record";
        pair.piece = piece;
        ASSERT_TRUE(pair.Pump()) << piece << " " << std::hex << pair.client.failure;
        EXPECT_EQ(pair.client.received, "\x17\x03 clear bytes that look like a record") << piece;
    }
}

// The provider's error text is formed per call: failing handshakes on two
// threads at once each trace their own reason.
TEST_F(OpenSslFaults, ErrorTextsOfConcurrentFailuresStayApart)
{
    // Makes one of two different handshake failures and hands back the server's first provider
    // error text, or an empty string when none was traced. Everything it touches is local, so two
    // threads can run it side by side.
    auto failOnce = [this](bool protocols, std::wstring& text) {
        ZContextPair pair = protocols ? Pair(ZSslPolicy::Tls13, ZSslPolicy::Tls12)
                                     : ZContextPair(NewOpenSslContext(false, kTrusting),
                                                   NewOpenSslContext(true, kChecking));
        ZRef<RecordingContextSink> sink = ZAdoptRef(new RecordingContextSink());
        pair.server.context->SetUserSink(sink.get());
        pair.Handshake();
        // The sink is declared after the pair and so released before it; the context must not be
        // left pointing at it.
        pair.server.context->SetUserSink(nullptr);
        const auto errors = sink->Of(ZUTILS_I_TLS_PROVIDER_ERROR);
        text.clear();
        if (!errors.empty() && !errors[0].inserts.empty())
            text = errors[0].inserts[0];
    };
    std::wstring versions;
    std::wstring ciphers;
    failOnce(true, versions);
    failOnce(false, ciphers);
    ASSERT_FALSE(versions.empty());
    ASSERT_FALSE(ciphers.empty());
    // These two texts, taken one after the other, are the reference. If they were equal, a mix-up
    // between the threads would go unseen.
    ASSERT_NE(versions, ciphers);
    std::atomic<int> wrong{0};
    auto run = [&](bool protocols, const std::wstring& expected) {
        for (int i = 0; i < 100; ++i) {
            std::wstring text;
            failOnce(protocols, text);
            if (text != expected)
                ++wrong;
        }
    };
    std::thread first(run, true, versions);
    std::thread second(run, false, ciphers);
    // The threads use run's captures, wrong among them, by reference, so both must end before
    // these locals do.
    first.join();
    second.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(OpenSslFaults, HandshakeTraces)
{
    ZContextPair pair = Pair(kChecking, kChecking);
    ZRef<RecordingContextSink> sink = ZAdoptRef(new RecordingContextSink());
    pair.client.context->SetUserSink(sink.get());
    ASSERT_TRUE(pair.Handshake());
    pair.client.context->SetUserSink(nullptr);
    const auto ready = sink->Of(ZUTILS_I_TLS_CREDENTIALS_READY);
    // A fatal check, because the lines below index the first entry.
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].inserts[1], std::to_wstring(kChecking));
    EXPECT_NE(ready[0].inserts[0].find(L"OpenSSL"), std::wstring::npos);
    EXPECT_FALSE(sink->Of(ZUTILS_I_TLS_HANDSHAKE_SENT).empty());
    EXPECT_FALSE(sink->Of(ZUTILS_I_TLS_HANDSHAKE_RECEIVED).empty());
    const auto check = sink->Of(ZUTILS_I_TLS_CERTIFICATE_CHECK);
    ASSERT_EQ(check.size(), 1u);
    EXPECT_EQ(check[0].inserts[0], L"0");
    EXPECT_EQ(check[0].inserts[1].size(), 8u);
    EXPECT_NE(check[0].inserts[2].find(L"CN=localhost"), std::wstring::npos);
    const auto established = sink->Of(ZUTILS_I_TLS_SESSION_ESTABLISHED);
    ASSERT_EQ(established.size(), 1u);
    EXPECT_EQ(established[0].level, static_cast<std::int64_t>(ZSslTraceSummary));
    // The text has two characters for each byte of the length given in the next insert: a length
    // of 32 goes with 64 characters.
    EXPECT_EQ(established[0].inserts[0].size(), 2 * std::stoul(established[0].inserts[1]));
    EXPECT_EQ(established[0].inserts[2], L"0");
}
