#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ProxyLayerFixture.h"
#include "zutils/ZAddressIPv6.h"
#include "zutils/ZGenericProxySocket.h"
#include "zutils/ZStatusCodes.h"

namespace {

// The layer with its template visible, so that a test can see what a failed
// formatting left behind.
class VisibleProxy : public ZGenericProxySocket {
public:
    using ZGenericProxySocket::ZGenericProxySocket;
    std::string Request() const { return static_cast<const char*>(request); }
};

class ExtensionRecorder : public ZUnknown<ISocketExtensionSink> {
public:
    void OnExtensionComplete(std::uint64_t cookie, std::uint32_t error, std::uint64_t value1,
                             std::uint64_t value2, std::uint64_t value3) override
    {
        calls.push_back({cookie, error, value1 + value2 + value3});
    }
    struct Call {
        std::uint64_t cookie;
        std::uint32_t error;
        std::uint64_t values;
    };
    std::vector<Call> calls;
};

constexpr std::uint64_t connectCookie = 0xC0FFEE;

}

class GenericProxySocket : public ProxyLayerFixture<VisibleProxy> {
protected:
    // The proxy at 127.0.0.1:3128 answers the connect at once.
    void BuildConnected(const char* requestTemplate, const char* greeting = "")
    {
        Build();
        layer->SetRequestTemplate(requestTemplate);
        layer->SetGreeting(greeting);
        peer->ScriptConnect(0);
    }

    std::vector<ZSinkEvent> Connects() { return EventsOf(ZSinkEvent::Connect); }
};

