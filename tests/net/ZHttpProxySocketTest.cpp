/*
 * Runs ZHttpProxySocket above a scripted lower socket and checks the CONNECT request it sends, how
 * it reads the proxy's answer, the bytes it passes on and the error codes it reports. A test
 * scripts the lower socket first, then connects, lets pending work finish with Settle and compares
 * the recorded calls and events. The answer rules are tested twice: through the whole layer with
 * the table answerCases, and on ZHttpProxyAnswer alone, where random answers are compared with a
 * simple byte-by-byte model. The remaining tests cover destinations, proxy settings, failures and
 * the unescaping of request text.
 */
#include <chrono>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ProxyLayerFixture.h"
#include "zutils/ZAddressIPv6.h"
#include "zutils/ZHttpProxyAnswer.h"
#include "zutils/ZHttpProxySocket.h"
#include "zutils/ZStatusCodes.h"

namespace {

constexpr std::uint64_t connectCookie = 0xC0FFEE;
// This and data3000 must stay above answerCases, whose entries are built from them: objects at
// namespace scope are initialised in the order of their definitions.
const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";

// Makes text in which lost, repeated or shifted bytes show. Stepping by 7 visits all 26 letters
// before one returns, and i / 26 moves the next run on by one, so byte 0 is 'a' but byte 26 is
// 'b'. The whole pattern repeats only after 676 bytes.
std::string Pattern(std::size_t count)
{
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return bytes;
}

// A status line and one padding header line making a header of exactly
// total bytes, the empty line included.
std::string HeaderOfSize(std::size_t total)
{
    const std::string status = "HTTP/1.1 200 OK\r\n";
    // Everything but the padding: 17 bytes of status line and 7 for "X: " and the two line ends.
    // So total must be at least 24, or the subtraction below wraps round; 65536 gives 65512 bytes
    // of padding.
    const std::size_t fixed = status.size() + std::string("X: \r\n\r\n").size();
    return status + "X: " + std::string(total - fixed, 'p') + "\r\n\r\n";
}

// What the lower socket delivers once the bytes of the answer are used up. With Nothing, the layer
// has to reach its verdict from those bytes alone.
enum class End { Nothing, PeerClose, ReadError };

struct AnswerCase {
    const char* name;
    // A std::string, because an answer may hold zero bytes; the Garbage case passes its length for
    // that reason.
    std::string answer;
    // Scripts a separate read for each byte, so that the parser has to carry its state across
    // every possible split.
    bool byteByByte;
    End end;
    // The error the connect must report, 0 for an open tunnel.
    std::uint32_t code;
    // What the layer above reads first once the tunnel is up.
    std::string after;
    // Whether the first bytes of after came in the read that ended the
    // header, so that the layer hands them out without reading below.
    bool kept = false;
};

// The test framework requires names that are unique and made of letters and digits, so new table
// entries have to follow that.
std::string CaseName(const testing::TestParamInfo<AnswerCase>& info)
{
    return info.param.name;
}

// Found by the test framework when it prints a parameter. Without it a failure would print the
// struct's raw bytes.
void PrintTo(const AnswerCase& c, std::ostream* out)
{
    *out << c.name;
}

const std::string data3000 = Pattern(3000);

// A bad status line is refused as soon as its CR LF is in, which is why AuthenticationRequired
// needs neither an empty line nor a close. A good one still waits for the empty line. A close
// before the verdict gives 0xE104001D, while a read error is passed on with its own number, as in
// ReadFailed. The header may take up to 64 * 1024 bytes with its empty line, and one byte more is
// refused.
const AnswerCase answerCases[] = {
    {"Established", established, false, End::Nothing, 0, ""},
    {"EstablishedByteByByte", established, true, End::Nothing, 0, ""},
    {"HeaderLinesIgnored", "HTTP/1.0 200 OK\r\nVia: 1.1 proxy\r\nProxy-Agent: test/1\r\n\r\n", true, End::Nothing, 0,
     ""},
    {"ReasonMayBeEmpty", "HTTP/1.1 200 \r\n\r\n", false, End::Nothing, 0, ""},
    {"LoneCarriageReturnInALine", "HTTP/1.1 200 OK\rX\r\n\r\n", false, End::Nothing, 0, ""},
    {"DataRightAfterTheHeader", established + "SSH-2.0-server\r\n", false, End::Nothing, 0, "SSH-2.0-server\r\n", true},
    {"DataAfterTheHeaderByteByByte", established + "xyz", true, End::Nothing, 0, "xyz"},
    {"DataBeyondTheFirstRead", established + data3000, false, End::Nothing, 0, data3000, true},
    // The header fills its last read exactly: the data comes in the next.
    {"HeaderAtTheBound", HeaderOfSize(64 * 1024) + "tail", false, End::Nothing, 0, "tail"},
    {"HeaderJustBelowTheBound", HeaderOfSize(64 * 1024 - 1) + "tail", false, End::Nothing, 0, "tail", true},
    {"NoSecondSpace", "HTTP/1.0 200\r\n\r\n", false, End::Nothing, 0xE104001C, ""},
    {"AuthenticationRequired", "HTTP/1.0 407 Proxy Authentication Required\r\n", false, End::Nothing, 0xE104001E, ""},
    {"AuthenticationRequiredBeforeTheRest",
     "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", true, End::Nothing,
     0xE104001E, ""},
    {"BadGateway", "HTTP/1.1 502 Bad Gateway\r\n\r\n", false, End::Nothing, 0xE104001F, ""},
    {"Forbidden", "HTTP/1.1 403 Forbidden\r\n\r\n", false, End::Nothing, 0xE104001C, ""},
    {"CodeNotExactly200", "HTTP/1.1 2000 OK\r\n\r\n", false, End::Nothing, 0xE104001C, ""},
    {"NoCodeBetweenSpaces", "HTTP/1.1  200 OK\r\n\r\n", false, End::Nothing, 0xE104001C, ""},
    {"SpaceTooEarly", "HTTP/ 200 OK\r\n\r\n", false, End::Nothing, 0xE104001C, ""},
    {"NotHttp", "SSH-2.0-OpenSSH\r\n\r\n", false, End::Nothing, 0xE104001C, ""},
    {"LowerCaseProtocol", "http/1.1 200 OK\r\n\r\n", false, End::Nothing, 0xE104001C, ""},
    {"EmptyStatusLine", "\r\n\r\n", false, End::Nothing, 0xE104001C, ""},
    {"Garbage", std::string("\x16\x03\x01\x00\x05hello\r\n", 12), false, End::Nothing, 0xE104001C, ""},
    // Line ends are CR LF: an answer with LF alone never ends its header.
    {"LineFeedsOnly", "HTTP/1.1 200 OK\n\n", false, End::PeerClose, 0xE104001D, ""},
    {"ClosedAfterTheStatusLine", "HTTP/1.1 200 OK\r\n", false, End::PeerClose, 0xE104001D, ""},
    {"ClosedBeforeAnything", "", false, End::PeerClose, 0xE104001D, ""},
    {"ReadFailed", "HTTP/1.1 200", false, End::ReadError, 10054, ""},
    {"HeaderOverTheBound", HeaderOfSize(64 * 1024 + 1) + "tail", false, End::Nothing, 0xE104001C, ""},
    {"EndlessHeader", "HTTP/1.1 200 OK\r\n" + std::string(200 * 1024, 'h'), false, End::Nothing, 0xE104001C, ""},
};

}

