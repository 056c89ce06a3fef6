/*
 * Tests the host's sockets against blocking peers on loopback, from connect through reads and
 * writes to shutdown, Close and Stop. Operations that take a cookie report through the sink, also
 * when they cannot start; the others answer with their return value and leave the sink alone.
 * Tests find completions by their index in the sink: after a connect, that connect is event 0 and
 * the first data operation is event 1. Gates keep a peer or a worker waiting so that operations
 * stay outstanding for as long as a test needs. Buffers, sockets and sinks are reference counted,
 * and the tests drop their own references last.
 */
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HostTestPeers.h"
#include "HostTestSupport.h"
#include "OrderedReader.h"
#include "ZFakeNameService.h"
#include "ZImportPatch.h"
#include "zhost/ZHostDispatcher.h"
#include "zutils/ZKernelHandle.h"
#include "zutils/IInternetAddress.h"
#include "zutils/IReportMessageParams.h"
#include "zutils/ZAddressIPv4.h"
#include "zutils/ZBaseHostnameResolver.h"
#include "zutils/ZBasicBuffer.h"
#include "zutils/ZStatusCodes.h"

namespace {

// Platform codes the library has no code of its own for reach the sink as
// they are.
constexpr std::uint32_t refused = WSAEACCES;

// Opened when the test is done with the peer, so that a handler waiting
// for it returns (at the latest when the gate goes away).
class Gate {
public:
    // A failed ASSERT leaves the test early, without reaching its Open call; the destructor then
    // does it.
    ~Gate() { Open(); }
    // The wait is bounded, so a gate that nobody opens delays its waiter but does not hang it.
    void Wait() const { WaitForSingleObject(event.get(), hostTestWaitMs); }
    void Open() const { SetEvent(event.get()); }

private:
    // Manual reset and closed at first: once opened it stays open, so a Wait that comes after Open
    // returns at once.
    ZKernelHandle event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

// Plain copies of an address's properties, usable after the address itself has been released.
struct AddressCheck {
    std::uint32_t family;
    std::uint16_t port;
    bool loopback;
};

// WSASend as the host socket calls it, made to take at most sendPiece bytes
// of each request, as a send of the platform may when its buffers are full.
using SendFunction = int(WSAAPI*)(SOCKET, LPWSABUF, DWORD, LPDWORD, DWORD, LPWSAOVERLAPPED,
                                  LPWSAOVERLAPPED_COMPLETION_ROUTINE);
// Where PartialSend passes its calls on. It has to be set before a socket sends anything, since
// calling WSASend by name from this program would reach the patched import again.
SendFunction platformSend = nullptr;
// Small enough to cut a 5000-byte write into five sends, while a 100-byte write still fits into
// one.
constexpr ULONG sendPiece = 1000;

// Sends only the start of the first buffer and lets the platform report the smaller count as a
// success. A request for 5000 bytes completes with 1000, and the caller has to send the remaining
// 4000 itself.
int WSAAPI PartialSend(SOCKET socket, LPWSABUF buffers, DWORD count, LPDWORD sent, DWORD flags,
                       LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine)
{
    // A local is enough even for an overlapped send: Winsock captures the WSABUF array before the
    // call returns. The data it points to is still the caller's and must stay valid until the
    // completion.
    WSABUF piece{count > 0 ? std::min(buffers[0].len, sendPiece) : 0, count > 0 ? buffers[0].buf : nullptr};
    return platformSend(socket, &piece, count > 0 ? 1 : 0, sent, flags, overlapped, routine);
}

// Reads the remote address when peer is true, otherwise the local one. Without an address the
// result is all zeros, so the caller's comparisons fail instead of using a null pointer.
AddressCheck Check(ISocket* socket, bool peer)
{
    IInternetAddress* address = nullptr;
    const std::uint32_t error = peer ? socket->GetPeerAddress(&address) : socket->GetLocalAddress(&address);
    EXPECT_EQ(error, 0u);
    if (address == nullptr)
        return {};
    // The values are copied out first, because the reference from the getter is given back on the
    // next line.
    const AddressCheck check{address->GetFamily(), address->GetPort(), address->IsLoopback()};
    address->Release();
    return check;
}

}

using HostSocketFamily = HostFamilyTest;

// Sends a long stream through an echo peer with several reads pending at once, so the reader has
// to put the pieces back in order and find neither loss nor duplicates.
TEST_P(HostSocketFamily, EchoesAFewMiBWithFiveReadsOutstandingAndSeesThePeerClose)
{
    const int family = GetParam();
    BlockingPeer peer(family, EchoUntilClosed);
    // The extra 123 bytes keep the length off a multiple of 4096, so the stream cannot end exactly
    // on the edge of a full read: 4194427 is 1024 times 4096 plus 123.
    const std::vector<std::uint8_t> data = RandomBytes(4 * 1024 * 1024 + 123, 0x5EED);
    // Created without NewSocket, because the reader needs the socket before it can be set as its
    // sink.
    ISocket* socket = host.CreateSocket();
    ASSERT_NE(socket, nullptr);
    auto* reader = new OrderedReader(socket, data, 4096, 5);
    socket->SetSink(reader);

    socket->ConnectByName(9, LoopbackHost(family), peer.Port(), 0);
    ASSERT_TRUE(reader->WaitForConnect());
    ASSERT_EQ(reader->GetResult().connectError, 0u);
    const AddressCheck remote = Check(socket, true);
    const AddressCheck local = Check(socket, false);
    // 23 and 2 are the Windows values of AF_INET6 and AF_INET, written out to pin the numbers that
    // GetFamily reports.
    EXPECT_EQ(remote.family, static_cast<std::uint32_t>(family == AF_INET6 ? 23 : 2));
    EXPECT_EQ(remote.port, peer.Port());
    EXPECT_TRUE(remote.loopback);
    EXPECT_TRUE(local.loopback);
    EXPECT_NE(local.port, 0);
    EXPECT_EQ(socket->ControlFlag(true), 0u);

    reader->Start();
    // 65543 is 16 times 4096 plus 7, so the sizes used for writing and reading do not line up.
    reader->WriteAll(data, 64 * 1024 + 7);
    ASSERT_TRUE(reader->WaitForWrites());
    // The whole echo must be back before the sending side is shut. From then on the only thing
    // left for the pending reads is the peer's close.
    ASSERT_TRUE(reader->WaitForStream());
    // Half-close: the echo peer sees the end, closes, and every outstanding
    // read then learns of it.
    EXPECT_EQ(socket->Shutdown(SD_SEND), 0u);
    ASSERT_TRUE(reader->WaitForAllReads());

    const OrderedReader::Result result = reader->GetResult();
    EXPECT_EQ(result.written, data.size());
    EXPECT_EQ(result.writeError, 0u);
    EXPECT_EQ(result.received, data.size());
    // -1 means that no byte differed from the data sent.
    EXPECT_EQ(result.firstMismatch, -1);
    EXPECT_EQ(result.receivedChecksum, result.expectedChecksum);
    EXPECT_TRUE(result.peerClosed);
    EXPECT_EQ(result.endError, 0u);
    EXPECT_EQ(result.duplicates, 0u);
    EXPECT_EQ(result.unexpected, 0u);
    for (std::uint32_t error : result.laterErrors)
        EXPECT_EQ(error, 0u) << "every read outstanding at the peer's close ends with length 0";
    socket->Close();
    socket->Release();
    reader->Release();
}

// The end of the stream is a successful read of length zero, not an error, and it comes only after
// the data sent before it.
TEST_P(HostSocketFamily, PeerCloseCompletesAReadWithLengthZero)
{
    const int family = GetParam();
    BlockingPeer peer(family, SendAndClose("bye"));
    auto* sink = new ZRecordingSink;
    ISocket* socket = NewSocket(host, sink);
    ASSERT_EQ(ConnectAndWait(socket, sink, family, peer.Port()), 0u);

    // Far more room than the three bytes sent, so the first read takes them all and leaves none
    // for the second.
    auto* buffer = new ZBasicBuffer(64, false);
    socket->Read(1, buffer);
    const ZSinkEvent first = NextEvent(sink, 1);
    EXPECT_EQ(first.error, 0u);
    EXPECT_EQ(first.data, "bye");
    // The buffer can be used again because its first read has completed.
    socket->Read(2, buffer);
    const ZSinkEvent second = NextEvent(sink, 2);
    EXPECT_EQ(second.kind, ZSinkEvent::Read);
    EXPECT_EQ(second.cookie, 2u);
    EXPECT_EQ(second.error, 0u);
    EXPECT_EQ(second.buffer, buffer);
    // The length must have gone from 3 back to 0; a stale length would look like the old data
    // arriving again.
    EXPECT_EQ(buffer->GetDataLength(), 0u);
    socket->Close();
    buffer->Release();
    socket->Release();
    sink->Release();
}

// A refused connect reports the library's code and leaves the socket ready
// for another attempt.
TEST_P(HostSocketFamily, ConnectionRefusedReportsItsMappedCodeAndTheSocketCanTryAgain)
{
    const int family = GetParam();
    auto* sink = new ZRecordingSink;
    ISocket* socket = NewSocket(host, sink);
    EXPECT_EQ(ConnectAndWait(socket, sink, family, UnusedPort(family)), ZUTILS_E_CONNECTION_REFUSED);

    // Started only after the refused attempt, and the same socket then connects to it.
    BlockingPeer peer(family, EchoUntilClosed);
    EXPECT_EQ(ConnectAndWait(socket, sink, family, peer.Port()), 0u);
    // One event for each attempt, so the refused connect was not reported a second time.
    EXPECT_EQ(sink->Count(), 2u);
    socket->Close();
    socket->Release();
    sink->Release();
}

// Closes a socket with five reads and one write pending, then issues one more read. The six must
// end as aborted, the late one as used on an invalid handle.
TEST_P(HostSocketFamily, CloseEndsEveryOutstandingOperationExactlyOnce)
{
    const int family = GetParam();
    Gate gate;
    // A peer that neither sends nor reads: reads and a large write stay
    // outstanding until Close.
    BlockingPeer peer(family, [&gate](SOCKET) { gate.Wait(); });
    auto* sink = new ZRecordingSink;
    ISocket* socket = NewSocket(host, sink);
    ASSERT_EQ(ConnectAndWait(socket, sink, family, peer.Port()), 0u);

    std::vector<ZBasicBuffer*> buffers;
    for (std::uint64_t cookie = 1; cookie <= 5; ++cookie) {
        buffers.push_back(new ZBasicBuffer(4096, false));
        socket->Read(cookie, buffers.back());
    }
    // 64 MiB, so that the write cannot simply vanish into the platform's buffers while the peer
    // reads nothing.
    const std::vector<std::uint8_t> large = RandomBytes(64 * 1024 * 1024, 7);
    auto* write = new ZBasicBuffer(large.data(), large.size(), false);
    socket->Write(100, write);
    socket->Close();
    // The connect, five reads and the write.
    ASSERT_TRUE(sink->WaitFor(1 + 6));

    auto* late = new ZBasicBuffer(16, false);
    // Issued only after the other six have arrived, which fixes its place as the last event.
    socket->Read(200, late);
    ASSERT_TRUE(sink->WaitFor(1 + 7));
    // Stopping the host first lets a wrongly repeated completion arrive before the events are
    // counted.
    ASSERT_EQ(host.Stop(), 0u);

    const std::vector<ZSinkEvent> events = sink->Events();
    ASSERT_EQ(events.size(), 1u + 7u) << "no operation may complete twice";
    // Indexed by cookie, the highest being 200.
    std::vector<int> seen(201, 0);
    // Events 1 to 6 are the aborted ones, in no fixed order, so they are told apart by cookie.
    for (std::size_t i = 1; i < 7; ++i) {
        const ZSinkEvent& event = events[i];
        ++seen[event.cookie];
        EXPECT_EQ(event.error, static_cast<std::uint32_t>(ERROR_OPERATION_ABORTED)) << event.cookie;
        if (event.cookie == 100) {
            EXPECT_EQ(event.kind, ZSinkEvent::Write);
            // An aborted write reports no bytes, whatever the platform may already have taken.
            EXPECT_EQ(event.bytes, 0u);
        } else {
            EXPECT_EQ(event.kind, ZSinkEvent::Read);
            EXPECT_TRUE(event.data.empty());
        }
    }
    for (std::uint64_t cookie : {1, 2, 3, 4, 5, 100})
        EXPECT_EQ(seen[cookie], 1) << cookie;
    EXPECT_EQ(events[7].cookie, 200u);
    EXPECT_EQ(events[7].error, static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));
    // Even an operation refused at once must not call the sink from inside the caller's own call.
    EXPECT_NE(events[7].thread, std::this_thread::get_id());

