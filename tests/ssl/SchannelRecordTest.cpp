#include <algorithm>

#include <gtest/gtest.h>

#include "SchannelFixture.h"
#include "ZFreeRecorder.h"
#include "zutils/ZTlsRecordScan.h"

#include <schannel.h>

namespace {

std::string Record(std::uint8_t type, std::uint8_t minor, const std::string& body)
{
    std::string record;
    record += static_cast<char>(type);
    record += '\x03';
    record += static_cast<char>(minor);
    record += static_cast<char>(body.size() >> 8);
    record += static_cast<char>(body.size() & 0xFF);
    return record + body;
}

// The whole records at the start of bytes, and whether they are all of it.
std::size_t CountRecords(const std::string& bytes, bool& exact)
{
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::size_t count = 0;
    std::size_t at = 0;
    while (ZCheckTlsHeader(data + at, bytes.size() - at) == ZTlsHeader::Valid
           && ZTlsRecordSize(data + at) <= bytes.size() - at) {
        at += static_cast<std::size_t>(ZTlsRecordSize(data + at));
        ++count;
    }
    exact = at == bytes.size();
    return count;
}

}

TEST_F(SchannelTest, EncryptLeavesThePlaintextAlone)
{
    Establish();
    const std::string plain = ZTlsTestPattern(40000);
    ZRef<IBuffer> in = ZAdoptRef<IBuffer>(new ZBasicBuffer(plain.data(), plain.size(), true));
    ZRef<IBuffer> out = ZAdoptRef<IBuffer>(new ZBasicBuffer(std::size_t{0}, false));
    ASSERT_TRUE(Client().Encrypt(in.get(), out.get()));
    EXPECT_TRUE(Bytes(in.get()) == plain) << "the caller's buffer holds what it held";
    EXPECT_EQ(Table().Calls("EncryptMessage"), 3u) << "one call per maximum message";
    const std::string wire = Bytes(out.get());
    bool exact = false;
    EXPECT_EQ(CountRecords(wire, exact), 3u);
    EXPECT_TRUE(exact) << "whole records, closed up to the sizes the provider used";
    EXPECT_TRUE(pair->Deliver(false, wire).data == plain);

    // Nothing to send gives no record and no provider call.
    ZRef<IBuffer> empty = ZAdoptRef<IBuffer>(new ZBasicBuffer(std::size_t{0}, false));
    ASSERT_TRUE(Client().Encrypt(empty.get(), out.get()));
    EXPECT_EQ(out->GetDataLength(), 0u);
    EXPECT_EQ(Table().Calls("EncryptMessage"), 3u);
}

// How received records are taken: whole records straight from the input,
// only an incomplete one kept, and decrypted bytes that do not fit handed
// out first next time.
TEST_F(SchannelTest, ReceivedRecordsAreTakenAsTheyFit)
{
    Establish();
    const std::string one = pair->Encrypt(true, "first record");
    const std::string two = pair->Encrypt(true, "second record");
    const std::string three = pair->Encrypt(true, "third record");

    // Two records and half of a third in one read.
    const std::string read = one + two + three.substr(0, three.size() / 2);
    DecryptResult result = DecryptOnce(Server(), read);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.data, "first recordsecond record");
    EXPECT_EQ(result.consumed, read.size());
    EXPECT_EQ(result.state, ZSslDecryptState::NeedMoreData);
    result = DecryptOnce(Server(), three.substr(three.size() / 2));
    EXPECT_EQ(result.data, "third record");
    EXPECT_EQ(result.consumed, three.size() - three.size() / 2);

    // A reader with less room than a record: the rest of it comes first
    // next time, and the records after it stay with the caller.
    const std::string four = pair->Encrypt(true, "0123456789abcdef");
    const std::string five = pair->Encrypt(true, "after");
    result = DecryptOnce(Server(), four + five, 10);
    EXPECT_EQ(result.data, "0123456789");
    EXPECT_EQ(result.consumed, four.size()) << "nothing is taken that does not fit";
    result = DecryptOnce(Server(), nullptr, 100);
    EXPECT_EQ(result.data, "abcdef");
    EXPECT_EQ(DecryptOnce(Server(), five).data, "after");

    // A kept half record is completed from the next input, and only what
    // completes it is taken.
    const std::string six = pair->Encrypt(true, "sixth record");
    const std::string seven = pair->Encrypt(true, "seventh");
    EXPECT_EQ(DecryptOnce(Server(), six.substr(0, 10)).consumed, 10u);
    result = DecryptOnce(Server(), six.substr(10) + seven, 6);
    EXPECT_EQ(result.data, "sixth ");
    EXPECT_EQ(result.consumed, six.size() - 10) << "the next record stays with the caller";
}