TEST_F(GenericProxySocket, IncompleteSettingsFailBeforeConnectReturnsWithoutTouchingTheSocketBelow)
{
    struct Case {
        const char* name;
        const char* host;
        std::uint16_t port;
        const char* requestTemplate;
    };
    const Case cases[] = {
        {"no host", "", 8080, "GO %h"},
        {"no port", "proxy", 0, "GO %h"},
        {"no template", "proxy", 8080, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZScriptedSocket* below = new ZScriptedSocket;
        auto* proxy = new VisibleProxy(nullptr, below);
        proxy->SetSink(above);
        proxy->SetProxyHost(c.host, c.port);
        proxy->SetRequestTemplate(c.requestTemplate);
        const std::size_t before = above->Count();
        Call([&] { proxy->ConnectByName(connectCookie, "dest", 22, 0); });
        ASSERT_EQ(above->Count(), before + 1) << "reported before ConnectByName returned";
        EXPECT_EQ(above->Events().back().kind, ZSinkEvent::Connect);
        EXPECT_EQ(above->Events().back().cookie, connectCookie);
        EXPECT_EQ(above->Events().back().error, 0xE1040037u);
        EXPECT_EQ(proxy->Open(nullptr), 0xE1040037u);
        proxy->Close();
        EXPECT_EQ(below->Calls(), std::vector<std::string>{"SetSink"}) << "Close reached the socket below";
        below->Release();
        proxy->Release();
    }
}

TEST_F(GenericProxySocket, ProxyByNameIsConnectedByName)
{
    Build(false);
    layer->SetProxyHost("proxy.test", 1080);
    layer->SetRequestTemplate("GO %h");
    EXPECT_EQ(layer->Open(nullptr), 0u);
    layer->ConnectByName(connectCookie, "dest", 22, 0);
    Settle();
    EXPECT_EQ(peer->Calls(), (std::vector<std::string>{"SetSink", "ConnectByName proxy.test:1080 0"}));
}

TEST_F(GenericProxySocket, TemplateFormatting)
{
    struct Case {
        const char* requestTemplate;
        const char* host;
        std::uint16_t port;
        std::uint32_t error;
        const char* request; // what is written; for a failure, the template kept
    };
    const Case cases[] = {
        {"X %h:%p %%", "srv", 22, 0, "X srv:22 %"},
        {"%H/%P", "srv", 65535, 0, "srv/65535"},
        {"100%%%%", "srv", 1, 0, "100%%"},
        {"%%h", "srv", 1, 0, "%h"},
        {"ends in %", "srv", 1, 0, "ends in %"},
        {"no inserts\r\n", "srv", 1, 0, "no inserts\r\n"},
        {"X %q", "srv", 22, 0xE1040036, "X %q"},
        {"X %h %", "srv", 22, 0, "X srv %"},
        {"%h %x", "srv", 22, 0xE1040036, "%h %x"},
        // Inserts that would reshape the request are refused.
        {"GO %h\r\n", "srv\r\nX-Injected: 1", 22, ZUTILS_E_PROXY_DESTINATION_INVALID, "GO %h\r\n"},
        {"GO %h\r\n", "srv 22", 22, ZUTILS_E_PROXY_DESTINATION_INVALID, "GO %h\r\n"},
        {"GO %h\r\n", "", 22, ZUTILS_E_PROXY_DESTINATION_INVALID, "GO %h\r\n"},
        {"GO %p\r\n", "srv", 0, ZUTILS_E_PROXY_DESTINATION_INVALID, "GO %p\r\n"},
        // Only what goes into the request matters.
        {"GO %p\r\n", "bad host", 7, 0, "GO 7\r\n"},
        {"GO %h\r\n", "srv", 0, 0, "GO srv\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.requestTemplate) + " with " + c.host);
        ZScriptedSocket* below = new ZScriptedSocket;
        auto* proxy = new VisibleProxy(proxyAddress, below);
        proxy->SetSink(above);
        proxy->SetRequestTemplate(c.requestTemplate);
        below->ScriptConnect(0);
        const std::size_t before = above->Count();
        proxy->ConnectByName(connectCookie, c.host, c.port, 0);
        if (c.error != 0) {
            ASSERT_EQ(above->Count(), before + 1);
            EXPECT_EQ(above->Events().back().error, c.error);
            EXPECT_EQ(proxy->Request(), c.request);
        }
        Settle();
        if (c.error == 0) {
            EXPECT_EQ(below->Writes(), std::vector<std::string>{c.request});
            ASSERT_EQ(above->Count(), before + 1);
            EXPECT_EQ(above->Events().back().error, 0u);
        } else {
            EXPECT_EQ(below->Calls(), std::vector<std::string>{"SetSink"});
        }
        proxy->Close();
        Settle();
        below->Release();
        proxy->Release();
    }
}

// The destination given as an address reaches the proxy as its numeric text.
TEST_F(GenericProxySocket, ConnectToAnAddressSendsItsNumericText)
{
    ZAddressIPv6 destination;
    ASSERT_TRUE(destination.Parse("::1", 443));
    BuildConnected("GO %h %p\n");
    layer->Connect(connectCookie, &destination);
    Settle();
    EXPECT_EQ(peer->Written(), "GO ::1 443\n");
    EXPECT_EQ(peer->Calls()[1], "Open 127.0.0.1:3128");
    EXPECT_EQ(peer->Calls()[2], "Connect 127.0.0.1:3128");
    ASSERT_EQ(Connects().size(), 1u);
    EXPECT_EQ(Connects()[0].error, 0u);
    EXPECT_EQ(Connects()[0].cookie, connectCookie);
}

TEST_F(GenericProxySocket, ConnectWithoutAnAddressIsRefused)
{
    BuildConnected("GO %h %p\n");
    layer->Connect(connectCookie, nullptr);
    ASSERT_EQ(Connects().size(), 1u);
    EXPECT_EQ(Connects()[0].error, ZUTILS_E_PROXY_DESTINATION_INVALID);
}

TEST_F(GenericProxySocket, GreetingThenRequestThenSavedBytesBeforeTheSocketBelow)
{
    BuildConnected("GO %h:%p\r\n", "OK");
    peer->ScriptRead("OKabc");
    layer->ConnectByName(connectCookie, "dest", 22, 0);
    Settle();
    EXPECT_EQ(peer->Written(), "GO dest:22\r\n");
    ASSERT_EQ(Connects().size(), 1u);
    EXPECT_EQ(Connects()[0].error, 0u);

    const std::size_t readsBelow = PeerReads();
    Call([&] { layer->Read(1, NewBuffer(2)); });
    Settle();
    Call([&] { layer->Read(2, NewBuffer(2)); });
    Settle();
    EXPECT_EQ(PeerReads(), readsBelow) << "the saved bytes come first";
    EXPECT_EQ(completedInsideCall, 0);
    std::vector<ZSinkEvent> reads = EventsOf(ZSinkEvent::Read);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].data, "ab");
    EXPECT_EQ(reads[0].cookie, 1u);
    EXPECT_EQ(reads[1].data, "c");

    peer->ScriptRead("xyz");
    layer->Read(3, NewBuffer(16));
    Settle();
    EXPECT_EQ(PeerReads(), readsBelow + 1);
    reads = EventsOf(ZSinkEvent::Read);
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[2].data, "xyz");
    EXPECT_EQ(reads[2].cookie, 3u);
}

