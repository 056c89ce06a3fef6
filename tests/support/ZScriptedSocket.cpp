/*
 * Plays back scripted outcomes for a socket's connects, reads and writes. Scripted steps and
 * issued operations wait in queues, one pair for each kind, under one mutex, and MatchLocked pairs
 * them in order, whichever came first. A pair becomes either a held entry, which waits for
 * CompleteHeld, or a completion that Deliver hands on. Sinks are called and procedures posted
 * after the mutex is released, so a sink may call straight back into the socket. Other requests,
 * such as Open or ReadFrom, are logged and answered with a preset result or a posted error.
 */
#include "ZScriptedSocket.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "zutils/IBuffer.h"
#include "zutils/IDispatcher.h"
#include "zutils/IInternetAddress.h"
#include "zutils/ISocketSink.h"
#include "zutils/ZSocketDpc.h"
#include "zutils/ZString.h"

namespace {

constexpr std::uint32_t notSupported = 10045;
constexpr std::uint32_t notConnected = 10057;

// Keeps its own reference to the sink and copies of the cookie and error, but nothing of the
// socket, so it can still run after the socket has changed its sink or been destroyed.
class ConnectDpc : public ZUnknown<IDeferredProcedure> {
public:
    ConnectDpc(ISocketSink* sink, std::uint64_t cookie, std::uint32_t error)
        : sink(sink, ZAddRef), cookie(cookie), error(error) {}
    void Run(std::uint64_t) override
    {
        if (sink)
            sink->OnConnect(cookie, error);
    }

private:
    ZRef<ISocketSink> sink;
    std::uint64_t cookie;
    std::uint32_t error;
};

class ExtensionDpc : public ZUnknown<IDeferredProcedure> {
public:
    ExtensionDpc(ISocketExtensionSink* sink, std::uint64_t cookie, std::uint32_t error)
        : sink(sink, ZAddRef), cookie(cookie), error(error) {}
    void Run(std::uint64_t) override
    {
        if (sink)
            sink->OnExtensionComplete(cookie, error, 0, 0, 0);
    }

private:
    ZRef<ISocketExtensionSink> sink;
    std::uint64_t cookie;
    std::uint32_t error;
};

std::string AddressText(IInternetAddress* address)
{
    if (address == nullptr)
        return "null";
    ZString text;
    address->ToString(text, true);
    return std::string(static_cast<const char*>(text), text.GetLength());
}

// Posts a new procedure and drops the creator's reference to it.
void Post(IDispatcher* dispatcher, IDeferredProcedure* made)
{
    const ZRef<IDeferredProcedure> procedure(made, ZAdopt);
    ZPostDeferredProcedure(dispatcher, procedure.get(), 0);
}

}

ZScriptedSocket::ZScriptedSocket(IDispatcher* dispatcher) : dispatcher(dispatcher, ZAddRef) {}

// Operations still waiting or held are dropped here without a word to the sink; a test that
// expects their completions has to call Close first.
ZScriptedSocket::~ZScriptedSocket() = default;

void ZScriptedSocket::ScriptConnect(std::uint32_t error, Timing timing)
{
    AddStep(Kind::Connect, {.error = error, .timing = timing});
}

void ZScriptedSocket::ScriptRead(std::string_view bytes, Timing timing)
{
    AddStep(Kind::Read, {.bytes = std::string(bytes), .timing = timing});
}

void ZScriptedSocket::ScriptReadError(std::uint32_t error, Timing timing)
{
    AddStep(Kind::Read, {.error = error, .timing = timing});
}

// With neither bytes nor error in the step, Deliver sets the buffer's data length to 0 and reports
// error 0.
void ZScriptedSocket::ScriptPeerClose(Timing timing)
{
    AddStep(Kind::Read, {.timing = timing});
}

void ZScriptedSocket::ScriptWrite(std::uint32_t error, Timing timing)
{
    AddStep(Kind::Write, {.error = error, .timing = timing});
}

void ZScriptedSocket::SetOpenResult(std::uint32_t result)
{
    std::lock_guard lock(mutex);
    openResult = result;
}

void ZScriptedSocket::SetShutdownResult(std::uint32_t result)
{
    std::lock_guard lock(mutex);
    shutdownResult = result;
}

