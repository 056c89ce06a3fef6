#pragma once

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ZRecordingSink.h"
#include "ZScriptedSocket.h"
#include "ZTestDispatcher.h"
#include "zutils/IDeferredProcedure.h"
#include "zutils/IDispatcher.h"
#include "zutils/ZAddressIPv4.h"
#include "zutils/ZBasicBuffer.h"
#include "zutils/ZGenericProxySocket.h"
#include "zutils/ZKernelHandle.h"
#include "zutils/ZRef.h"

// A proxy layer on a scripted socket, with a recording sink above it.
// Everything completes through the default dispatcher, which Settle drains.
template <class Layer>
class ProxyLayerFixture : public testing::Test {
protected:
    ProxyLayerFixture()
    {
        proxyAddress->Parse("127.0.0.1", 3128);
        above->onEvent = [this](const ZSinkEvent&) {
            if (insideCall && std::this_thread::get_id() == testThread)
                ++completedInsideCall;
        };
    }

    ~ProxyLayerFixture() override
    {
        if (layer)
            layer->Close();
        Settle();
        peer->Release();
        if (layer)
            layer->Release();
        above->Release();
        proxyAddress->Release();
        for (IBuffer* buffer : buffers)
            buffer->Release();
    }

    void Build(bool withAddress = true)
    {
        layer = new Layer(withAddress ? proxyAddress : nullptr, peer);
        layer->SetSink(above);
    }

    // Runs f as "the starting call": a sink call it makes on this thread
    // before returning counts in completedInsideCall.
    template <class F>
    void Call(F f)
    {
        insideCall = true;
        f();
        insideCall = false;
    }

    // Waits until the dispatcher has nothing left to run. Every completion in
    // these tests goes through it, and each one posts what follows from it
    // before it ends, so an idle dispatcher means the stack is at rest.
    void Settle()
    {
        if (testDispatcher) {
            EXPECT_TRUE(testDispatcher->WaitIdle()) << "the stack never came to rest";
            return;
        }
        // Another dispatcher was installed first: drain it until what this
        // fixture watches stops changing.
        std::size_t seen = above->Count() + peer->Calls().size();
        for (int quiet = 0; quiet < 20;) {
            Drain();
            const std::size_t now = above->Count() + peer->Calls().size();
            quiet = now == seen ? quiet + 1 : 0;
            seen = now;
        }
    }

    // A layer of its own, with a scripted socket below and a recording sink
    // above, for one case of a table: closed, settled and released when it
    // goes.
    struct CaseStack {
        CaseStack(ProxyLayerFixture& fixture, IInternetAddress* address)
            : fixture(fixture), below(ZAdoptRef(new ZScriptedSocket)),
              proxy(ZAdoptRef(new Layer(address, below.get()))), sink(ZAdoptRef(new ZRecordingSink))
        {
            proxy->SetSink(sink.get());
        }
        ~CaseStack()
        {
            proxy->Close();
            fixture.Settle();
        }
        CaseStack(const CaseStack&) = delete;
        CaseStack& operator=(const CaseStack&) = delete;

        ProxyLayerFixture& fixture;
        const ZRef<ZScriptedSocket> below;
        const ZRef<Layer> proxy;
        const ZRef<ZRecordingSink> sink;
    };

    IBuffer* NewBuffer(std::size_t capacity)
    {
        auto* buffer = new ZBasicBuffer(capacity, false);
        buffers.push_back(buffer);
        return buffer;
    }

    IBuffer* NewBuffer(const std::string& bytes)
    {
        auto* buffer = new ZBasicBuffer(bytes.data(), bytes.size(), false);
        buffers.push_back(buffer);
        return buffer;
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

    std::size_t PeerReads()
    {
        const std::vector<std::string> calls = peer->Calls();
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), std::string("Read")));
    }

    // Reads through the layer until count bytes arrived or a read brings
    // none; the bytes in order.
    std::string ReadAbove(std::size_t count, std::size_t bufferSize = 4096)
    {
        std::string received;
        for (int reads = 0; received.size() < count && reads < 1000; ++reads) {
            const std::size_t before = EventsOf(ZSinkEvent::Read).size();
            layer->Read(0x4EAD, NewBuffer(bufferSize));
            Settle();
            const std::vector<ZSinkEvent> readEvents = EventsOf(ZSinkEvent::Read);
            if (readEvents.size() == before || readEvents.back().error != 0 || readEvents.back().data.empty())
                break;
            received += readEvents.back().data;
        }
        return received;
    }

    ZTestDispatcher* testDispatcher = ZTestDispatcher::Default();
    ZAddressIPv4* proxyAddress = new ZAddressIPv4;
    ZScriptedSocket* peer = new ZScriptedSocket;
    ZRecordingSink* above = new ZRecordingSink;
    Layer* layer = nullptr;
    std::vector<IBuffer*> buffers;
    std::atomic<bool> insideCall{false};
    std::atomic<int> completedInsideCall{0};
    std::thread::id testThread = std::this_thread::get_id();

private:
    class Marker : public ZUnknown<IDeferredProcedure> {
    public:
        explicit Marker(HANDLE event) : event(event) {}
        void Run(std::uint64_t) override { SetEvent(event); }

    private:
        HANDLE event;
    };

    // FIFO dispatchers run a marker after everything posted before it.
    static void Drain()
    {
        IDispatcher* dispatcher = GetDefaultDispatcher();
        if (!dispatcher)
            return;
        const ZKernelHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        const ZRef<IDeferredProcedure> marker = ZAdoptRef<IDeferredProcedure>(new Marker(event.get()));
        dispatcher->Post(marker.get(), 0);
        EXPECT_EQ(WaitForSingleObject(event.get(), 30000), WAIT_OBJECT_0) << "the dispatcher stopped running";
    }
};