// A read into no room would hand out nothing and look like the proxy's close;
// it is refused, as the raw socket refuses it, and the saved bytes stay.
TEST_F(GenericProxySocket, SavedBytesAreNotHandedToABufferWithoutRoom)
{
    BuildConnected("GO\n", "OK");
    peer->ScriptRead("OKabc");
    layer->ConnectByName(connectCookie, "dest", 22, 0);
    Settle();
    ASSERT_EQ(Connects().size(), 1u);
    ASSERT_EQ(Connects()[0].error, 0u);

    IBuffer* empty = NewBuffer(std::size_t{0});
    Call([&] {
        layer->Read(1, empty);
        layer->Read(2, nullptr);
    });
    Settle();
    EXPECT_EQ(completedInsideCall, 0);
    std::vector<ZSinkEvent> reads = EventsOf(ZSinkEvent::Read);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].cookie, 1u);
    EXPECT_EQ(reads[0].buffer, empty);
    EXPECT_EQ(reads[0].error, ZUTILS_E_INVALID_ARGUMENT);
    EXPECT_EQ(reads[1].cookie, 2u);
    EXPECT_EQ(reads[1].buffer, nullptr);
    EXPECT_EQ(reads[1].error, ZUTILS_E_INVALID_ARGUMENT);

    const std::size_t readsBelow = PeerReads();
    layer->Read(3, NewBuffer(16));
    Settle();
    reads = EventsOf(ZSinkEvent::Read);
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[2].data, "abc");
    EXPECT_EQ(PeerReads(), readsBelow);
}

// One object serves one attempt: a second connect is answered at once and
// touches nothing below, whatever the first one has come to.
TEST_F(GenericProxySocket, ASecondConnectIsRefusedAtOnce)
{
    struct Case {
        const char* name;
        std::uint32_t firstConnect;
        ZScriptedSocket::Timing timing;
        std::uint32_t refusal;
    };
    const Case cases[] = {
        {"while connecting", 0, ZScriptedSocket::Timing::Held, 10037},
        {"after a failed attempt", 0xE104000D, ZScriptedSocket::Timing::AtOnce, 10037},
        {"with the tunnel up", 0, ZScriptedSocket::Timing::AtOnce, 10056},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaseStack stack(*this, proxyAddress);
        ZScriptedSocket* below = stack.below.get();
        auto* proxy = stack.proxy.get();
        ZRecordingSink* sink = stack.sink.get();
        proxy->SetRequestTemplate("GO %h\n");
        below->ScriptConnect(c.firstConnect, c.timing);
        proxy->ConnectByName(1, "first", 22, 0);
        Settle();
        const std::vector<std::string> callsBefore = below->Calls();
        const std::size_t eventsBefore = sink->Count();
        proxy->ConnectByName(2, "second", 22, 0);
        ASSERT_EQ(sink->Count(), eventsBefore + 1) << "reported before ConnectByName returned";
        EXPECT_EQ(sink->Events().back().cookie, 2u);
        EXPECT_EQ(sink->Events().back().error, c.refusal);
        Settle();
        EXPECT_EQ(below->Calls(), callsBefore);
        EXPECT_EQ(proxy->Request(), "GO first\n");
    }
}