class HttpProxySocket : public ProxyLayerFixture<ZHttpProxySocket> {
protected:
    // The lower connect is scripted to succeed before the layer is told to connect. Reads may be
    // scripted earlier still, as ParsedAcrossReads does. The caller has to call Settle before it
    // looks at events.
    void Start(const char* host = "dest.example", std::uint16_t port = 443)
    {
        Build();
        peer->ScriptConnect(0);
        layer->ConnectByName(connectCookie, host, port, 0);
    }

    std::vector<ZSinkEvent> Connects() { return EventsOf(ZSinkEvent::Connect); }
};

class HttpProxyAnswer : public HttpProxySocket, public testing::WithParamInterface<AnswerCase> {};

TEST_P(HttpProxyAnswer, ParsedAcrossReads)
{
    // One body serves accepted and refused answers. Request, single connect event and the end of
    // reading are checked for both; then a refused tunnel must refuse reads, and an open one must
    // deliver the early bytes followed by whatever the destination sends.
    const AnswerCase& c = GetParam();
    if (c.byteByByte) {
        for (char ch : c.answer)
            peer->ScriptRead(std::string(1, ch));
    } else if (!c.answer.empty()) {
        peer->ScriptRead(c.answer);
    }
    if (c.end == End::PeerClose)
        peer->ScriptPeerClose();
    if (c.end == End::ReadError)
        peer->ScriptReadError(10054);
    Start();
    Settle();

    EXPECT_EQ(peer->Writes(), std::vector<std::string>{"CONNECT dest.example:443 HTTP/1.0\r\n\r\n"});
    ASSERT_EQ(Connects().size(), 1u);
    EXPECT_EQ(Connects()[0].cookie, connectCookie);
    EXPECT_EQ(Connects()[0].error, c.code);
    EXPECT_EQ(peer->PendingReads(), 0u) << "nothing is read after the verdict";
    if (c.code != 0) {
        // After a refused answer the layer must not act as a tunnel, so a read fails with an error
        // and does not reach the proxy's remaining bytes.
        layer->Read(1, NewBuffer(16));
        Settle();
        EXPECT_EQ(EventsOf(ZSinkEvent::Read).back().error, 0xE1040006u);
        return;
    }
    // Counted after the verdict and before the first read from above, so that any increase is due
    // to that read.
    const std::size_t readsBelow = PeerReads();
    if (!c.after.empty()) {
        Call([&] { layer->Read(1, NewBuffer(4096)); });
        Settle();
        // Even when the bytes are already at hand, the completion has to come after Read has
        // returned, so a caller is not re-entered from its own call.
        EXPECT_EQ(completedInsideCall, 0);
        if (c.kept) {
            EXPECT_EQ(PeerReads(), readsBelow) << "the first read takes the bytes that came with the answer";
        }
        // The first read may return fewer bytes than are due, as with data3000, so it is checked
        // as a prefix and ReadAbove fetches the remainder.
        const std::string first = EventsOf(ZSinkEvent::Read).back().data;
        EXPECT_EQ(first, c.after.substr(0, first.size()));
        EXPECT_EQ(first + ReadAbove(c.after.size() - first.size()), c.after);
    }
    // Once the early bytes are used up, reads must pass through to the lower socket.
    peer->ScriptRead("from the destination");
    EXPECT_EQ(ReadAbove(20), "from the destination");
}

