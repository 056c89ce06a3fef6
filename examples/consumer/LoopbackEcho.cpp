// The host library's raw socket and dispatcher carry a few bytes to a local
// echo server and back, on 127.0.0.1 only. <winsock2.h> comes before
// everything that includes <windows.h>, as the platform asks.
#include <winsock2.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "zhost/ZHostServices.h"
#include "zhost/ZLocalHttpProxy.h"
#include "zutils/zutils.h"

#include "Consumer.h"

namespace {

constexpr auto patience = std::chrono::seconds(30);

// Sends one message once connected and collects what comes back.
class EchoClient : public ZUnknown<ISocketSink> {
public:
    EchoClient(ISocket* socket, std::string message) : socket(socket), message(std::move(message)) {}

    void OnConnect(std::uint64_t, std::uint32_t error) override
    {
        if (error != 0)
            return Finish(error);
        ZRef<IBuffer> incoming = ZAdoptRef<IBuffer>(new ZBasicBuffer(4096, false));
        socket->Read(2, incoming.get());
        ZRef<IBuffer> outgoing = ZAdoptRef<IBuffer>(new ZBasicBuffer(message.data(), message.size(), false));
        socket->Write(1, outgoing.get());
    }

    void OnWrite(std::uint64_t, std::uint32_t error, IBuffer*, std::uint64_t) override
    {
        if (error != 0)
            Finish(error);
    }

    void OnRead(std::uint64_t, std::uint32_t error, IBuffer* buffer) override
    {
        if (error != 0 || buffer->GetDataLength() == 0)
            return Finish(error != 0 ? error : ERROR_HANDLE_EOF);
        std::lock_guard lock(mutex);
        received.append(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetDataLength());
        if (received.size() >= message.size()) {
            done = true;
            changed.notify_all();
            return;
        }
        socket->Read(2, buffer);
    }

    void OnReadOob(std::uint64_t, std::uint32_t, IBuffer*) override {}
    void OnWriteOob(std::uint64_t, std::uint32_t, IBuffer*, std::uint64_t) override {}

    // The echoed text, empty when the exchange failed or took too long.
    std::string Wait()
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, patience, [&] { return done; });
        return failure == 0 ? received : std::string();
    }

private:
    void Finish(std::uint32_t error)
    {
        std::lock_guard lock(mutex);
        failure = error;
        done = true;
        changed.notify_all();
    }

    ISocket* socket;
    const std::string message;
    std::mutex mutex;
    std::condition_variable changed;
    std::string received;
    std::uint32_t failure = 0;
    bool done = false;
};

}  // namespace

void UseLoopbackEcho(Checks& checks)
{
    ZHostServices host;
    ZLocalEchoDestination echo;
    const bool started = host.GetStartError() == 0 && echo.Start("127.0.0.1");
    checks.Expect(started, "host services and a local echo server");
    if (!started)
        return;
    {
        ZRef<ISocket> socket = ZAdoptRef(host.CreateSocket());
        ZRef<EchoClient> client = ZAdoptRef(new EchoClient(socket.get(), "hello through zutils"));
        socket->SetSink(client.get());
        socket->ConnectByName(0, "127.0.0.1", echo.Port(), 0);
        checks.Expect(client->Wait() == "hello through zutils", "an echo through the host's raw socket");
        socket->Close();
    }
    host.Stop();
}