// Close while the tunnel is built ends the attempt once, with what the
// socket below still completes: its error, or 6 when it succeeds, since
// nothing can go on without the socket below.
TEST_F(GenericProxySocket, CloseDuringTheHandshakeEndsTheAttemptOnce)
{
    struct Case {
        const char* name;
        const char* greeting;
        std::uint32_t closeError;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"request write succeeds after Close", "", 0, 6},
        {"request write ended by Close", "", 995, 995},
        {"greeting read ended by Close", "OK", 995, 995},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaseStack stack(*this, proxyAddress);
        ZScriptedSocket* below = stack.below.get();
        auto* proxy = stack.proxy.get();
        ZRecordingSink* sink = stack.sink.get();
        proxy->SetRequestTemplate("GO\n");
        proxy->SetGreeting(c.greeting);
        below->SetCloseError(c.closeError);
        below->ScriptConnect(0);
        below->ScriptWrite(0, ZScriptedSocket::Timing::Held);
        proxy->ConnectByName(connectCookie, "dest", 22, 0);
        Settle();
        EXPECT_EQ(sink->Count(), 0u);
        proxy->Close();
        Settle();
        ASSERT_EQ(sink->Count(), 1u);
        EXPECT_EQ(sink->Events()[0].kind, ZSinkEvent::Connect);
        EXPECT_EQ(sink->Events()[0].cookie, connectCookie);
        EXPECT_EQ(sink->Events()[0].error, c.expected);
        proxy->Read(1, NewBuffer(4));
        Settle();
        ASSERT_EQ(sink->Count(), 2u);
        EXPECT_EQ(sink->Events()[1].error, 6u);
    }
}

TEST_F(GenericProxySocket, GreetingAcrossReadsAndAfterNoise)
{
    struct Case {
        std::vector<std::string> reads;
        std::string saved;
    };
    const Case cases[] = {
        {{"O", "K"}, ""},
        {{"O", "Kz"}, "z"},
        {{"xxOK"}, ""},
        {{"OxOK!"}, "!"},
        {{"OOK"}, ""},
        {{"hello ", "O", "", "K"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reads[0]);
        CaseStack stack(*this, proxyAddress);
        ZScriptedSocket* below = stack.below.get();
        auto* proxy = stack.proxy.get();
        ZRecordingSink* sink = stack.sink.get();
        proxy->SetRequestTemplate("GO\n");
        proxy->SetGreeting("OK");
        below->ScriptConnect(0);
        for (const std::string& bytes : c.reads) {
            if (!bytes.empty())
                below->ScriptRead(bytes);
        }
        proxy->ConnectByName(connectCookie, "dest", 22, 0);
        Settle();
        EXPECT_EQ(below->Written(), "GO\n");
        if (!c.saved.empty()) {
            proxy->Read(1, NewBuffer(16));
            Settle();
            ASSERT_FALSE(sink->Events().empty());
            EXPECT_EQ(sink->Events().back().data, c.saved);
        }
    }
}

TEST_F(GenericProxySocket, FailuresWhileTheTunnelIsBuilt)
{
    struct Case {
        const char* name;
        const char* greeting;
        std::uint32_t connectError;
        std::vector<std::string> reads; // "close" and "error" are scripted as such
        std::uint32_t writeError;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"connect refused", "", 0xE104000D, {}, 0, 0xE104000D},
        {"closed during the greeting", "HELLO", 0, {"HEL", "close"}, 0, 0xE104001D},
        {"read failed during the greeting", "HELLO", 0, {"error"}, 0, 10054},
        {"request write failed", "", 0, {}, 10053, 10053},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaseStack stack(*this, proxyAddress);
        ZScriptedSocket* below = stack.below.get();
        auto* proxy = stack.proxy.get();
        ZRecordingSink* sink = stack.sink.get();
        proxy->SetRequestTemplate("GO\n");
        proxy->SetGreeting(c.greeting);
        below->ScriptConnect(c.connectError);
        for (const std::string& step : c.reads) {
            if (step == "close")
                below->ScriptPeerClose();
            else if (step == "error")
                below->ScriptReadError(10054);
            else
                below->ScriptRead(step);
        }
        if (c.writeError != 0)
            below->ScriptWrite(c.writeError);
        proxy->ConnectByName(connectCookie, "dest", 22, 0);
        Settle();
        ASSERT_EQ(sink->Count(), 1u);
        EXPECT_EQ(sink->Events()[0].kind, ZSinkEvent::Connect);
        EXPECT_EQ(sink->Events()[0].cookie, connectCookie);
        EXPECT_EQ(sink->Events()[0].error, c.expected);
        proxy->Read(1, NewBuffer(4));
        Settle();
        ASSERT_EQ(sink->Count(), 2u);
        EXPECT_EQ(sink->Events()[1].error, 0xE1040006u) << "the tunnel never came up";
    }
}