    gate.Open();
    for (ZBasicBuffer* buffer : buffers)
        buffer->Release();
    write->Release();
    late->Release();
    socket->Release();
    sink->Release();
}

// A write the platform sends only in part is finished before any later write
// goes out, and a shutdown of the sending side waits for both. The host's one
// worker is held inside a read completion while the writes are issued, so
// that the first one's partial completion waits behind the second.
TEST(HostSocketWriteOrder, APartlySentWriteIsFinishedBeforeTheNextOne)
{
    // Changes the import of the test program alone. The peer sends with send instead of WSASend,
    // so its own traffic does not pass through the patch.
    ZImportPatch patch(GetModuleHandleW(nullptr), "WSASend", reinterpret_cast<void*>(&PartialSend));
    ASSERT_TRUE(patch.Valid()) << "the test program does not import WSASend by name";
    platformSend = reinterpret_cast<SendFunction>(patch.Original());

    Monitor monitor;
    std::string received;
    // Sends one byte to complete the pending read, then collects what arrives until the connection
    // ends. A recv result of 0 is the shutdown and a negative one an error; both end the loop.
    BlockingPeer peer(AF_INET, [&](SOCKET connection) {
        send(connection, "x", 1, 0);
        char chunk[4096];
        for (int count; (count = recv(connection, chunk, sizeof chunk, 0)) > 0;) {
            const Monitor::Guard guard(monitor);
            received.append(chunk, static_cast<std::size_t>(count));
            monitor.NotifyAll();
        }
    });
    ZHostServices host(1);
    ASSERT_EQ(host.GetStartError(), 0u);
    // Declared after the host and so destroyed before it: if the test ends early, the held worker
    // is let go before the host is torn down.
    Gate gate;
    const ZKernelHandle inRead(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    auto* sink = new ZRecordingSink;
    // Set before the socket exists so that no event can miss it. Only the read is held back;
    // connect and write events pass.
    sink->onEvent = [&](const ZSinkEvent& event) {
        if (event.kind == ZSinkEvent::Read) {
            SetEvent(inRead.get());
            gate.Wait();
        }
    };
    ISocket* socket = NewSocket(host, sink);
    ASSERT_EQ(ConnectAndWait(socket, sink, AF_INET, peer.Port()), 0u);
    auto* one = new ZBasicBuffer(1, false);
    socket->Read(1, one);
    // The writes may start only once the worker is known to be held. Otherwise the first partial
    // completion could be handled in time, and the test would pass without proving the order.
    ASSERT_EQ(WaitForSingleObject(inRead.get(), hostTestWaitMs), WAIT_OBJECT_0);

    // Distinct letters make the order visible in the received text: 5000 times a, then 100 times
    // b.
    const std::string first(5 * sendPiece, 'a');
    const std::string second(100, 'b');
    auto* firstBuffer = new ZBasicBuffer(first.data(), first.size(), false);
    auto* secondBuffer = new ZBasicBuffer(second.data(), second.size(), false);
    // The first send takes 1000 bytes, and the other 4000 wait for the held worker. If the second
    // write went out right away, the first b would arrive at index 1000 instead of 5000.
    socket->Write(2, firstBuffer);
    socket->Write(3, secondBuffer);
    // The sending side is shut after both have gone out, not before.
    EXPECT_EQ(socket->Shutdown(SD_SEND), 0u);
    gate.Open();
    // The connect, the read and two writes. The five sends behind the first write must show up as
    // a single completion.
    ASSERT_TRUE(sink->WaitFor(1 + 3));
    {
        const Monitor::Guard guard(monitor);
        // A completed write only means that the platform took the bytes; the peer may still be
        // receiving them, so its side is awaited separately.
        EXPECT_TRUE(monitor.WaitUntil([&] { return received.size() >= first.size() + second.size(); }));
        EXPECT_EQ(received.size(), first.size() + second.size());
        EXPECT_EQ(received.find('b'), first.size()) << "the rest of the first write went out after the second";
        EXPECT_TRUE(received == first + second);
    }
    for (const ZSinkEvent& event : sink->Events()) {
        if (event.kind == ZSinkEvent::Write) {
            EXPECT_EQ(event.error, 0u);
            // The byte count is that of the whole write, 5000 for cookie 2, not the 1000 of its
            // last piece.
            EXPECT_EQ(event.bytes, event.cookie == 2 ? first.size() : second.size());
        }
    }
    socket->Close();
    socket->Release();
    sink->Release();
    one->Release();
    firstBuffer->Release();
    secondBuffer->Release();
}

INSTANTIATE_TEST_SUITE_P(Loopback, HostSocketFamily, ::testing::Values(AF_INET, AF_INET6), FamilyParamName);

// What cannot start completes later on the dispatcher, with the caller's
// cookie and buffer, never inside the call.
TEST_F(HostTest, DataOperationsThatCannotStartCompleteThroughTheDispatcher)
{
    // The state the socket is brought into before the operation is started.
    enum class Phase { BeforeConnect, AfterClose };
    struct Case {
        const char* name;
        Phase phase;
        // Gives all the operations one shape, so that a single loop can start them and check their
        // completions.
        std::function<void(ISocket*, std::uint64_t, IBuffer*)> start;
        ZSinkEvent::Kind kind;
        std::uint32_t error;
    };
    const auto read = [](ISocket* s, std::uint64_t c, IBuffer* b) { s->Read(c, b); };
    const auto write = [](ISocket* s, std::uint64_t c, IBuffer* b) { s->Write(c, b); };
    const auto readOob = [](ISocket* s, std::uint64_t c, IBuffer* b) { s->ReadOob(c, b); };
    const auto writeOob = [](ISocket* s, std::uint64_t c, IBuffer* b) { s->WriteOob(c, b); };
    // The address is null on purpose: the operation is refused for its kind, and the completion
    // still arrives as a plain Write.
    const auto writeTo = [](ISocket* s, std::uint64_t c, IBuffer* b) { s->WriteTo(c, nullptr, b); };
    const auto readFrom = [](ISocket* s, std::uint64_t c, IBuffer* b) { s->ReadFrom(c, b); };
    // Out-of-band and datagram operations have different codes. The two of them run after Close
    // expect these codes and not the one for a closed socket, so what the socket cannot do at all
    // takes precedence over its state.
    const std::uint32_t unsupported = WSAEOPNOTSUPP;
    const std::uint32_t datagram = ERROR_NOT_SUPPORTED;
    const std::uint32_t closed = ERROR_INVALID_HANDLE;
    const Case cases[] = {
        {"read before connect", Phase::BeforeConnect, read, ZSinkEvent::Read, ZUTILS_E_NOT_CONNECTED},
        {"write before connect", Phase::BeforeConnect, write, ZSinkEvent::Write, ZUTILS_E_NOT_CONNECTED},
        {"read after close", Phase::AfterClose, read, ZSinkEvent::Read, closed},
        {"write after close", Phase::AfterClose, write, ZSinkEvent::Write, closed},
        {"out-of-band read", Phase::BeforeConnect, readOob, ZSinkEvent::ReadOob, unsupported},
        {"out-of-band write", Phase::AfterClose, writeOob, ZSinkEvent::WriteOob, unsupported},
        {"datagram write", Phase::BeforeConnect, writeTo, ZSinkEvent::Write, datagram},
        {"datagram read", Phase::AfterClose, readFrom, ZSinkEvent::ReadFrom, datagram},
    };
    const std::thread::id dispatcherThread = DispatcherThread(host.GetDispatcher());
    BlockingPeer peer(AF_INET, EchoUntilClosed);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* sink = new ZRecordingSink;
        ISocket* socket = NewSocket(host, sink);
        if (c.phase == Phase::AfterClose) {
            ASSERT_EQ(ConnectAndWait(socket, sink, AF_INET, peer.Port()), 0u);
            socket->Close();
        }
        // 0 for a socket that was never connected and 1 after a connect, so the index of the
        // awaited event depends on the phase.
        const std::size_t before = sink->Count();
        auto* buffer = new ZBasicBuffer("abc", 3, false);
        c.start(socket, 0xFEED, buffer);
        const ZSinkEvent event = NextEvent(sink, before);
        EXPECT_EQ(event.kind, c.kind);
        EXPECT_EQ(event.cookie, 0xFEEDu);
        EXPECT_EQ(event.error, c.error);
        EXPECT_EQ(event.buffer, buffer);
        // The buffer holds three bytes, but none of them were transferred.
        EXPECT_EQ(event.bytes, 0u);
        EXPECT_EQ(event.thread, dispatcherThread);
        buffer->Release();
        socket->Release();
        sink->Release();
    }
}