// The end of the stream: clean at a record boundary, cut short inside one.
TEST_F(SchannelTest, TheStreamEndsCleanOrTruncated)
{
    Establish();
    EXPECT_EQ(DecryptOnce(Server(), nullptr).state, ZSslDecryptState::NeedMoreData) << "nothing given";
    EXPECT_EQ(DecryptOnce(Server(), std::string()).state, ZSslDecryptState::EndOfStream) << "at a boundary";
    const std::string record = pair->Encrypt(true, "cut");
    DecryptResult result = DecryptOnce(Server(), record.substr(0, 3));
    EXPECT_EQ(result.consumed, 3u);
    EXPECT_EQ(result.state, ZSslDecryptState::NeedMoreData);
    result = DecryptOnce(Server(), std::string());
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.state, ZSslDecryptState::NeedMoreData) << "a record was cut short";
    EXPECT_EQ(DecryptOnce(Server(), record.substr(3)).data, "cut");
}

// No TLS peer sends such a header, and no later byte makes it a record:
// refused at once, before the provider sees it.
TEST_F(SchannelTest, BytesThatAreNoRecordAreRefused)
{
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"plain text", "HTTP/1.1 400 Bad Request\r\n\r\n"},
        {"an unknown content type", std::string("\x18\x03\x03\x00\x05hello", 10)},
        {"another major version", std::string("\x17\x02\x00\x00\x05hello", 10)},
        {"longer than a record can be", std::string("\x17\x03\x03\xff\xff", 5)},
        {"wrong already in its first byte", std::string("\x01", 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Establish();
        const std::size_t before = Table().Calls("DecryptMessage");
        const DecryptResult result = DecryptOnce(Server(), c.bytes);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, static_cast<std::uint32_t>(SEC_E_DECRYPT_FAILURE));
        EXPECT_EQ(Table().Calls("DecryptMessage"), before);
        pair.reset();
    }
}

// The peer's close_notify as Wine reports it (an alert that decrypts to
// nothing) and as Windows does (context expired), with clear bytes behind
// it in the same read; an empty data record is no close_notify.
TEST_F(SchannelTest, ThePeersCloseNotify)
{
    enum class Form { Wine, Windows };
    for (Form form : {Form::Wine, Form::Windows}) {
        SCOPED_TRACE(form == Form::Wine ? "alert decrypting to nothing" : "context expired");
        Establish();
        if (form == Form::Windows) {
            Table().decrypt = [&](CtxtHandle* context, SecBufferDesc* message) {
                const auto* type = static_cast<const std::uint8_t*>(message->pBuffers[0].pvBuffer);
                const bool alert = type[0] == ZTlsRecord::Alert;
                const SECURITY_STATUS status = Provider().DecryptMessage(context, message, 0, nullptr);
                return alert && status == SEC_E_OK ? SEC_I_CONTEXT_EXPIRED : status;
            };
        }
        const std::string close = pair->ShutdownToken(true);
        ASSERT_FALSE(close.empty());
        DecryptResult result = DecryptOnce(Server(), close + "CLEAR");
        Table().decrypt = nullptr;
        ASSERT_TRUE(result.ok);
        EXPECT_EQ(result.state, ZSslDecryptState::PeerClosed);
        EXPECT_TRUE(result.data.empty());
        EXPECT_EQ(DecryptOnce(Server(), nullptr).data, "CLEAR") << "the clear bytes, unchanged";
        EXPECT_FALSE(pair->ShutdownToken(false).empty()) << "this end's own close_notify is ready";
        pair.reset();
    }
}