// Data operations that cannot go below complete through the dispatcher with
// the caller's cookie and buffer.
TEST_F(GenericProxySocket, RefusedDataOperations)
{
    struct Operation {
        const char* name;
        ZSinkEvent::Kind kind;
        void (*start)(ISocket*, std::uint64_t, IBuffer*);
    };
    const Operation operations[] = {
        {"Read", ZSinkEvent::Read, [](ISocket* s, std::uint64_t c, IBuffer* b) { s->Read(c, b); }},
        {"Write", ZSinkEvent::Write, [](ISocket* s, std::uint64_t c, IBuffer* b) { s->Write(c, b); }},
        {"ReadOob", ZSinkEvent::ReadOob, [](ISocket* s, std::uint64_t c, IBuffer* b) { s->ReadOob(c, b); }},
        {"WriteOob", ZSinkEvent::WriteOob, [](ISocket* s, std::uint64_t c, IBuffer* b) { s->WriteOob(c, b); }},
        {"WriteTo", ZSinkEvent::Write,
         [](ISocket* s, std::uint64_t c, IBuffer* b) { s->WriteTo(c, nullptr, b); }},
        {"ReadFrom", ZSinkEvent::ReadFrom, [](ISocket* s, std::uint64_t c, IBuffer* b) { s->ReadFrom(c, b); }},
    };
    struct Stage {
        const char* name;
        std::uint32_t streamError;
    };
    const Stage stages[] = {{"before the tunnel", 0xE1040006}, {"tunnel up", 0}, {"after Close", 6}};
    BuildConnected("GO\n");
    for (const Stage& stage : stages) {
        if (stage.streamError == 0) {
            layer->ConnectByName(connectCookie, "dest", 22, 0);
            Settle();
            ASSERT_EQ(Connects().back().error, 0u);
        }
        if (stage.streamError == 6)
            layer->Close();
        for (const Operation& operation : operations) {
            const bool datagram = operation.kind == ZSinkEvent::ReadFrom || std::string(operation.name) == "WriteTo";
            if (stage.streamError == 0 && !datagram)
                continue;
            SCOPED_TRACE(std::string(stage.name) + ": " + operation.name);
            IBuffer* buffer = NewBuffer("data");
            const std::size_t before = above->Count();
            Call([&] { operation.start(layer, 0x0D0D, buffer); });
            Settle();
            EXPECT_EQ(completedInsideCall, 0);
            ASSERT_EQ(above->Count(), before + 1);
            const ZSinkEvent event = above->Events().back();
            EXPECT_EQ(event.kind, operation.kind);
            EXPECT_EQ(event.cookie, 0x0D0Du);
            EXPECT_EQ(event.buffer, buffer);
            EXPECT_EQ(event.error, datagram ? 50u : stage.streamError);
            EXPECT_EQ(event.bytes, 0u);
        }
    }
}

TEST_F(GenericProxySocket, PassThroughOnceTheTunnelIsUp)
{
    BuildConnected("GO\n");
    layer->ConnectByName(connectCookie, "dest", 22, 0);
    Settle();
    IBuffer* out = NewBuffer("hello");
    layer->Write(0x77, out);
    peer->ScriptRead("world");
    IBuffer* in = NewBuffer(32);
    layer->Read(0x78, in);
    Settle();
    EXPECT_EQ(peer->Writes(), (std::vector<std::string>{"GO\n", "hello"}));
    const std::vector<ZSinkEvent> writes = EventsOf(ZSinkEvent::Write);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].cookie, 0x77u);
    EXPECT_EQ(writes[0].buffer, out);
    EXPECT_EQ(writes[0].bytes, 5u);
    const std::vector<ZSinkEvent> reads = EventsOf(ZSinkEvent::Read);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].cookie, 0x78u);
    EXPECT_EQ(reads[0].buffer, in);
    EXPECT_EQ(reads[0].data, "world");

    // What the socket below still completes after Close reaches the sink.
    ISocketSink* fromBelow = peer->Sink();
    layer->Close();
    fromBelow->OnRead(0x79, 0, in);
    fromBelow->Release();
    EXPECT_EQ(EventsOf(ZSinkEvent::Read).size(), 2u);
}