void ZScriptedSocket::SetPassThroughResult(std::uint32_t result)
{
    std::lock_guard lock(mutex);
    passThroughResult = result;
}

// The value is read when an operation is ended, not when it is issued, so it must be set before
// Close to reach the operations that Close ends.
void ZScriptedSocket::SetCloseError(std::uint32_t error)
{
    std::lock_guard lock(mutex);
    closeError = error;
}

void ZScriptedSocket::SetPeerAddress(IInternetAddress* address)
{
    std::lock_guard lock(mutex);
    peerAddress.reset(address, ZAddRef);
}

void ZScriptedSocket::SetLocalAddress(IInternetAddress* address)
{
    std::lock_guard lock(mutex);
    localAddress.reset(address, ZAddRef);
}

std::size_t ZScriptedSocket::HeldCount()
{
    std::lock_guard lock(mutex);
    return held.size();
}

// The index counts within the operations still held, and later ones move down: with A, B and C
// held, CompleteHeld(1) delivers B, after which index 1 is C. The sink told is the one set now,
// not the one set when the operation was issued.
bool ZScriptedSocket::CompleteHeld(std::size_t index)
{
    Completion completion;
    {
        std::lock_guard lock(mutex);
        if (index >= held.size())
            return false;
        Operation operation = std::move(held[index]);
        held.erase(held.begin() + static_cast<std::ptrdiff_t>(index));
        completion = MakeCompletionLocked(operation);
    }
    // The mutex has to be free here, because the sink runs inside this call and may issue its next
    // read from the callback; one thread cannot lock a std::mutex twice.
    Deliver(completion, false);
    return true;
}

std::vector<std::string> ZScriptedSocket::Calls()
{
    std::lock_guard lock(mutex);
    return calls;
}

std::vector<std::string> ZScriptedSocket::Writes()
{
    std::lock_guard lock(mutex);
    return writes;
}

std::string ZScriptedSocket::Written()
{
    std::lock_guard lock(mutex);
    std::string all;
    for (const std::string& bytes : writes)
        all += bytes;
    return all;
}

// A read stops counting once it is matched with an AtOnce step, ended by Close or taken by
// CompleteHeld. One already posted to the dispatcher is no longer counted, even if the sink has
// yet to hear of it.
std::size_t ZScriptedSocket::PendingReads()
{
    std::lock_guard lock(mutex);
    return waitingReads.size()
        + static_cast<std::size_t>(std::count_if(held.begin(), held.end(), [](const Operation& o) {
              return o.kind == Kind::Read;
          }));
}

bool ZScriptedSocket::IsClosed()
{
    std::lock_guard lock(mutex);
    return closed;
}

ISocketSink* ZScriptedSocket::Sink()
{
    std::lock_guard lock(mutex);
    return sink.share();
}

void ZScriptedSocket::Read(std::uint64_t cookie, IBuffer* buffer)
{
    Log("Read");
    Issue({.kind = Kind::Read, .cookie = cookie, .buffer = ZShareRef(buffer)});
}

void ZScriptedSocket::Write(std::uint64_t cookie, IBuffer* buffer)
{
    // Copied before Issue, so the record shows what was handed over whatever becomes of the buffer
    // later. A null or empty buffer is recorded too, as "Write 0" and an empty entry.
    std::string bytes;
    if (buffer != nullptr && buffer->GetDataLength() > 0)
        bytes.assign(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetDataLength());
    {
        std::lock_guard lock(mutex);
        calls.push_back("Write " + std::to_string(bytes.size()));
        writes.push_back(bytes);
    }
    Issue({.kind = Kind::Write, .cookie = cookie, .buffer = ZShareRef(buffer)});
}

void ZScriptedSocket::Close()
{
    std::vector<Completion> completions;
    {
        std::lock_guard lock(mutex);
        calls.push_back("Close");
        if (closed)
            return;
        // Set under the same lock that empties the queues. An operation issued on another thread
        // is therefore either queued already and ended below, or sees the flag in Issue and is
        // ended there, so it completes exactly once.
        closed = true;
        std::vector<Operation> ended(std::make_move_iterator(held.begin()), std::make_move_iterator(held.end()));
        held.clear();
        for (std::deque<Operation>* waiting : {&waitingConnects, &waitingReads, &waitingWrites}) {
            ended.insert(ended.end(), std::make_move_iterator(waiting->begin()),
                         std::make_move_iterator(waiting->end()));
            waiting->clear();
        }
        for (Operation& operation : ended) {
            // The whole step is replaced, not just its error, so a held read loses its scripted
            // bytes: one holding 5 bytes ends with closeError (995 unless set) and a data length
            // of 0.
            operation.step = {.error = closeError};
            completions.push_back(MakeCompletionLocked(std::move(operation)));
        }
    }
    Deliver(completions, true);
}