TEST_F(SchannelTest, AnEmptyDataRecordIsNoCloseNotify)
{
    Establish();
    // Wine cannot encrypt an empty record; OpenSSL sends them (TLS 1.0).
    const std::string empty = Record(ZTlsRecord::ApplicationData, 3, std::string(24, '\x5A'));
    Table().decrypt = [&](CtxtHandle*, SecBufferDesc* message) -> SECURITY_STATUS {
        // What the provider makes of an empty record: data of no bytes.
        message->pBuffers[0].cbBuffer = 0;
        return SEC_E_OK;
    };
    DecryptResult result = DecryptOnce(Server(), empty);
    Table().decrypt = nullptr;
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.state, ZSslDecryptState::Data);
    EXPECT_EQ(result.consumed, empty.size());
    EXPECT_EQ(pair->Send(true, "goes on").data, "goes on");
}

// After this end's close_notify the peer's last TLS records are stepped
// over, across reads and in every TLS version, and the clear bytes after
// them come through as far as the reader has room.
TEST_F(SchannelTest, AfterThisEndsCloseNotifyDataPassesInTheClear)
{
    const std::string tail = Record(ZTlsRecord::ApplicationData, 3, ZTlsTestPattern(10000))
        + Record(ZTlsRecord::ApplicationData, 1, "tls1.0") + Record(ZTlsRecord::Alert, 2, "\x01\x00")
        + Record(ZTlsRecord::ChangeCipherSpec, 0, "\x01") + Record(ZTlsRecord::Handshake, 4, "hs");
    struct Case {
        const char* name;
        std::size_t piece;
        std::size_t room;
    };
    const Case cases[] = {
        {"in one read", 0, 4096},
        {"in reads of 4096 bytes", 4096, 4096},
        {"in reads of 2 bytes", 2, 4096},
        {"into a reader of 10 bytes", 0, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Establish();
        ASSERT_FALSE(pair->ShutdownToken(true).empty());
        const std::string clear = std::string("PLAIN TEXT AFTER THE SESSION ").append(100, '.');
        const TlsMemoryPair::Received received = pair->Deliver(true, tail + clear, c.piece, c.room);
        EXPECT_TRUE(received.ok);
        EXPECT_EQ(received.data, clear);

        ZRef<IBuffer> plain = ZAdoptRef<IBuffer>(new ZBasicBuffer("clear", 5, false));
        ZRef<IBuffer> out = ZAdoptRef<IBuffer>(new ZBasicBuffer(std::size_t{0}, false));
        ASSERT_TRUE(Client().Encrypt(plain.get(), out.get()));
        EXPECT_EQ(Bytes(out.get()), "clear") << "passed through unchanged";
        pair.reset();
    }
}

TEST_F(SchannelTest, ClearPassThroughCountsOnlyWhatTheReaderTook)
{
    Establish();
    ASSERT_FALSE(pair->ShutdownToken(true).empty());
    const std::string clear(100, 'c');
    const DecryptResult result = DecryptOnce(Client(), clear, 10);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.data, std::string(10, 'c'));
    EXPECT_EQ(result.consumed, 10u);
}