TEST_F(GenericProxySocket, OutOfBandCompletionsFromBelow)
{
    BuildConnected("GO\n", "OK");
    layer->ConnectByName(connectCookie, "dest", 22, 0);
    Settle();
    ISocketSink* fromBelow = peer->Sink();
    IBuffer* buffer = NewBuffer("!");
    fromBelow->OnReadOob(1, 0, buffer);
    fromBelow->OnWriteOob(2, 0, buffer, 1);
    EXPECT_TRUE(EventsOf(ZSinkEvent::ReadOob).empty()) << "ignored before the tunnel is up";
    ASSERT_EQ(EventsOf(ZSinkEvent::WriteOob).size(), 1u);
    EXPECT_EQ(EventsOf(ZSinkEvent::WriteOob)[0].bytes, 1u);

    peer->ScriptRead("OK");
    Settle();
    ASSERT_EQ(Connects().size(), 1u);
    fromBelow->OnReadOob(3, 0, buffer);
    ASSERT_EQ(EventsOf(ZSinkEvent::ReadOob).size(), 1u);
    EXPECT_EQ(EventsOf(ZSinkEvent::ReadOob)[0].cookie, 3u);
    fromBelow->Release();
}

TEST_F(GenericProxySocket, ControlOperationsAndAddresses)
{
    Build();
    ExtensionRecorder* extension = new ExtensionRecorder;
    layer->SetExtensionSink(extension);
    peer->SetShutdownResult(997);
    peer->SetPassThroughResult(1234);
    ZAddressIPv4* local = new ZAddressIPv4;
    local->Parse("127.0.0.1", 5555);
    peer->SetLocalAddress(local);

    EXPECT_EQ(layer->Shutdown(1), 997u);
    EXPECT_EQ(layer->ControlFlag(true), 1234u);
    EXPECT_EQ(layer->ControlQuery(1, 2, 3, 4), 1234u);
    EXPECT_EQ(layer->ControlSet(5, 6, 7, 8), 1234u);
    EXPECT_EQ(layer->ExtensionA(1, 2, nullptr), 10045u);
    EXPECT_EQ(layer->ExtensionB(1, 2, nullptr), 10045u);
    IInternetAddress* address = reinterpret_cast<IInternetAddress*>(1);
    EXPECT_EQ(layer->GetPeerAddress(&address), 0xE104003Cu);
    EXPECT_EQ(address, nullptr);
    ASSERT_EQ(layer->GetLocalAddress(&address), 0u);
    EXPECT_EQ(address, local);
    address->Release();
    layer->ExtensionRequest(0xE7);
    ASSERT_EQ(extension->calls.size(), 1u);
    EXPECT_EQ(extension->calls[0].cookie, 0xE7u);
    EXPECT_EQ(extension->calls[0].error, 10045u);
    EXPECT_EQ(extension->calls[0].values, 0u);
    const std::vector<std::string> calls = peer->Calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 1, calls.end()),
              (std::vector<std::string>{"Shutdown 1", "ControlFlag 1", "ControlQuery 1 2 3 4", "ControlSet 5 6 7 8",
                                        "GetLocalAddress"}));

    layer->Close();
    EXPECT_EQ(layer->Shutdown(1), 6u);
    EXPECT_EQ(layer->ControlFlag(true), 6u);
    EXPECT_EQ(layer->ControlQuery(1, 2, 3, 4), 6u);
    EXPECT_EQ(layer->ControlSet(5, 6, 7, 8), 6u);
    EXPECT_EQ(layer->GetLocalAddress(&address), 6u);
    EXPECT_EQ(peer->Calls().back(), "Close");
    local->Release();
    extension->Release();
}