INSTANTIATE_TEST_SUITE_P(Answers, HttpProxyAnswer, testing::ValuesIn(answerCases), CaseName);

namespace {

// The answer rules read straight from their table, one byte at a time: the
// oracle for the parser, which reads lines in bulk.
struct Reading {
    ZHttpProxyAnswer::Verdict verdict = ZHttpProxyAnswer::Verdict::NeedMore;
    // Set together with Rejected and 0 otherwise.
    std::uint32_t refusal = 0;
    // Where the destination's bytes start, after Accepted.
    std::size_t end = 0;
};

// Gives 0 for an accepted status line and the error code otherwise. In "HTTP/1.1 200 OK" the first
// space is at 8 and the second at 12, so the code is the three characters from 9.
std::uint32_t RefusalOfStatusLine(const std::string& line)
{
    const std::size_t first = line.find(' ');
    // The space has to be at index 6 or later, so that at least one character follows "HTTP/", and
    // something must follow the space itself. "HTTP/ 200 OK" has its space at 5 and fails.
    const bool shaped = line.size() > 5 && line.compare(0, 5, "HTTP/") == 0 && first != std::string::npos &&
                        first >= 6 && first + 1 < line.size();
    // A second space is required even when no reason follows it: "HTTP/1.1 200 " passes and
    // "HTTP/1.0 200" does not.
    const std::size_t second = shaped ? line.find(' ', first + 1) : std::string::npos;
    if (second == std::string::npos)
        return 0xE104001C;
    // Compared as text and in full, so "2000" is not taken for 200, and two spaces in a row give
    // an empty code that matches nothing.
    const std::string code = line.substr(first + 1, second - first - 1);
    if (code == "200")
        return 0;
    return code == "407" ? 0xE104001E : code == "502" ? 0xE104001F : 0xE104001C;
}

Reading ReadByTheTable(const std::string& answer)
{
    using Verdict = ZHttpProxyAnswer::Verdict;
    // State 0 is inside a line, 1 after a CR there, 2 at the start of a line after CR LF, and 3
    // after a CR at that start. An LF in state 3 ends the header.
    int state = 0;
    std::string line;
    for (std::size_t i = 0; i < answer.size(); ++i) {
        // Here i + 1 counts the bytes including this one, so a header of exactly MaxHeader bytes
        // can still be accepted. The check comes before the byte is used, so an end found one byte
        // too late does not count.
        if (i + 1 > ZHttpProxyAnswer::MaxHeader)
            return {Verdict::Rejected, 0xE104001C, 0};
        const char byte = answer[i];
        switch (state) {
        case 0:
            if (byte == '\r')
                state = 1;
            else
                line += byte;
            break;
        case 1:
            if (byte == '\n') {
                // The line is not cleared between lines, so header lines are appended to the
                // status line and judged with it. That cannot change the result: once the status
                // line has passed, its first two spaces and the code between them stay where they
                // are.
                if (const std::uint32_t refusal = RefusalOfStatusLine(line))
                    return {Verdict::Rejected, refusal, 0};
                state = 2;
            } else {
                // The CR before this byte was not a line end and is left out of the text. The byte
                // itself is added even if it is another CR, so CR CR LF does not end a line.
                line += byte;
                state = 0;
            }
            break;
        case 2:
            // Any byte but CR begins an ordinary header line. It is not stored, as nothing after
            // the status line affects the verdict.
            state = byte == '\r' ? 3 : 0;
            break;
        default:
            // The LF is the last byte of the header, so the destination's bytes begin one further
            // on. "HTTP/1.1 200 OK" with its two line ends is 19 bytes long: the LF is at index 18
            // and end is 19.
            if (byte == '\n')
                return {Verdict::Accepted, 0, i + 1};
            state = 0;
            break;
        }
    }
    // The bytes ran out before a verdict, which is the NeedMore default of Reading.
    return {};
}

// Answers near the ones proxies send, then damaged at random: status lines
// of every kind, header lines, line ends of every kind, now and then a
// header past the bound, and bytes after the header.
class AnswerMaker {
public:
    // With a fixed seed the same calls give the same answers, so the round number in a failure
    // message is enough to find the answer again.
    explicit AnswerMaker(std::uint32_t seed) : random(seed) {}