void ZScriptedSocket::SetSink(ISocketSink* newSink)
{
    // The old sink goes after the lock, with whatever its release reaches.
    ZRef<ISocketSink> old(newSink, ZAddRef);
    std::lock_guard lock(mutex);
    calls.push_back("SetSink");
    sink.swap(old);
}

void ZScriptedSocket::SetExtensionSink(ISocketExtensionSink* newSink)
{
    std::lock_guard lock(mutex);
    calls.push_back("SetExtensionSink");
    // Unlike in SetSink, no reference is taken, so the caller must keep the sink alive until it
    // sets another one or null.
    extensionSink = newSink;
}

std::uint32_t ZScriptedSocket::Open(IInternetAddress* addressHint)
{
    // Log locks the mutex itself and so has to run before the guard below is taken. The other
    // methods that log and then return a preset result keep the same order.
    Log("Open " + AddressText(addressHint));
    std::lock_guard lock(mutex);
    return openResult;
}

std::uint32_t ZScriptedSocket::ExtensionA(std::uint32_t request, std::uint64_t value, void*)
{
    Log("ExtensionA " + std::to_string(request) + " " + std::to_string(value));
    std::lock_guard lock(mutex);
    return passThroughResult;
}

std::uint32_t ZScriptedSocket::ExtensionB(std::uint32_t request, std::uint64_t value, void*)
{
    Log("ExtensionB " + std::to_string(request) + " " + std::to_string(value));
    std::lock_guard lock(mutex);
    return passThroughResult;
}

void ZScriptedSocket::ExtensionRequest(std::uint64_t cookie)
{
    IDeferredProcedure* procedure;
    {
        std::lock_guard lock(mutex);
        calls.push_back("ExtensionRequest " + std::to_string(cookie));
        procedure = new ExtensionDpc(extensionSink, cookie, notSupported);
    }
    Post(dispatcher.get(), procedure);
}

void ZScriptedSocket::ConnectByNameEx(std::uint64_t cookie, const char* host, std::uint16_t port,
                                      std::uint64_t flags)
{
    StartConnect(cookie, "ConnectByNameEx " + std::string(host != nullptr ? host : "null") + ":"
                             + std::to_string(port) + " " + std::to_string(flags));
}

void ZScriptedSocket::Connect(std::uint64_t cookie, IInternetAddress* address)
{
    StartConnect(cookie, "Connect " + AddressText(address));
}

void ZScriptedSocket::ConnectByName(std::uint64_t cookie, const char* host, std::uint16_t port,
                                    std::uint64_t flags)
{
    StartConnect(cookie, "ConnectByName " + std::string(host != nullptr ? host : "null") + ":"
                             + std::to_string(port) + " " + std::to_string(flags));
}

std::uint32_t ZScriptedSocket::Shutdown(std::uint32_t how)
{
    Log("Shutdown " + std::to_string(how));
    std::lock_guard lock(mutex);
    return shutdownResult;
}

std::uint32_t ZScriptedSocket::ControlFlag(bool value)
{
    Log(std::string("ControlFlag ") + (value ? "1" : "0"));
    std::lock_guard lock(mutex);
    return passThroughResult;
}

std::uint32_t ZScriptedSocket::ControlQuery(std::uint32_t control, std::uint64_t value,
                                            std::uint32_t size, std::uint32_t flags)
{
    Log("ControlQuery " + std::to_string(control) + " " + std::to_string(value) + " "
        + std::to_string(size) + " " + std::to_string(flags));
    std::lock_guard lock(mutex);
    return passThroughResult;
}

