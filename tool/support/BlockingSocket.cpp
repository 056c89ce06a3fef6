/*
 * Turns the completions of an asynchronous socket into calls that block until a deadline. A caller
 * starts an operation on the top socket, then waits on the sink's monitor; the completion stores
 * its result there and notifies. Incoming data runs by itself: each read completion appends to a
 * shared backlog and starts the next read, until the backlog is full, the stream ends or a read
 * fails. Draining the backlog starts reading again through Pump. Close cuts the link between sink
 * and socket and wakes whoever is still waiting.
 */
#include "support/BlockingSocket.h"

#include <winsock2.h>

#include "support/Failure.h"
#include "zutils/IInternetAddress.h"
#include "zutils/ISocket.h"
#include "zutils/ISocketSink.h"
#include "zutils/ISslSocket.h"
#include "zutils/ZBasicBuffer.h"
#include "zutils/ZString.h"
#include "zutils/ZUnknown.h"

namespace tool {

namespace {

// The cookies label the operations when they start, but the handlers here ignore them: the
// callback that runs already tells which operation completed.
constexpr std::uint64_t connectCookie = 1;
constexpr std::uint64_t readCookie = 2;
constexpr std::uint64_t writeCookie = 3;
constexpr std::size_t readSize = 64 * 1024;
// Reading pauses while this much is waiting to be taken.
constexpr std::size_t backlogLimit = 4 * 1024 * 1024;

}  // namespace

namespace Interface {
struct BlockingSinkI : ISocketSink, IShutdownSocketSink, ISslSocketSink {};
}

// The completions of the stack's top socket, handed to the waiting caller.
// A TLS layer reports the end of a socket Shutdown (its close_notify
// written) to the shutdown face, which has nothing left to do by then, and
// the peer's close_notify to the TLS face: the peer has ended the stream.
class BlockingSink : public ZUnknown<Interface::BlockingSinkI> {
public:
    explicit BlockingSink(ISocket* socket) : socket(socket, ZAddRef) {}

    void OnConnect(std::uint64_t, std::uint32_t error) override
    {
        Monitor::Guard guard(monitor);
        // Set on failure too, since it only means that the attempt has completed. AwaitConnect
        // waits for it and then takes connectError as the result.
        connected = true;
        connectError = error;
        monitor.NotifyAll();
    }

    void OnRead(std::uint64_t, std::uint32_t error, IBuffer* buffer) override
    {
        // Holds its own reference, so that the next Read can start after the monitor is released,
        // even if Detach drops the sink's reference in between.
        ZRef<ISocket> again;
        {
            Monitor::Guard guard(monitor);
            reading = false;
            // Data that arrives after Detach is dropped; Detach has already woken the waiters.
            if (closed)
                return;
            if (error != 0) {
                readError = error;
            } else if (buffer->GetDataLength() == 0) {
                // A successful read of zero bytes is the end of the stream.
                ended = true;
            } else {
                received.insert(received.end(), buffer->GetData(), buffer->GetData() + buffer->GetDataLength());
                // The limit is tested after the append, so the backlog can pass it by one read: at
                // one byte below 4 MiB another read of up to 64 KiB still starts.
                if (received.size() < backlogLimit)
                    again = socket;
            }
            // Claims the next read before the monitor is released. Otherwise a Pump on another
            // thread could start a second read in the gap before the call below.
            reading = again != nullptr;
            monitor.NotifyAll();
        }
        if (again)
            again->Read(readCookie, buffer);
    }

    void OnWrite(std::uint64_t, std::uint32_t error, IBuffer*, std::uint64_t bytes) override
    {
        Monitor::Guard guard(monitor);
        writing = false;
        writeError = error;
        written = bytes;
        monitor.NotifyAll();
    }

    void OnReadOob(std::uint64_t, std::uint32_t, IBuffer*) override {}
    void OnWriteOob(std::uint64_t, std::uint32_t, IBuffer*, std::uint64_t) override {}
    void OnShutdown(std::uint32_t) override {}