    std::string Next()
    {
        static const char* const statusLines[] = {
            "HTTP/1.1 200 Connection established", "HTTP/1.0 200 OK", "HTTP/1.1 200 ", "HTTP/1.0 200",
            "HTTP/1.1 407 Proxy Authentication Required", "HTTP/1.0 502 Bad Gateway", "HTTP/1.1 403 Forbidden",
            "HTTP/1.1  200 OK", "HTTP/ 200 OK", "http/1.1 200 OK", "HTTP/1.1 2000 OK", "SSH-2.0-server", ""};
        // The first three are accepted, and come up half of the time.
        std::string answer = Below(6) == 0   ? Noise(Below(40))
                             : Below(2) == 0 ? statusLines[Below(3)]
                                             : statusLines[Below(std::size(statusLines))];
        answer += LineEnd();
        for (std::size_t lines = Below(4); lines > 0; --lines) {
            answer += Below(4) == 0 ? Noise(Below(30)) : "X-Header: " + std::string(Below(60), 'v');
            answer += LineEnd();
        }
        // The padding runs from 40 below MaxHeader to 39 above it, so with the other lines added
        // the header ends on either side of the bound.
        if (Below(50) == 0)
            answer += "X: " + std::string(ZHttpProxyAnswer::MaxHeader - 40 + Below(80), 'p') + "\r\n";
        // One answer in eight goes without the empty line, which is the main source of answers
        // that stay at NeedMore.
        if (Below(8) != 0)
            answer += LineEnd();
        answer += Noise(Below(3) == 0 ? Below(64) : 0);
        // A quarter of the answers may get up to three bytes overwritten at any position, in the
        // status line and line ends as well as in the data behind them.
        for (std::size_t damage = Below(4) == 0 ? Below(4) : 0; damage > 0 && !answer.empty(); --damage)
            answer[Below(answer.size())] = static_cast<char>(Below(256));
        return answer;
    }

