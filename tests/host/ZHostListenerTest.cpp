/*
 * Runs the host's listener over real loopback connections and checks what it hands to its sink.
 * Each test sets an AcceptRecorder as the sink before it calls Listen or Accept, queues accepts
 * under numbered cookies and waits on the recorder, whose monitor joins the completing threads to
 * the test's thread. Refusals of Listen come back as its result, while an Accept that cannot work
 * still completes through the sink. Accepted sockets belong to the recorder, so they must not be
 * used after its last reference is gone.
 */
#include <winsock2.h>
#include <windows.h>

#include <vector>

#include <gtest/gtest.h>

#include "HostTestPeers.h"
#include "HostTestSupport.h"
#include "zhost/IHostListener.h"
#include "zutils/IInternetAddress.h"
#include "zutils/ZBasicBuffer.h"
#include "zutils/ZStatusCodes.h"

namespace {

// Keeps what the listener hands over: every accepted socket (referenced)
// or error, with the thread it came on.
class AcceptRecorder : public ZUnknown<IHostAcceptSink> {
public:
    // One entry for each OnAccept call, in order of arrival. Copying an entry takes no further
    // reference on its socket.
    struct Accepted {
        std::uint64_t cookie;
        std::uint32_t error;
        ISocket* socket;
        std::thread::id thread;
    };

    // Gives back the reference OnAccept took on each socket, which is why the tests never release
    // accepted sockets themselves.
    ~AcceptRecorder() override
    {
        for (const Accepted& accepted : all) {
            if (accepted.socket != nullptr)
                accepted.socket->Release();
        }
    }

    // The reference is taken before the entry is stored, so a test woken by WaitFor never finds a
    // socket that the recorder does not yet hold.
    void OnAccept(std::uint64_t cookie, std::uint32_t error, ISocket* socket) override
    {
        if (socket != nullptr)
            socket->AddRef();
        {
            // The inner scope ends the guard before NotifyAll, so a woken waiter does not run
            // straight into a monitor that is still held.
            const Monitor::Guard guard(monitor);
            all.push_back({cookie, error, socket, std::this_thread::get_id()});
        }
        monitor.NotifyAll();
    }

    // Succeeds on count or more entries, so a surplus completion goes unnoticed here; a test that
    // forbids one must compare the size as well.
    bool WaitFor(std::size_t count)
    {
        const Monitor::Guard guard(monitor);
        return monitor.WaitUntil([&] { return all.size() >= count; });
    }

    // Returns a copy made under the monitor, so the caller can walk it while more accepts arrive.
    // The socket pointers in it are borrowed from the recorder.
    std::vector<Accepted> All()
    {
        const Monitor::Guard guard(monitor);
        return all;
    }

private:
    Monitor monitor;
    std::vector<Accepted> all;
};

// The port has to match too: the clients of one test share a loopback address and differ only in
// their ports. A null address matches nothing.
bool SameEndpoint(IInternetAddress* a, IInternetAddress* b)
{
    return a != nullptr && b != nullptr && a->Equals(b) && a->GetPort() == b->GetPort();
}

}

using HostListenerFamily = HostFamilyTest;

// Both ends are the host's sockets: the accepted one talks to its client
// like any connected socket, and each side sees the other's address.
TEST_P(HostListenerFamily, AcceptsLoopbackConnectionsIntoConnectedHostSockets)
{
    const int family = GetParam();
    IHostListener* listener = host.CreateListener();
    ASSERT_NE(listener, nullptr);
    auto* recorder = new AcceptRecorder;
    listener->SetSink(recorder);
    // Port 0 lets the system pick a free port, which GetPort then reports for the clients to
    // connect to.
    ASSERT_EQ(listener->Listen(LoopbackHost(family), 0, 0), 0u);
    const std::uint16_t port = listener->GetPort();
    ASSERT_NE(port, 0);

    constexpr int count = 3;
    for (std::uint64_t cookie = 1; cookie <= count; ++cookie)
        listener->Accept(cookie);
    std::vector<ZRecordingSink*> clientSinks;
    std::vector<ISocket*> clients;
    for (int i = 0; i < count; ++i) {
        clientSinks.push_back(new ZRecordingSink);
        clients.push_back(NewSocket(host, clientSinks.back()));
        ASSERT_EQ(ConnectAndWait(clients.back(), clientSinks.back(), family, port), 0u);
    }
    // A client's connect can finish before the listener has reported the matching accept, so the
    // accepts need a wait of their own.
    ASSERT_TRUE(recorder->WaitFor(count));

    std::vector<ZRecordingSink*> serverSinks;
    for (const AcceptRecorder::Accepted& accepted : recorder->All()) {
        SCOPED_TRACE(accepted.cookie);
        ASSERT_EQ(accepted.error, 0u);
        ASSERT_NE(accepted.socket, nullptr);
        // Find the client of this connection by its address.
        IInternetAddress* remote = nullptr;
        ASSERT_EQ(accepted.socket->GetPeerAddress(&remote), 0u);
        // Stays at -1 when no client matches, which the check after the loop turns into a failure.
        // Cookie order is not relied on to pair the two ends.
        int client = -1;
        for (int i = 0; i < count; ++i) {
            IInternetAddress* local = nullptr;
            ASSERT_EQ(clients[static_cast<size_t>(i)]->GetLocalAddress(&local), 0u);
            if (SameEndpoint(remote, local))
                client = i;
            local->Release();
        }
        remote->Release();
        ASSERT_GE(client, 0) << "the accepted peer is none of the clients";

        serverSinks.push_back(new ZRecordingSink);
        // The sink must be set before the Write below, whose completion is awaited on it.
        accepted.socket->SetSink(serverSinks.back());
        // The client's index is part of the text, so data delivered to the wrong connection would
        // not compare equal.
        const std::string text = "to client " + std::to_string(client);
        auto* outgoing = new ZBasicBuffer(text.data(), text.size(), false);
        accepted.socket->Write(1, outgoing);
        auto* incoming = new ZBasicBuffer(64, false);
        clients[static_cast<size_t>(client)]->Read(2, incoming);
        // Event 0 of a client's sink is its connect, so the read is event 1. The accepted socket
        // never connected, so its write is event 0.
        const ZSinkEvent read = NextEvent(clientSinks[static_cast<size_t>(client)], 1);
        EXPECT_EQ(read.error, 0u);
        EXPECT_EQ(read.data, text);
        const ZSinkEvent written = NextEvent(serverSinks.back(), 0);
        EXPECT_EQ(written.kind, ZSinkEvent::Write);
        EXPECT_EQ(written.bytes, text.size());
        outgoing->Release();
        incoming->Release();
    }

    listener->Close();
    for (int i = 0; i < count; ++i) {
        clients[static_cast<size_t>(i)]->Close();
        clients[static_cast<size_t>(i)]->Release();
        clientSinks[static_cast<size_t>(i)]->Release();
    }
    listener->Release();
    // Released before the server sinks, because the recorder's end releases the accepted sockets
    // on which those sinks are still set.
    recorder->Release();
    for (ZRecordingSink* sink : serverSinks)
        sink->Release();
}