    void OnPeerClose(std::uint64_t, IUnknown*) override
    {
        Monitor::Guard guard(monitor);
        // Bytes already in received are not lost: ReadAvailable hands them out before it reports
        // the end.
        ended = true;
        monitor.NotifyAll();
    }
    void OnSslShutdown(std::uint64_t, std::uint32_t) override {}
    void OnTrace(std::uint64_t, IUnknown*, IReportMessageParams*, std::uint32_t) override {}
    void OnTraceData(std::uint64_t, IUnknown*, IReportMessageParams*, std::int32_t, const std::uint8_t*,
                     std::uint64_t) override
    {
    }

    // Starts a read unless one is outstanding or the backlog is full.
    void Pump()
    {
        ZRef<ISocket> target;
        {
            Monitor::Guard guard(monitor);
            if (reading || closed || ended || readError != 0 || received.size() >= backlogLimit)
                return;
            // The claim is made under the monitor and the read is started outside it, so of two
            // concurrent calls just one goes on.
            reading = true;
            target = socket;
        }
        ZRef<IBuffer> buffer(new ZBasicBuffer(readSize, false), ZAdopt);
        target->Read(readCookie, buffer.get());
    }

    // Drops the sink's hold on the socket, which would otherwise keep the
    // two alive through each other.
    void Detach()
    {
        ZRef<ISocket> old;
        {
            Monitor::Guard guard(monitor);
            closed = true;
            // Moved into a local declared outside the guarded block, so the reference is released
            // after the monitor. Releasing it may destroy the socket.
            old = std::move(socket);
            monitor.NotifyAll();
        }
    }