    // Pieces of random sizes, some of one byte, adding up to total.
    std::vector<std::size_t> Pieces(std::size_t total)
    {
        std::vector<std::size_t> pieces;
        for (std::size_t used = 0; used < total;) {
            // The minimum cuts the last piece to what is left, so the sizes add up to total
            // exactly. No piece is empty, so the loop ends.
            const std::size_t size = std::min(total - used, Below(3) == 0 ? 1 : 1 + Below(200));
            pieces.push_back(size);
            used += size;
        }
        return pieces;
    }

private:
    // The bound must not be 0. Taking the remainder, and not a library distribution, keeps the
    // sequence the same with any standard library.
    std::size_t Below(std::size_t bound) { return static_cast<std::size_t>(random() % bound); }

    // Mostly CR LF; now and then a lone LF, a lone CR or CR CR LF.
    const char* LineEnd()
    {
        static const char* const odd[] = {"\n", "\r", "\r\r\n"};
        return Below(8) == 0 ? odd[Below(std::size(odd))] : "\r\n";
    }

    std::string Noise(std::size_t count)
    {
        // Characters that occur in real answers, so that noise sometimes gets past the first
        // checks of the parser. The terminating zero is left out by the - 1 below.
        static const char alphabet[] = "HTP/1.0 2045\r\n:x";
        std::string bytes;
        for (std::size_t i = 0; i < count; ++i)
            bytes += Below(2) == 0 ? alphabet[Below(sizeof alphabet - 1)] : static_cast<char>(Below(256));
        return bytes;
    }

    std::mt19937 random;
};

// The verdict, refusal and end of header the parser reaches when fed
// answer in the given pieces; later pieces after the verdict must change
// nothing.
Reading Parse(const std::string& answer, const std::vector<std::size_t>& pieces)
{
    ZHttpProxyAnswer parser;
    Reading reading;
    std::size_t offset = 0;
    for (std::size_t piece : pieces) {
        std::size_t consumed = 0;
        const auto* data = reinterpret_cast<const std::uint8_t*>(answer.data()) + offset;
        const ZHttpProxyAnswer::Verdict verdict = parser.Feed(data, piece, consumed);
        // The verdict of an earlier piece stands: feeding more must repeat it and take nothing, so
        // that bytes meant for the destination are not swallowed.
        if (reading.verdict != ZHttpProxyAnswer::Verdict::NeedMore) {
            EXPECT_EQ(verdict, reading.verdict) << "the verdict changed";
            EXPECT_EQ(consumed, 0u) << "bytes were taken after the verdict";
        } else {
            EXPECT_LE(consumed, piece);
            // While the parser wants more it must have taken the whole piece, since the caller
            // does not offer the same bytes again.
            if (verdict == ZHttpProxyAnswer::Verdict::NeedMore) {
                EXPECT_EQ(consumed, piece);
            }
            reading.verdict = verdict;
            // Turns the position within the piece into one within the answer. A header of 19 bytes
            // fed as 10 and 20 takes 10, then 9, and ends at 10 + 9 = 19.
            reading.end = offset + consumed;
        }
        offset += piece;
    }
    reading.refusal = parser.GetRefusal();
    return reading;
}

}