// Calls each operation twice on one socket that never connects, first fresh and then closed, and
// expects the answer as the return value both times.
TEST_F(HostTest, OperationsWithAResultAnswerAtOnce)
{
    struct Case {
        const char* name;
        std::function<std::uint32_t(ISocket*)> call;
        std::uint32_t beforeConnect;
        std::uint32_t afterClose;
    };
    // Shared by both address getters. It must still be null after each case, as a failed getter
    // may not hand out an address.
    IInternetAddress* unused = nullptr;
    const auto peer = [&unused](ISocket* s) { return s->GetPeerAddress(&unused); };
    const auto local = [&unused](ISocket* s) { return s->GetLocalAddress(&unused); };
    const std::uint32_t closed = ERROR_INVALID_HANDLE;
    const std::uint32_t unsupported = WSAEOPNOTSUPP;
    // Open without an address succeeds on a fresh socket. The last four answer the same in both
    // states, so they do not depend on the socket at all.
    const Case cases[] = {
        {"Open", [](ISocket* s) { return s->Open(nullptr); }, 0, closed},
        {"Shutdown", [](ISocket* s) { return s->Shutdown(SD_BOTH); }, ZUTILS_E_NOT_CONNECTED, closed},
        {"ControlFlag", [](ISocket* s) { return s->ControlFlag(true); }, ZUTILS_E_NOT_CONNECTED, closed},
        {"GetPeerAddress", peer, ZUTILS_E_NOT_CONNECTED, closed},
        {"GetLocalAddress", local, ZUTILS_E_NOT_CONNECTED, closed},
        {"ExtensionA", [](ISocket* s) { return s->ExtensionA(1, 2, nullptr); }, unsupported, unsupported},
        {"ExtensionB", [](ISocket* s) { return s->ExtensionB(1, 2, nullptr); }, unsupported, unsupported},
        {"ControlQuery", [](ISocket* s) { return s->ControlQuery(1, 2, 3, 4); }, unsupported, unsupported},
        {"ControlSet", [](ISocket* s) { return s->ControlSet(1, 2, 3, 4); }, unsupported, unsupported},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* sink = new ZRecordingSink;
        ISocket* socket = NewSocket(host, sink);
        EXPECT_EQ(c.call(socket), c.beforeConnect);
        socket->Close();
        EXPECT_EQ(c.call(socket), c.afterClose);
        EXPECT_EQ(unused, nullptr);
        EXPECT_EQ(sink->Count(), 0u) << "no completion for an operation with a result";
        socket->Release();
        sink->Release();
    }
}

