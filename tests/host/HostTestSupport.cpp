#include "HostTestSupport.h"

#include <functional>

#include "HostTestPeers.h"
#include "zhost/ZHostDispatcher.h"
#include "zutils/ZKernelHandle.h"
#include "zutils/IDeferredProcedure.h"
#include "zutils/ZRef.h"

namespace {

class CallbackProcedure : public ZUnknown<IDeferredProcedure> {
public:
    explicit CallbackProcedure(std::function<void()> callback) : callback(std::move(callback)) {}
    void Run(std::uint64_t) override { callback(); }

private:
    std::function<void()> callback;
};

void RunOnDispatcher(ZHostDispatcher* dispatcher, std::function<void()> callback)
{
    const ZKernelHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    PostCallback(dispatcher, [&callback, &done] {
        callback();
        SetEvent(done.get());
    });
    EXPECT_EQ(WaitForSingleObject(done.get(), hostTestWaitMs), WAIT_OBJECT_0) << "the dispatcher did not run";
}

}

void PostCallback(ZHostDispatcher* dispatcher, std::function<void()> callback)
{
    dispatcher->Post(ZAdoptRef<IDeferredProcedure>(new CallbackProcedure(std::move(callback))).get(), 0);
}

std::thread::id DispatcherThread(ZHostDispatcher* dispatcher)
{
    std::thread::id id;
    RunOnDispatcher(dispatcher, [&id] { id = std::this_thread::get_id(); });
    return id;
}

void FlushDispatcher(ZHostDispatcher* dispatcher)
{
    RunOnDispatcher(dispatcher, [] {});
}

ISocket* NewSocket(ZHostServices& host, ISocketSink* sink)
{
    ISocket* socket = host.CreateSocket();
    EXPECT_NE(socket, nullptr);
    if (socket != nullptr)
        socket->SetSink(sink);
    return socket;
}

ZSinkEvent NextEvent(ZRecordingSink* sink, std::size_t before)
{
    if (!sink->WaitFor(before + 1)) {
        ADD_FAILURE() << "no completion arrived";
        return {};
    }
    return sink->Events()[before];
}

std::uint32_t ConnectAndWait(ISocket* socket, ZRecordingSink* sink, int family, std::uint16_t port)
{
    const std::size_t before = sink->Count();
    socket->ConnectByName(0xC0, LoopbackHost(family), port, 0);
    if (!sink->WaitFor(before + 1)) {
        ADD_FAILURE() << "no OnConnect arrived";
        return ERROR_TIMEOUT;
    }
    const ZSinkEvent event = sink->Events()[before];
    EXPECT_EQ(event.kind, ZSinkEvent::Connect);
    EXPECT_EQ(event.cookie, 0xC0u);
    return event.error;
}

std::string FamilyParamName(const ::testing::TestParamInfo<int>& info)
{
    return FamilyName(info.param);
}