// Answers made and damaged at random (fixed seed), read whole and in random
// pieces, must come out as the byte-by-byte reading of the rules says.
// Bounded by rounds and by time, whichever ends first.
TEST(HttpProxyAnswerFuzz, AnyAnswerInAnyPiecesReadsAsTheRulesSay)
{
    constexpr int rounds = 20000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    AnswerMaker maker(20251224);
    // Counts the expected verdicts, indexed by the value of the enumerator. Without the check at
    // the end, a change to AnswerMaker could leave a verdict untested while the test still passed.
    int verdicts[3] = {};
    for (int round = 0; round < rounds && std::chrono::steady_clock::now() < deadline; ++round) {
        const std::string answer = maker.Next();
        SCOPED_TRACE(testing::Message() << "round " << round << ", " << answer.size() << " bytes");
        const Reading expected = ReadByTheTable(answer);
        ++verdicts[static_cast<int>(expected.verdict)];
        // The answer goes in once as a single piece and once in random ones, each time into a new
        // parser. Pieces draws from the same generator as Next, so it is part of the repeatable
        // sequence.
        for (const std::vector<std::size_t>& pieces : {std::vector<std::size_t>{answer.size()}, maker.Pieces(answer.size())}) {
            const Reading read = Parse(answer, pieces);
            ASSERT_EQ(read.verdict, expected.verdict);
            // The end is compared for accepted answers alone: the model leaves it at 0 otherwise,
            // while Parse records how far the parser got.
            if (expected.verdict == ZHttpProxyAnswer::Verdict::Accepted) {
                ASSERT_EQ(read.end, expected.end) << "the destination's bytes start elsewhere";
            }
            if (expected.verdict == ZHttpProxyAnswer::Verdict::Rejected) {
                ASSERT_EQ(read.refusal, expected.refusal);
            }
        }
    }
    // The made answers reach every verdict.
    for (int count : verdicts)
        EXPECT_GT(count, 0);
}

TEST_F(HttpProxySocket, RequestForEachFormOfDestination)
{
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas may not capture. They can still use
        // connectCookie, which is a constant.
        void (*connect)(ISocket*);
        const char* request;
    };
    const Case cases[] = {
        {"name", [](ISocket* s) { s->ConnectByName(connectCookie, "host", 8443, 0); },
         "CONNECT host:8443 HTTP/1.0\r\n\r\n"},
        {"name, extended form", [](ISocket* s) { s->ConnectByNameEx(connectCookie, "host", 8443, 0); },
         "CONNECT host:8443 HTTP/1.0\r\n\r\n"},
        {"IPv4 address",
         [](ISocket* s) {
             // The address ends with the lambda, so the layer has to take what it needs from it
             // before Connect returns.
             ZAddressIPv4 address;
             address.Parse("127.0.0.1", 22);
             s->Connect(connectCookie, &address);
         },
         "CONNECT 127.0.0.1:22 HTTP/1.0\r\n\r\n"},
        // An IPv6 literal goes into brackets, as the authority form wants it.
        {"IPv6 address",
         [](ISocket* s) {
             ZAddressIPv6 address;
             address.Parse("::1", 443);
             s->Connect(connectCookie, &address);
         },
         "CONNECT [::1]:443 HTTP/1.0\r\n\r\n"},
        {"IPv6 text", [](ISocket* s) { s->ConnectByName(connectCookie, "2001:db8::7", 8443, 0); },
         "CONNECT [2001:db8::7]:8443 HTTP/1.0\r\n\r\n"},
        {"IPv6 text in brackets", [](ISocket* s) { s->ConnectByName(connectCookie, "[::1]", 443, 0); },
         "CONNECT [::1]:443 HTTP/1.0\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZScriptedSocket* below = new ZScriptedSocket;
        auto* proxy = new ZHttpProxySocket(proxyAddress, below);
        below->ScriptConnect(0);
        c.connect(proxy);
        Settle();
        EXPECT_EQ(below->Writes(), std::vector<std::string>{c.request});
        // Index 0 is the SetSink call made when the layer was put on top. The lower socket must be
        // opened and connected to the proxy's address; the destination appears in the request text
        // alone.
        EXPECT_EQ(below->Calls()[1], "Open 127.0.0.1:3128");
        EXPECT_EQ(below->Calls()[2], "Connect 127.0.0.1:3128");
        // Closing and settling come before the references are given up, so that work still queued
        // finds both sockets alive.
        proxy->Close();
        Settle();
        below->Release();
        proxy->Release();
    }
}