// Data passes in the clear only once this end's own close_notify has been
// handed out: not while it waits after the peer's, and never after a
// failed handshake.
TEST_F(SchannelTest, NothingPassesInTheClearBeforeThisEndEndedTheSession)
{
    Establish();
    ASSERT_EQ(DecryptOnce(Server(), pair->ShutdownToken(true)).state, ZSslDecryptState::PeerClosed);
    ZRef<IBuffer> plain = ZAdoptRef<IBuffer>(new ZBasicBuffer("secret", 6, false));
    ZRef<IBuffer> out = ZAdoptRef<IBuffer>(new ZBasicBuffer(std::size_t{0}, false));
    EXPECT_FALSE(Server().Encrypt(plain.get(), out.get()));
    EXPECT_EQ(out->GetDataLength(), 0u);
    EXPECT_EQ(Code(Server()), static_cast<std::uint32_t>(SEC_E_INVALID_HANDLE));

    std::vector<std::uint8_t> later = {'l', 'a', 't', 'e', 'r'};
    const std::string text(later.begin(), later.end());
    DecryptResult result = DecryptOnce(Server(), &text, 4096, &later);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.consumed, 0u) << "held until this end has ended the session";
    EXPECT_TRUE(result.data.empty());
    EXPECT_EQ(DecryptOnce(Server(), std::string()).state, ZSslDecryptState::EndOfStream);

    EXPECT_FALSE(pair->ShutdownToken(false).empty());
    EXPECT_EQ(DecryptOnce(Server(), text).data, "later");
    ASSERT_TRUE(Server().Encrypt(plain.get(), out.get()));
    EXPECT_EQ(Bytes(out.get()), "secret");
    EXPECT_TRUE(pair->ShutdownToken(false).empty()) << "handed out once";
}

TEST_F(SchannelTest, AfterAFailedHandshakeNothingPasses)
{
    Make(tls12, tls12, L"expired.pfx");
    EXPECT_EQ(pair->Handshake().clientError, static_cast<std::uint32_t>(SEC_E_UNTRUSTED_ROOT));
    ZRef<IBuffer> plain = ZAdoptRef<IBuffer>(new ZBasicBuffer("x", 1, false));
    ZRef<IBuffer> out = ZAdoptRef<IBuffer>(new ZBasicBuffer(std::size_t{0}, false));
    EXPECT_FALSE(Client().Encrypt(plain.get(), out.get()));
    const DecryptResult result = DecryptOnce(Client(), std::string("data"));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, static_cast<std::uint32_t>(SEC_E_INVALID_HANDLE));
    EXPECT_TRUE(pair->ShutdownToken(true).empty());
    EXPECT_EQ(Code(Client()), static_cast<std::uint32_t>(SEC_E_INVALID_HANDLE));
}

// A record assembled from several reads is decrypted where it was kept,
// and that storage is wiped when it is freed.
TEST_F(SchannelTest, AKeptRecordIsWipedWhenFreed)
{
    Establish();
    const std::string secret = std::string("the plaintext that must not linger ").append(3000, 's');
    const std::string record = pair->Encrypt(true, secret);
    ZFreeRecorder freed;
    EXPECT_TRUE(pair->Deliver(false, record, 1000, 512).data == secret);
    pair.reset();
    const std::vector<ZFreeRecorder::Freed> blocks = freed.Blocks();
    const bool keptStorage = std::any_of(blocks.begin(), blocks.end(), [&](const ZFreeRecorder::Freed& block) {
        return block.bytes >= record.size() && block.allZero;
    });
    EXPECT_TRUE(keptStorage) << "no wiped block large enough for the kept record";
}

// What Windows' provider answers for a damaged record (Wine's says
// SEC_E_INTERNAL_ERROR): the reader gets the provider's status, and the
// record is not kept for another try.
TEST_F(SchannelTest, AProvidersRefusalOfARecordIsReportedAsItCame)
{
    for (const SECURITY_STATUS refusal : {SEC_E_MESSAGE_ALTERED, SEC_E_DECRYPT_FAILURE, SEC_E_INTERNAL_ERROR}) {
        SCOPED_TRACE(refusal);
        Establish();
        const std::string record = pair->Encrypt(true, "damaged on the way");
        Table().decrypt = [&](CtxtHandle*, SecBufferDesc*) { return refusal; };
        DecryptResult result = DecryptOnce(Server(), record.substr(0, 10));
        EXPECT_EQ(result.state, ZSslDecryptState::NeedMoreData);
        result = DecryptOnce(Server(), record.substr(10));
        Table().decrypt = nullptr;
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, static_cast<std::uint32_t>(refusal));
        EXPECT_EQ(Server().GetLastError()->GetModule(), GetModuleHandleW(L"secur32.dll"))
            << "explained by the provider's module";
        EXPECT_EQ(DecryptOnce(Server(), nullptr).state, ZSslDecryptState::NeedMoreData) << "nothing kept";
        pair.reset();
    }
}
