#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZGateSocket.h"
#include "ZManualDispatcher.h"
#include "ZPassThroughContext.h"
#include "ZRecordingSink.h"
#include "ZRecordingSslSink.h"
#include "ZScriptedContext.h"
#include "ZScriptedSocket.h"
#include "ZTestDispatcher.h"
#include "zutils/ZBasicBuffer.h"
#include "zutils/ZSslSocket.h"
#include "zutils/ZStatusCodes.h"

// A TLS socket over a gate over a scripted socket, driven by a scripted (or
// pass-through) context, with recording sinks above it. Everything the
// stack defers runs on the test's thread when Settle says so.
class SslSocketTest : public testing::Test {
protected:
    using Call = ZScriptedContext::Call;
    using Step = ZScriptedContext::Step;
    static constexpr std::uint64_t connectCookie = 0xC0;
    static constexpr std::uint64_t sslCookie = 0x55;
    static constexpr std::uint64_t readCookie = 0x4EAD;
    static constexpr std::uint64_t writeCookie = 0x347E;

    SslSocketTest()
    {
        // Reports made after the socket let its own dispatcher go.
        ZTestDispatcher::Default();
    }

    ~SslSocketTest() override
    {
        if (context) {
            EXPECT_EQ(context->Remaining(), 0u) << "script steps that never came";
            context->Finish();
        }
        if (socket)
            socket->Close();
        Settle();
        if (ZTestDispatcher* shared = ZTestDispatcher::Default())
            shared->WaitIdle();
    }

    // The socket over a scripted context.
    void Build(bool server = false)
    {
        context = ZAdoptRef(new ZScriptedContext(server));
        BuildOver(context.get());
    }

    void BuildOver(ZSslUserContextBase* over)
    {
        socket = ZAdoptRef(new ZSslSocket(gate.get(), over, L"server.test", dispatcher.get()));
        socket->SetSink(above.get());
    }

    // A new socket below and new sinks above, for the next case of a table.
    void Fresh()
    {
        peer = ZAdoptRef(new ZScriptedSocket(dispatcher.get()));
        gate = ZAdoptRef(new ZGateSocket(peer.get()));
        above = ZAdoptRef(new ZRecordingSink);
        tls = ZAdoptRef(new ZRecordingSslSink);
    }

    void UseSslSink() { socket->SetSslSink(tls.get(), sslCookie, sslObject.get()); }

    void Settle() { dispatcher->RunAll(); }

    // A client handshake of two steps: "HELLO" goes out, the peer's
    // "WELCOME" finishes it.
    void Establish()
    {
        context->Expect({.call = Call::ClientStep, .nullInput = true, .output = "HELLO"});
        socket->Negotiate(connectCookie);
        Settle();
        context->Expect({.call = Call::ClientStep, .input = "WELCOME", .done = true});
        peer->ScriptRead("WELCOME");
        Settle();
        const std::vector<ZSinkEvent> connects = EventsOf(ZSinkEvent::Connect);
        ASSERT_EQ(connects.size(), 1u);
        ASSERT_EQ(connects[0].error, 0u);
    }

    // The same over a pass-through context, whose handshake ends at once.
    void EstablishPassThrough(std::size_t recordSize = 16384)
    {
        passThrough = ZAdoptRef(new ZPassThroughContext(false, recordSize));
        BuildOver(passThrough.get());
        socket->Negotiate(connectCookie);
        Settle();
        const std::vector<ZSinkEvent> connects = EventsOf(ZSinkEvent::Connect);
        ASSERT_EQ(connects.size(), 1u);
        ASSERT_EQ(connects[0].error, 0u);
    }

    ZRef<IBuffer> Buffer(std::size_t capacity)
    {
        return ZAdoptRef<IBuffer>(new ZBasicBuffer(capacity, false));
    }

    ZRef<IBuffer> Buffer(const std::string& bytes)
    {
        return ZAdoptRef<IBuffer>(new ZBasicBuffer(bytes.data(), bytes.size(), false));
    }

    std::vector<ZSinkEvent> EventsOf(ZSinkEvent::Kind kind)
    {
        std::vector<ZSinkEvent> found;
        for (const ZSinkEvent& event : above->Events()) {
            if (event.kind == kind)
                found.push_back(event);
        }
        return found;
    }

    // Reads once with a buffer of capacity and settles: the completion, or
    // an event of kind Shutdown when none came.
    ZSinkEvent ReadOnce(std::size_t capacity = 64)
    {
        const std::size_t before = EventsOf(ZSinkEvent::Read).size();
        socket->Read(readCookie, Buffer(capacity).get());
        Settle();
        const std::vector<ZSinkEvent> reads = EventsOf(ZSinkEvent::Read);
        if (reads.size() == before)
            return {.kind = ZSinkEvent::Shutdown};
        return reads.back();
    }

    std::size_t CallsOf(const std::string& name)
    {
        const std::vector<std::string> calls = peer->Calls();
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), name));
    }

    ZRef<ZManualDispatcher> dispatcher = ZAdoptRef(new ZManualDispatcher);
    ZRef<ZScriptedSocket> peer = ZAdoptRef(new ZScriptedSocket(dispatcher.get()));
    ZRef<ZGateSocket> gate = ZAdoptRef(new ZGateSocket(peer.get()));
    ZRef<ZScriptedContext> context;
    ZRef<ZPassThroughContext> passThrough;
    ZRef<ZRecordingSink> above = ZAdoptRef(new ZRecordingSink);
    ZRef<ZRecordingSslSink> tls = ZAdoptRef(new ZRecordingSslSink);
    ZRef<IUnknown> sslObject = ZAdoptRef<IUnknown>(new ZRecordingSslSink);
    ZRef<ZSslSocket> socket;
};