// A name goes through the library's resolver; the socket connects to the
// first loopback address it finds ("localhost" lists ::1 first here, and
// Windows lists both families too).
TEST_F(HostTest, ConnectByNameGoesToTheFirstLoopbackAddressOfTheName)
{
    // Asks the resolver directly which family comes first, so the expectation follows the
    // machine's own settings instead of assuming IPv4 or IPv6.
    SimpleResolver resolver;
    struct FirstFamily : ZUnknown<IHostnameResolverSink> {
        void OnResolved(std::uint64_t, IReportMessageParams* error, const ResolveResults& results) override
        {
            if (error->GetCode() == 0 && !results.addresses.empty())
                family = static_cast<int>(results.addresses.front()->GetFamily());
        }
        // The object lives on the stack, so running out of references must not delete it.
        void DeleteThis() override {}
        // 0 stands for no answer, since neither address family has that value.
        int family = 0;
    } first;
    // The sink has to be called before Resolve returns, because family is read on the very next
    // line.
    resolver.Resolve(&first, 0, "localhost", 0, 0, IPPROTO_TCP);
    ASSERT_NE(first.family, 0) << "localhost does not resolve in this environment";

    // Listens on that one family, so the connect succeeds only if the socket picked the same
    // address.
    BlockingPeer peer(first.family, EchoUntilClosed);
    auto* sink = new ZRecordingSink;
    ISocket* socket = NewSocket(host, sink);
    socket->ConnectByName(7, "localhost", peer.Port(), 0);
    const ZSinkEvent event = NextEvent(sink, 0);
    EXPECT_EQ(event.kind, ZSinkEvent::Connect);
    EXPECT_EQ(event.cookie, 7u);
    EXPECT_EQ(event.error, 0u);
    IInternetAddress* remote = nullptr;
    ASSERT_EQ(socket->GetPeerAddress(&remote), 0u);
    EXPECT_EQ(static_cast<int>(remote->GetFamily()), first.family);
    EXPECT_EQ(remote->GetPort(), peer.Port());
    remote->Release();
    socket->Close();
    socket->Release();
    sink->Release();
}