std::uint32_t ZScriptedSocket::ControlSet(std::uint32_t control, std::uint64_t value1,
                                          std::uint64_t value2, std::uint32_t flags)
{
    Log("ControlSet " + std::to_string(control) + " " + std::to_string(value1) + " "
        + std::to_string(value2) + " " + std::to_string(flags));
    std::lock_guard lock(mutex);
    return passThroughResult;
}

// The address goes out with a reference that the caller must release. With none set, out receives
// null along with the error; it is written either way and so must not be null itself.
std::uint32_t ZScriptedSocket::GetPeerAddress(IInternetAddress** out)
{
    Log("GetPeerAddress");
    std::lock_guard lock(mutex);
    *out = peerAddress.share();
    return peerAddress != nullptr ? 0 : notConnected;
}

std::uint32_t ZScriptedSocket::GetLocalAddress(IInternetAddress** out)
{
    Log("GetLocalAddress");
    std::lock_guard lock(mutex);
    *out = localAddress.share();
    return localAddress != nullptr ? 0 : notConnected;
}

// Ends with 10045 through the dispatcher without passing through Issue. Such a read is therefore
// not counted by PendingReads, cannot be held, and gets 10045 rather than closeError even after
// Close.
void ZScriptedSocket::ReadOob(std::uint64_t cookie, IBuffer* buffer)
{
    IDeferredProcedure* procedure;
    {
        std::lock_guard lock(mutex);
        calls.push_back("ReadOob");
        procedure = new ZOnReadOobSocketDpc(sink.get(), cookie, notSupported, buffer);
    }
    Post(dispatcher.get(), procedure);
}

void ZScriptedSocket::WriteOob(std::uint64_t cookie, IBuffer* buffer)
{
    IDeferredProcedure* procedure;
    {
        std::lock_guard lock(mutex);
        calls.push_back("WriteOob");
        procedure = new ZOnWriteOobSocketDpc(sink.get(), cookie, notSupported, buffer, 0);
    }
    Post(dispatcher.get(), procedure);
}

void ZScriptedSocket::WriteTo(std::uint64_t cookie, IInternetAddress* to, IBuffer* buffer)
{
    IDeferredProcedure* procedure;
    {
        std::lock_guard lock(mutex);
        calls.push_back("WriteTo " + AddressText(to));
        procedure = new ZOnWriteSocketDpc(sink.get(), cookie, notSupported, buffer, 0);
    }
    Post(dispatcher.get(), procedure);
}

void ZScriptedSocket::ReadFrom(std::uint64_t cookie, IBuffer* buffer)
{
    IDeferredProcedure* procedure;
    {
        std::lock_guard lock(mutex);
        calls.push_back("ReadFrom");
        procedure = new ZOnReadFromSocketDpc(sink.get(), cookie, notSupported, buffer, nullptr, 0);
    }
    Post(dispatcher.get(), procedure);
}

void ZScriptedSocket::Log(std::string line)
{
    std::lock_guard lock(mutex);
    calls.push_back(std::move(line));
}

// The new step may match an operation that has long been waiting, so scripting can itself post a
// completion. After Close nothing waits any more, and the step stays in its queue unused.
void ZScriptedSocket::AddStep(Kind kind, Step step)
{
    std::vector<Completion> completions;
    {
        std::lock_guard lock(mutex);
        StepsFor(kind).push_back(std::move(step));
        MatchLocked(completions);
    }
    Deliver(completions, true);
}

// An open socket queues the operation even when a step is ready for it, so that it cannot overtake
// older ones of its kind.
void ZScriptedSocket::Issue(Operation operation)
{
    std::vector<Completion> completions;
    {
        std::lock_guard lock(mutex);
        if (closed) {
            operation.step = {.error = closeError};
            completions.push_back(MakeCompletionLocked(std::move(operation)));
        } else {
            WaitingFor(operation.kind).push_back(std::move(operation));
            MatchLocked(completions);
        }
    }
    Deliver(completions, true);
}

// All the connect methods come through here and draw on the same steps, so a scripted connect
// answers whichever of them is called next.
void ZScriptedSocket::StartConnect(std::uint64_t cookie, std::string line)
{
    Log(std::move(line));
    Issue({.kind = Kind::Connect, .cookie = cookie});
}

