#include "HostEchoServer.h"

#include "HostTestPeers.h"
#include "zutils/ISocket.h"
#include "zutils/ISocketSink.h"
#include "zutils/ZBasicBuffer.h"
#include "zutils/ZRef.h"

std::atomic<int> HostEchoServer::live{0};

namespace {

// One accepted connection: the socket holds it as its sink, and it holds the
// socket until the stream ends.
class EchoConnection : public ZUnknown<ISocketSink> {
public:
    explicit EchoConnection(ISocket* accepted)
        : socket(accepted, ZAddRef), buffer(ZAdoptRef<IBuffer>(new ZBasicBuffer(8192, false)))
    {
        HostEchoServer::live.fetch_add(1);
    }
    ~EchoConnection() override { HostEchoServer::live.fetch_sub(1); }

    void Start()
    {
        socket->SetSink(this);
        socket->Read(0, buffer.get());
    }

    void OnRead(std::uint64_t, std::uint32_t error, IBuffer* data) override
    {
        if (error != 0 || data->GetDataLength() == 0) {
            End();
            return;
        }
        socket->Write(0, data);
    }
    void OnWrite(std::uint64_t, std::uint32_t error, IBuffer* data, std::uint64_t bytes) override
    {
        if (error != 0 || bytes != data->GetDataLength()) {
            End();
            return;
        }
        socket->Read(0, data);
    }
    void OnReadOob(std::uint64_t, std::uint32_t, IBuffer*) override {}
    void OnWriteOob(std::uint64_t, std::uint32_t, IBuffer*, std::uint64_t) override {}
    void OnConnect(std::uint64_t, std::uint32_t) override {}

private:
    // Only ever called from the one completion in flight.
    void End()
    {
        const ZRef<ISocket> last = std::move(socket);
        last->Close();
    }

    ZRef<ISocket> socket;
    const ZRef<IBuffer> buffer;
};

}

HostEchoServer::HostEchoServer(IHostListener* listener, unsigned total, unsigned pending)
    : listener(listener), total(total), pending(pending)
{
}

void HostEchoServer::Start()
{
    for (unsigned i = 0; i < pending; ++i) {
        {
            const Monitor::Guard guard(monitor);
            if (issued >= total)
                return;
            ++issued;
        }
        listener->Accept(i);
    }
}

void HostEchoServer::OnAccept(std::uint64_t cookie, std::uint32_t error, ISocket* socket)
{
    bool again = false;
    {
        const Monitor::Guard guard(monitor);
        if (error != 0) {
            errors.push_back(error);
        } else {
            ++accepted;
            again = issued < total;
            if (again)
                ++issued;
        }
    }
    monitor.NotifyAll();
    if (error != 0)
        return;
    ZAdoptRef(new EchoConnection(socket))->Start();
    if (again)
        listener->Accept(cookie);
}

bool HostEchoServer::WaitUntilAllEnded()
{
    {
        const Monitor::Guard guard(monitor);
        if (!monitor.WaitUntil([this] { return accepted >= total || !errors.empty(); }))
            return false;
    }
    // The last objects go away on the workers right after their final
    // completion; nothing signals that, so look until it has happened.
    for (DWORD waited = 0; live.load() != 0; waited += 10) {
        if (waited >= hostTestWaitMs)
            return false;
        Sleep(10);
    }
    return true;
}

unsigned HostEchoServer::Accepted()
{
    const Monitor::Guard guard(monitor);
    return accepted;
}

std::vector<std::uint32_t> HostEchoServer::Errors()
{
    const Monitor::Guard guard(monitor);
    return errors;
}