TEST_F(HostTest, OnlyNumericLoopbackDestinationsAreAccepted)
{
    struct Case {
        const char* host;
        std::uint32_t error;
    };
    const Case cases[] = {
        {"192.0.2.1", refused},
        {"0.0.0.0", refused},
        {"127.0.0.2", refused},
        {"::", refused},
        {"2001:db8::1", refused},
        {nullptr, ZUTILS_E_INVALID_ARGUMENT},
    };
    const std::thread::id dispatcherThread = DispatcherThread(host.GetDispatcher());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host != nullptr ? c.host : "(null)");
        auto* sink = new ZRecordingSink;
        ISocket* socket = NewSocket(host, sink);
        socket->ConnectByName(5, c.host, 80, 0);
        const ZSinkEvent event = NextEvent(sink, 0);
        EXPECT_EQ(event.kind, ZSinkEvent::Connect);
        EXPECT_EQ(event.error, c.error);
        // A refusal is delivered on the dispatcher's thread like other operations that cannot
        // start.
        EXPECT_EQ(event.thread, dispatcherThread);
        socket->Release();
        sink->Release();
    }

    // A name that does not resolve reports the resolver's code. The name
    // service the library sees is a scripted one, so that the query cannot
    // leave the machine whatever resolver the platform has.
    {
        ZFakeNameService names;
        ASSERT_TRUE(names.Valid()) << "zutils.dll does not import the name service functions";
        // The platform's code goes in here, and the library's own code for it is expected in the
        // event below.
        names.answer.status = WSAHOST_NOT_FOUND;
        auto* sink = new ZRecordingSink;
        ISocket* named = NewSocket(host, sink);
        named->ConnectByName(6, "no-such-host.invalid", 80, 0);
        const ZSinkEvent unresolved = NextEvent(sink, 0);
        EXPECT_EQ(unresolved.kind, ZSinkEvent::Connect);
        EXPECT_EQ(unresolved.error, ZUTILS_E_HOST_NOT_FOUND);
        // Exactly one query with the name unchanged shows that the scripted service was asked and
        // that the name was not tried in another form.
        ASSERT_EQ(names.asked.size(), 1u);
        EXPECT_EQ(names.asked[0].name, "no-such-host.invalid");
        named->Release();
        sink->Release();
    }

    auto* address = new ZAddressIPv4;
    ASSERT_TRUE(address->Parse("192.0.2.1", 80));
    // Needs no sink, because Open answers with its return value.
    ISocket* socket = host.CreateSocket();
    EXPECT_EQ(socket->Open(address), refused);
    // A refused Open leaves the socket usable, so the same one takes a permitted address next.
    ASSERT_TRUE(address->Parse("127.0.0.1", 80));
    EXPECT_EQ(socket->Open(address), 0u);
    socket->Release();
    address->Release();
}