// On return, no kind has both a waiting operation and an unused step, and no write is waiting at
// all. A write that finds no step keeps the default one, error 0 and AtOnce, so its step has to be
// scripted before it is issued.
void ZScriptedSocket::MatchLocked(std::vector<Completion>& out)
{
    for (Kind kind : {Kind::Connect, Kind::Read, Kind::Write}) {
        std::deque<Operation>& waiting = WaitingFor(kind);
        std::deque<Step>& steps = StepsFor(kind);
        while (!waiting.empty() && (!steps.empty() || kind == Kind::Write)) {
            Operation operation = std::move(waiting.front());
            waiting.pop_front();
            if (!steps.empty()) {
                operation.step = std::move(steps.front());
                steps.pop_front();
            }
            const std::size_t room =
                operation.buffer != nullptr ? operation.buffer->GetBufferSize() : 0;
            // A read takes no more than its buffer holds, and the rest goes back to the front,
            // ahead of later steps: ten scripted bytes read through 4-byte buffers arrive as 4, 4
            // and 2. The rest has the default timing, so a Held step holds only its first part.
            // Without a buffer the room is 0 and all the bytes go back.
            if (kind == Kind::Read && operation.step.bytes.size() > room) {
                steps.push_front({.bytes = operation.step.bytes.substr(room)});
                operation.step.bytes.resize(room);
            }
            if (operation.step.timing == Timing::Held)
                held.push_back(std::move(operation));
            else
                out.push_back(MakeCompletionLocked(std::move(operation)));
        }
    }
}

// Takes a reference to the sink as it is now, which is why the lock must be held. A later SetSink
// does not redirect this completion.
ZScriptedSocket::Completion ZScriptedSocket::MakeCompletionLocked(Operation operation)
{
    return {.operation = std::move(operation), .sink = sink};
}

std::deque<ZScriptedSocket::Step>& ZScriptedSocket::StepsFor(Kind kind)
{
    switch (kind) {
    case Kind::Connect: return connectSteps;
    case Kind::Read: return readSteps;
    case Kind::Write: break;
    }
    return writeSteps;
}

std::deque<ZScriptedSocket::Operation>& ZScriptedSocket::WaitingFor(Kind kind)
{
    switch (kind) {
    case Kind::Connect: return waitingConnects;
    case Kind::Read: return waitingReads;
    case Kind::Write: break;
    }
    return waitingWrites;
}

void ZScriptedSocket::Deliver(std::vector<Completion>& completions, bool deferred)
{
    for (Completion& completion : completions)
        Deliver(completion, deferred);
}

void ZScriptedSocket::Deliver(Completion& completion, bool deferred)
{
    Operation& operation = completion.operation;
    IBuffer* buffer = operation.buffer.get();
    ISocketSink* target = completion.sink.get();
    const std::uint32_t error = operation.step.error;
    std::uint64_t bytes = 0;
    if (operation.kind == Kind::Read && buffer != nullptr) {
        // A failed read delivers no bytes and leaves a data length of 0. The conditional yields a
        // temporary copy, which lives as long as the reference bound to it.
        const std::string& data = error == 0 ? operation.step.bytes : std::string();
        if (!data.empty())
            std::memcpy(buffer->GetBuffer(), data.data(), data.size());
        buffer->SetDataLength(data.size());
    }
    if (operation.kind == Kind::Write && error == 0 && buffer != nullptr)
        bytes = buffer->GetDataLength();

    if (deferred) {
        IDeferredProcedure* procedure = nullptr;
        switch (operation.kind) {
        case Kind::Connect:
            procedure = new ConnectDpc(target, operation.cookie, error);
            break;
        case Kind::Read:
            procedure = new ZOnReadSocketDpc(target, operation.cookie, error, buffer);
            break;
        case Kind::Write:
            procedure =
                new ZOnWriteSocketDpc(target, operation.cookie, error, buffer, bytes);
            break;
        }
        Post(dispatcher.get(), procedure);
    } else if (target != nullptr) {
        switch (operation.kind) {
        case Kind::Connect: target->OnConnect(operation.cookie, error); break;
        case Kind::Read: target->OnRead(operation.cookie, error, buffer); break;
        case Kind::Write: target->OnWrite(operation.cookie, error, buffer, bytes); break;
        }
    }
    // The plain pointers used above are borrowed from these references, which therefore have to
    // last until the sink has been called or the procedure posted.
    operation.buffer.reset();
    completion.sink.reset();
}