TEST_F(HttpProxySocket, SettingsNeedAProxyAddressOrNameAndPort)
{
    struct Case {
        const char* host;
        std::uint16_t port;
        std::uint32_t error;
    };
    // Host and port are both needed, and either one missing gives the same error.
    const Case cases[] = {{"", 3128, 0xE1040038}, {"proxy", 0, 0xE1040038}, {"proxy", 3128, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
        // No proxy address is given, so the layer depends on SetProxyHost. A new stack for each
        // case keeps calls and events from adding up.
        CaseStack stack(*this, nullptr);
        ZScriptedSocket* below = stack.below.get();
        auto* proxy = stack.proxy.get();
        ZRecordingSink* sink = stack.sink.get();
        proxy->SetProxyHost(c.host, c.port);
        proxy->ConnectByName(connectCookie, "dest", 443, 0);
        if (c.error != 0) {
            ASSERT_EQ(sink->Count(), 1u) << "reported before ConnectByName returned";
            EXPECT_EQ(sink->Events()[0].error, c.error);
            EXPECT_EQ(below->Calls(), std::vector<std::string>{"SetSink"});
        } else {
            // The proxy's name goes to the lower socket unresolved; looking it up is left to that
            // layer.
            EXPECT_EQ(below->Calls().back(), "ConnectByName proxy:3128 0");
        }
    }
}

// A destination that would add lines to the request never reaches the
// proxy: nothing at all is sent.
TEST_F(HttpProxySocket, DestinationsThatWouldReshapeTheRequestAreRefused)
{
    struct Case {
        const char* name;
        const char* host;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"CR LF and a header", "dest\r\nProxy-Authorization: Basic eA==", 443},
        {"second request", "dest:443 HTTP/1.0\r\n\r\nGET / HTTP/1.0", 443},
        {"lone LF", "dest\nX: 1", 443},
        {"space", "dest 443", 443},
        {"tab", "dest\t1", 443},
        {"other control character", "dest\x01", 443},
        {"DEL", "dest\x7f", 443},
        {"empty host", "", 443},
        {"no host", nullptr, 443},
        {"port 0", "dest", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaseStack stack(*this, proxyAddress);
        ZScriptedSocket* below = stack.below.get();
        auto* proxy = stack.proxy.get();
        ZRecordingSink* sink = stack.sink.get();
        // A connect would succeed if it were tried, so the empty record below shows a refusal by
        // the layer and not a failure beneath it.
        below->ScriptConnect(0);
        proxy->ConnectByName(connectCookie, c.host, c.port, 0);
        ASSERT_EQ(sink->Count(), 1u) << "reported before ConnectByName returned";
        EXPECT_EQ(sink->Events()[0].cookie, connectCookie);
        EXPECT_EQ(sink->Events()[0].error, ZUTILS_E_PROXY_DESTINATION_INVALID);
        // Gives queued work the chance to run, so that a connect started late would show up in the
        // calls.
        Settle();
        EXPECT_EQ(below->Calls(), std::vector<std::string>{"SetSink"});
        EXPECT_TRUE(below->Written().empty());
    }
}

TEST_F(HttpProxySocket, ConnectAndWriteFailuresHaveTheirOwnCodes)
{
    struct Case {
        const char* name;
        std::uint32_t connectError;
        std::uint32_t writeError;
        std::uint32_t expected;
    };
    // Both connect errors become one code that tells of an unreachable proxy, whatever the cause
    // below. A request that could not be written has the same code as an answer that makes no
    // sense.
    const Case cases[] = {
        {"connection refused", 0xE104000D, 0, 0xE104001D},
        {"timed out", 0xE1040004, 0, 0xE104001D},
        {"request write failed", 0, 0xE104000A, 0xE104001C},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaseStack stack(*this, proxyAddress);
        ZScriptedSocket* below = stack.below.get();
        auto* proxy = stack.proxy.get();
        ZRecordingSink* sink = stack.sink.get();
        below->ScriptConnect(c.connectError);
        // A write result is scripted only where the connect succeeds, since a failed connect leads
        // to no write.
        if (c.writeError != 0)
            below->ScriptWrite(c.writeError);
        proxy->ConnectByName(connectCookie, "dest", 443, 0);
        Settle();
        ASSERT_EQ(sink->Count(), 1u);
        EXPECT_EQ(sink->Events()[0].cookie, connectCookie);
        EXPECT_EQ(sink->Events()[0].error, c.expected);
        EXPECT_EQ(below->PendingReads(), 0u);
    }
}

TEST_F(HttpProxySocket, RequestTravelsInOneWipedBuffer)
{
    struct SecureCheck : ZScriptedSocket {
        // Looks at the buffer while it is being handed over and then lets the scripted socket
        // record the write as usual. A buffer of another type counts as not secure.
        void Write(std::uint64_t cookie, IBuffer* buffer) override
        {
            auto* basic = dynamic_cast<ZBasicBuffer*>(buffer);
            secure = basic && basic->IsSecure();
            ZScriptedSocket::Write(cookie, buffer);
        }
        // Describes the last write, which is why the test also requires that there was exactly
        // one.
        bool secure = false;
    };
    auto* below = new SecureCheck;
    auto* proxy = new ZHttpProxySocket(proxyAddress, below);
    below->ScriptConnect(0);
    proxy->ConnectByName(connectCookie, "dest", 443, 0);
    Settle();
    EXPECT_EQ(below->Writes().size(), 1u);
    EXPECT_TRUE(below->secure);
    proxy->Close();
    Settle();
    below->Release();
    proxy->Release();
}

TEST(HttpProxyUnescape, Sequences)
{
    struct Case {
        std::string text;
        std::string expected;
    };
    // A backslash takes up to three octal digits: "\1234" is octal 123, 'S', followed by "4", and
    // "\18" stops before the 8. Just the low eight bits are kept, so 777 gives 0xff and 400 a zero
    // byte. Before any other character the backslash is dropped, as it is at the end of the text.
    // The placeholders %h and %p pass through untouched.
    const Case cases[] = {
        {"CONNECT %h:%p HTTP/1.0\r\n\r\n", "CONNECT %h:%p HTTP/1.0\r\n\r\n"},
        {"\\b\\e\\n\\r\\t", "\b\x1b\n\r\t"},
        {"\\101\\102", "AB"},
        {"\\7", "\x07"},
        {"\\18", "\x01" "8"},
        {"\\1234", "S4"},
        {"\\777", "\xff"},
        {"\\400", std::string(1, '\0')},
        {"\\q\\\\\\%", "q\\%"},
        {"trailing\\", "trailing"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ZString result = ZHttpProxySocket::Unescape(c.text.c_str());
        // The length is passed along because the result may contain a zero byte, where a plain C
        // string would end and make "\400" look empty.
        EXPECT_EQ(std::string(static_cast<const char*>(result), result.GetLength()), c.expected);
    }
}
