#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include "FreedMemoryWatch.h"
#include "HostTestPeers.h"
#include "HostTestSupport.h"
#include "zhost/ZHostDispatcher.h"
#include "zhost/ZHostServices.h"
#include "zutils/ZKernelHandle.h"

namespace {

// On its OnConnect, which runs on one of the host's worker threads, drops the
// last references to the socket and to the host services: everything the
// host owns then goes away while that worker is still running.
class LastReferenceSink : public ZRecordingSink {
public:
    void OnConnect(std::uint64_t cookie, std::uint32_t error) override
    {
        HANDLE self = nullptr;
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, SYNCHRONIZE, FALSE, 0);
        worker.reset(self);
        ISocket* lastSocket = socket;
        socket = nullptr;
        lastSocket->Release();
        delete host;
        host = nullptr;
        ZRecordingSink::OnConnect(cookie, error);
    }

    ZHostServices* host = nullptr;
    ISocket* socket = nullptr;
    ZKernelHandle worker;
};

}

// The worker that drops the last reference must not touch what that freed:
// the host's objects live until their last worker has let go of them.
TEST(HostServicesLifetime, LastReferencesDroppedOnAWorkerLeaveNothingInUseFreed)
{
    BlockingPeer peer(AF_INET, EchoUntilClosed);
    auto* sink = new LastReferenceSink;
    sink->host = new ZHostServices(2);
    ASSERT_EQ(sink->host->GetStartError(), 0u);
    sink->socket = NewSocket(*sink->host, sink);
    ASSERT_NE(sink->socket, nullptr);

    FreedMemoryWatch watch;
    sink->socket->ConnectByName(1, "127.0.0.1", peer.Port(), 0);
    ASSERT_TRUE(sink->WaitFor(1));
    EXPECT_EQ(sink->Events()[0].error, 0u);
    ASSERT_TRUE(sink->worker);
    EXPECT_EQ(WaitForSingleObject(sink->worker.get(), hostTestWaitMs), WAIT_OBJECT_0)
        << "the worker thread keeps running after the host is gone";
    EXPECT_GT(watch.KeptBlocks(), 0u);
    EXPECT_EQ(watch.ChangedBlocks(), 0u) << "memory was written after it was freed";
    sink->Release();
}

// The same on the dispatcher's thread: the host services destroyed by a
// procedure end without waiting for that thread, which then ends by itself.
TEST(HostServicesLifetime, DestroyedOnTheDispatcherThreadTheyEndWithoutWaitingForIt)
{
    auto* host = new ZHostServices(2);
    ASSERT_EQ(host->GetStartError(), 0u);
    ZHostDispatcher* dispatcher = host->GetDispatcher();
    ZKernelHandle destroyed(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    FreedMemoryWatch watch;
    PostCallback(dispatcher, [&] {
        delete host;
        SetEvent(destroyed.get());
    });
    ASSERT_EQ(WaitForSingleObject(destroyed.get(), hostTestWaitMs), WAIT_OBJECT_0);
    const ULONGLONG deadline = GetTickCount64() + hostTestWaitMs;
    while (dispatcher->IsRunning() && GetTickCount64() < deadline)
        Sleep(1);
    EXPECT_FALSE(dispatcher->IsRunning()) << "the dispatcher's thread keeps running";
    EXPECT_EQ(watch.ChangedBlocks(), 0u) << "memory was written after it was freed";
}