// A read into no room would complete like the peer's close; it is refused
// instead. An empty write has nothing to send and succeeds.
TEST_F(HostTest, ZeroCapacityReadIsRefusedAndEmptyWriteSucceeds)
{
    BlockingPeer peer(AF_INET, EchoUntilClosed);
    auto* sink = new ZRecordingSink;
    ISocket* socket = NewSocket(host, sink);
    ASSERT_EQ(ConnectAndWait(socket, sink, AF_INET, peer.Port()), 0u);
    // The spelled-out type makes this a length; a bare 0 would also be a null pointer constant.
    auto* empty = new ZBasicBuffer(std::size_t{0}, false);
    socket->Read(1, empty);
    const ZSinkEvent read = NextEvent(sink, 1);
    EXPECT_EQ(read.kind, ZSinkEvent::Read);
    EXPECT_EQ(read.error, ZUTILS_E_INVALID_ARGUMENT);
    // The same empty buffer that a read may not use is valid for a write.
    socket->Write(2, empty);
    const ZSinkEvent write = NextEvent(sink, 2);
    EXPECT_EQ(write.kind, ZSinkEvent::Write);
    EXPECT_EQ(write.error, 0u);
    EXPECT_EQ(write.bytes, 0u);
    // A missing buffer is reported like one without room, again through the sink and not by
    // failing inside the call.
    socket->Read(3, nullptr);
    EXPECT_EQ(NextEvent(sink, 3).error, ZUTILS_E_INVALID_ARGUMENT);
    socket->Close();
    empty->Release();
    socket->Release();
    sink->Release();
}