    // Guards the fields below, which completions and waiting callers share.
    Monitor monitor;
    ZRef<ISocket> socket;
    bool closed = false;
    bool connected = false;
    std::uint32_t connectError = 0;
    // True from the moment a read is claimed until its completion, which keeps at most one read
    // outstanding.
    bool reading = false;
    // The peer ended the stream, whereas closed means that this side called Detach.
    bool ended = false;
    std::uint32_t readError = 0;
    std::vector<std::uint8_t> received;
    bool writing = false;
    std::uint32_t writeError = 0;
    std::uint64_t written = 0;
};

BlockingSocket::BlockingSocket(ISocket* top) : top(top, ZAddRef), sink(new BlockingSink(top), ZAdopt)
{
    top->SetSink(sink.get());
    // On a socket without a TLS layer the query fails and tls stays empty, which Close checks.
    if (SUCCEEDED(top->QueryInterface(IID_ISslSocket, reinterpret_cast<void**>(tls.put()))) && tls)
        tls->SetSslSink(sink.get(), 0, nullptr);
}

BlockingSocket::~BlockingSocket()
{
    Close();
}

std::uint32_t BlockingSocket::Fail(std::uint32_t code)
{
    // A wait that was given up leaves its operation pending, so the stack is closed and the
    // wrapper can't be used for another attempt.
    Close();
    return code;
}

std::uint32_t BlockingSocket::Connect(const char* host, std::uint16_t port, const Deadline& deadline)
{
    const std::uint32_t opened = top->Open(nullptr);
    if (opened != 0)
        return opened;
    top->ConnectByName(connectCookie, host, port, 0);
    return AwaitConnect(deadline);
}

std::uint32_t BlockingSocket::Negotiate(ISslSocket* tls, const Deadline& deadline)
{
    // The parameter hides the member of the same name. The result is awaited through the same
    // connected flag as for Connect, so one object serves for one of the two.
    tls->Negotiate(connectCookie);
    return AwaitConnect(deadline);
}

std::uint32_t BlockingSocket::AwaitConnect(const Deadline& deadline)
{
    std::uint32_t error = 0;
    {
        Monitor::Guard guard(sink->monitor);
        const WaitOutcome outcome = sink->monitor.Wait(deadline, [&] { return sink->connected; });
        error = outcome == WaitOutcome::Ready ? sink->connectError : CodeOf(outcome);
    }
    // Called after the guard's scope has ended, because Close goes through Detach, which takes the
    // same monitor.
    if (error != 0)
        return Fail(error);
    StartReading();
    return 0;
}

void BlockingSocket::StartReading()
{
    sink->Pump();
}

WaitOutcome BlockingSocket::WaitForData(const Deadline& deadline)
{
    Monitor::Guard guard(sink->monitor);
    // The condition lists the same four states that ReadAvailable handles, so Ready means it will
    // have something to report.
    return sink->monitor.Wait(deadline, [&] {
        return !sink->received.empty() || sink->ended || sink->readError != 0 || sink->closed;
    });
}

std::uint32_t BlockingSocket::ReadAvailable(std::vector<std::uint8_t>& out, bool& closed)
{
    closed = false;
    std::uint32_t error = 0;
    {
        Monitor::Guard guard(sink->monitor);
        // Data comes before a failure or the end. If 10 bytes arrive and the peer then closes, the
        // first call returns the 10 bytes and the next one sets closed.
        if (!sink->received.empty()) {
            out.insert(out.end(), sink->received.begin(), sink->received.end());
            sink->received.clear();
        } else if (sink->readError != 0) {
            error = sink->readError;
        } else if (sink->ended) {
            closed = true;
        } else if (sink->closed) {
            error = ERROR_INVALID_HANDLE;
        }
    }
    // Resumes reading if a full backlog had paused it; after the end, a failure or a close Pump
    // does nothing.
    sink->Pump();
    return error;
}

std::uint32_t BlockingSocket::Read(std::vector<std::uint8_t>& out, bool& closed, const Deadline& deadline)
{
    closed = false;
    const WaitOutcome outcome = WaitForData(deadline);
    if (outcome != WaitOutcome::Ready)
        return Fail(CodeOf(outcome));
    return ReadAvailable(out, closed);
}

std::uint32_t BlockingSocket::Write(const void* data, std::size_t size, const Deadline& deadline)
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        ZRef<IBuffer> buffer(new ZBasicBuffer(bytes, size, false), ZAdopt);
        {
            Monitor::Guard guard(sink->monitor);
            if (sink->closed)
                return ERROR_INVALID_HANDLE;
            // Must be set before the write starts. The completion may run before the wait below,
            // and setting the flag later would overwrite its result and leave the wait hanging.
            sink->writing = true;
        }
        top->Write(writeCookie, buffer.get());
        std::uint64_t done = 0;
        std::uint32_t error = 0;
        WaitOutcome outcome;
        {
            Monitor::Guard guard(sink->monitor);
            outcome = sink->monitor.Wait(deadline, [&] { return !sink->writing || sink->closed; });
            // If writing is still true after a Ready wait, it was Detach that ended the wait and
            // not a completion.
            error = sink->writing ? ERROR_INVALID_HANDLE : sink->writeError;
            done = sink->written;
        }
        if (outcome != WaitOutcome::Ready)
            return Fail(CodeOf(outcome));
        if (error != 0)
            return error;
        // Zero progress would repeat the loop forever, and a count above size would wrap the
        // subtraction below.
        if (done == 0 || done > size)
            return ERROR_WRITE_FAULT;
        // A partial write goes round again with the rest: with 60 of 100 bytes written, the next
        // buffer holds the last 40.
        bytes += done;
        size -= static_cast<std::size_t>(done);
    }
    return 0;
}

std::uint32_t BlockingSocket::ShutdownSend()
{
    const std::uint32_t error = top->Shutdown(SD_SEND);
    // A pending shutdown counts as success; nothing waits for its completion, and OnShutdown is
    // empty.
    return error == ERROR_IO_PENDING ? 0 : error;
}

void BlockingSocket::Close()
{
    // Close may run twice, for example from Fail and then from the destructor.
    if (closed)
        return;
    closed = true;
    if (tls)
        tls->SetSslSink(nullptr, 0, nullptr);
    // Detached before the socket closes, so that reads completed by the closing find closed set
    // and don't start another.
    sink->Detach();
    top->Close();
}

std::string BlockingSocket::LocalAddress()
{
    return EndpointText(top.get(), false);
}

std::string BlockingSocket::PeerAddress()
{
    return EndpointText(top.get(), true);
}

std::string EndpointText(ISocket* socket, bool peer)
{
    ZRef<IInternetAddress> address;
    const std::uint32_t error = peer ? socket->GetPeerAddress(address.put()) : socket->GetLocalAddress(address.put());
    if (error != 0 || !address)
        return "(" + MessageText(error) + ")";
    ZString text;
    address->ToString(text, true);
    return static_cast<const char*>(text);
}

}  // namespace tool