// No client ever connects, so nothing but Close can end the four accepts.
TEST_P(HostListenerFamily, CloseEndsEveryPendingAcceptExactlyOnce)
{
    const int family = GetParam();
    IHostListener* listener = host.CreateListener();
    auto* recorder = new AcceptRecorder;
    listener->SetSink(recorder);
    ASSERT_EQ(listener->Listen(LoopbackHost(family), 0, 8), 0u);
    for (std::uint64_t cookie = 1; cookie <= 4; ++cookie)
        listener->Accept(cookie);
    listener->Close();
    ASSERT_TRUE(recorder->WaitFor(4));
    // Issued only after the first four have been recorded, so that entry 4 is certain to be this
    // one.
    listener->Accept(9);
    ASSERT_TRUE(recorder->WaitFor(5));
    // Stopping the host first gives a wrongly repeated completion its chance to arrive before the
    // entries are counted.
    ASSERT_EQ(host.Stop(), 0u);

    const std::vector<AcceptRecorder::Accepted> all = recorder->All();
    ASSERT_EQ(all.size(), 5u) << "no accept may complete twice";
    // Indexed by cookie. The four aborted accepts may arrive in any order, so they are counted
    // rather than compared by position.
    std::vector<int> seen(10, 0);
    for (std::size_t i = 0; i < 4; ++i) {
        ++seen[all[i].cookie];
        EXPECT_EQ(all[i].error, static_cast<std::uint32_t>(ERROR_OPERATION_ABORTED));
        EXPECT_EQ(all[i].socket, nullptr);
    }
    for (int cookie = 1; cookie <= 4; ++cookie)
        EXPECT_EQ(seen[static_cast<size_t>(cookie)], 1) << cookie;
    EXPECT_EQ(all[4].cookie, 9u);
    EXPECT_EQ(all[4].error, static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));
    // The failure must not be reported from inside the Accept call, which would put it on the
    // test's own thread.
    EXPECT_NE(all[4].thread, std::this_thread::get_id());
    EXPECT_EQ(listener->GetPort(), 0);
    listener->Release();
    recorder->Release();
}

INSTANTIATE_TEST_SUITE_P(Loopback, HostListenerFamily, ::testing::Values(AF_INET, AF_INET6), FamilyParamName);

TEST_F(HostTest, ListenerRefusesOtherAddressesAndAcceptBeforeListen)
{
    IHostListener* listener = host.CreateListener();
    auto* recorder = new AcceptRecorder;
    listener->SetSink(recorder);
    const std::uint32_t refused = WSAEACCES;
    for (const char* address : {"0.0.0.0", "::", "192.0.2.1", "127.0.0.2"}) {
        SCOPED_TRACE(address);
        EXPECT_EQ(listener->Listen(address, 0, 0), refused);
    }
    // A name is not resolved here, not even one for loopback, and it gets a different code from a
    // refused address.
    EXPECT_EQ(listener->Listen("localhost", 0, 0), ZUTILS_E_HOST_NOT_FOUND);
    EXPECT_EQ(listener->GetPort(), 0);

    const std::thread::id dispatcherThread = DispatcherThread(host.GetDispatcher());
    // No Listen has succeeded yet. The error arrives through the sink on the dispatcher's thread,
    // not in the call.
    listener->Accept(3);
    ASSERT_TRUE(recorder->WaitFor(1));
    const AcceptRecorder::Accepted early = recorder->All()[0];
    EXPECT_EQ(early.error, ZUTILS_E_INVALID_ARGUMENT);
    EXPECT_EQ(early.thread, dispatcherThread);

    // The refused attempts above leave the listener usable, so a proper address still works on the
    // same object.
    ASSERT_EQ(listener->Listen("127.0.0.1", 0, 0), 0u);
    EXPECT_EQ(listener->Listen("127.0.0.1", 0, 0), ZUTILS_E_INVALID_ARGUMENT) << "already listening";
    listener->Close();
    // Closing is final: a closed listener reports an invalid handle, whereas one that is already
    // listening reports an invalid argument.
    EXPECT_EQ(listener->Listen("127.0.0.1", 0, 0), static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));
    listener->Release();
    recorder->Release();
}