// Both misuses complete as a connect with an error: already connected while the connection is
// open, and an invalid handle once the socket is closed.
TEST_F(HostTest, ConnectWhileConnectedOrAfterCloseIsReportedThroughOnConnect)
{
    BlockingPeer peer(AF_INET, EchoUntilClosed);
    auto* sink = new ZRecordingSink;
    ISocket* socket = NewSocket(host, sink);
    ASSERT_EQ(ConnectAndWait(socket, sink, AF_INET, peer.Port()), 0u);
    EXPECT_EQ(ConnectAndWait(socket, sink, AF_INET, peer.Port()), static_cast<std::uint32_t>(WSAEISCONN));
    socket->Close();
    EXPECT_EQ(ConnectAndWait(socket, sink, AF_INET, peer.Port()), static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));
    socket->Release();
    sink->Release();
}

// Stops the host under three pending reads without closing the socket first, then issues another
// read.
TEST_F(HostTest, StopEndsOutstandingOperationsAndRefusesLaterOnes)
{
    Gate gate;
    BlockingPeer peer(AF_INET6, [&gate](SOCKET) { gate.Wait(); });
    auto* sink = new ZRecordingSink;
    ISocket* socket = NewSocket(host, sink);
    ASSERT_EQ(ConnectAndWait(socket, sink, AF_INET6, peer.Port()), 0u);
    std::vector<ZBasicBuffer*> buffers;
    for (std::uint64_t cookie = 1; cookie <= 3; ++cookie) {
        buffers.push_back(new ZBasicBuffer(512, false));
        socket->Read(cookie, buffers.back());
    }
    ASSERT_EQ(host.Stop(), 0u);
    // Checked without waiting: when Stop returns, the connect and all three reads must already be
    // recorded.
    ASSERT_EQ(sink->Count(), 1u + 3u) << "Stop returns after the completions were delivered";
    for (const ZSinkEvent& event : sink->Events()) {
        if (event.kind == ZSinkEvent::Read) {
            EXPECT_EQ(event.error, static_cast<std::uint32_t>(ERROR_OPERATION_ABORTED));
        }
    }
    // The first buffer is free again because its read has ended. The socket is still open, so the
    // error is the aborted one and not that of a closed handle.
    socket->Read(4, buffers[0]);
    // Events 0 to 3 are taken, so this is event 4. It still arrives although the host has stopped.
    const ZSinkEvent late = NextEvent(sink, 4);
    EXPECT_EQ(late.cookie, 4u);
    EXPECT_EQ(late.error, static_cast<std::uint32_t>(ERROR_OPERATION_ABORTED));
    socket->Close();
    gate.Open();
    for (ZBasicBuffer* buffer : buffers)
        buffer->Release();
    socket->Release();
    sink->Release();
}
