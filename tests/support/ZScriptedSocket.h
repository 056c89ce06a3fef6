#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zutils/IBuffer.h"
#include "zutils/IDispatcher.h"
#include "zutils/IInternetAddress.h"
#include "zutils/ISocket.h"
#include "zutils/ISocketSink.h"
#include "zutils/ZRef.h"
#include "zutils/ZUnknown.h"

// A socket for tests whose connects, reads and writes follow a script, so
// that a layer above it can be driven through every outcome without a
// network.
//
// Each kind of operation (connect, read, write) has its own queue of
// scripted steps, matched in order with the operations issued. A step that
// completes AtOnce is delivered through the dispatcher (never inside the
// starting call); a Held step waits until the test calls CompleteHeld,
// which delivers it on the test's thread, as a raw socket's own thread
// would. An operation with no step waiting stays outstanding until one is
// scripted, as a real read waits for data; writes are the exception: with
// no step scripted they succeed at once with all their bytes.
//
// Close completes every outstanding or held operation once, with
// closeError, through the dispatcher; so does every operation issued after
// it.
class ZScriptedSocket : public ZUnknown<ISocket> {
public:
    enum class Timing { AtOnce, Held };

    // null: the process's default dispatcher.
    explicit ZScriptedSocket(IDispatcher* dispatcher = nullptr);
    ~ZScriptedSocket() override;
    ZScriptedSocket(const ZScriptedSocket&) = delete;
    ZScriptedSocket& operator=(const ZScriptedSocket&) = delete;

    // The script.
    void ScriptConnect(std::uint32_t error, Timing timing = Timing::AtOnce);
    // The bytes arrive in one read; what does not fit the reader's buffer
    // arrives in the next one.
    void ScriptRead(std::string_view bytes, Timing timing = Timing::AtOnce);
    void ScriptReadError(std::uint32_t error, Timing timing = Timing::AtOnce);
    // A read that completes with error 0 and no data.
    void ScriptPeerClose(Timing timing = Timing::AtOnce);
    // The next unscripted write's outcome: error 0 reports all its bytes
    // written, any other error 0 bytes.
    void ScriptWrite(std::uint32_t error, Timing timing = Timing::AtOnce);

    void SetOpenResult(std::uint32_t result);
    void SetShutdownResult(std::uint32_t result);
    // What the control and extension operations return (10045 unless set).
    void SetPassThroughResult(std::uint32_t result);
    void SetCloseError(std::uint32_t error);
    // Referenced; null makes the query answer 10057 (not connected).
    void SetPeerAddress(IInternetAddress* address);
    void SetLocalAddress(IInternetAddress* address);

    // Operations matched with a Held step, oldest first.
    std::size_t HeldCount();
    // Delivers the held operation at index on the calling thread; false when
    // there is none.
    bool CompleteHeld(std::size_t index = 0);

    // What happened. Calls is one line per call, e.g. "Open 10.0.0.1:443",
    // "ConnectByName proxy:8080 0", "Read", "Write 5", "Shutdown 1",
    // "ControlSet 1 2 3 4", "Close".
    std::vector<std::string> Calls();
    // The bytes of every write, as handed over, in order.
    std::vector<std::string> Writes();
    std::string Written();
    // Reads issued and not yet completed (waiting for a step or held).
    std::size_t PendingReads();
    bool IsClosed();
    // The current sink, referenced for the caller, or null.
    ISocketSink* Sink();

    void Read(std::uint64_t cookie, IBuffer* buffer) override;
    void Write(std::uint64_t cookie, IBuffer* buffer) override;
    void Close() override;
    void SetSink(ISocketSink* sink) override;
    void SetExtensionSink(ISocketExtensionSink* sink) override;
    std::uint32_t Open(IInternetAddress* addressHint) override;
    std::uint32_t ExtensionA(std::uint32_t request, std::uint64_t value, void* data) override;
    std::uint32_t ExtensionB(std::uint32_t request, std::uint64_t value, void* data) override;
    void ExtensionRequest(std::uint64_t cookie) override;
    void ConnectByNameEx(std::uint64_t cookie, const char* host, std::uint16_t port,
                         std::uint64_t flags) override;
    void Connect(std::uint64_t cookie, IInternetAddress* address) override;
    void ConnectByName(std::uint64_t cookie, const char* host, std::uint16_t port,
                       std::uint64_t flags) override;
    std::uint32_t Shutdown(std::uint32_t how) override;
    std::uint32_t ControlFlag(bool value) override;
    std::uint32_t ControlQuery(std::uint32_t control, std::uint64_t value, std::uint32_t size,
                               std::uint32_t flags) override;
    std::uint32_t ControlSet(std::uint32_t control, std::uint64_t value1, std::uint64_t value2,
                             std::uint32_t flags) override;
    std::uint32_t GetPeerAddress(IInternetAddress** out) override;
    std::uint32_t GetLocalAddress(IInternetAddress** out) override;
    void ReadOob(std::uint64_t cookie, IBuffer* buffer) override;
    void WriteOob(std::uint64_t cookie, IBuffer* buffer) override;
    void WriteTo(std::uint64_t cookie, IInternetAddress* to, IBuffer* buffer) override;
    void ReadFrom(std::uint64_t cookie, IBuffer* buffer) override;

private:
    enum class Kind { Connect, Read, Write };

    struct Step {
        std::string bytes{};
        std::uint32_t error = 0;
        Timing timing = Timing::AtOnce;
    };

    // An issued operation; holds a reference to its buffer.
    struct Operation {
        Kind kind{};
        std::uint64_t cookie = 0;
        ZRef<IBuffer> buffer{};
        Step step{};
    };

    // A matched operation on its way out: the sink and what to tell it.
    struct Completion {
        Operation operation{};
        ZRef<ISocketSink> sink{};
    };

    void Log(std::string line);
    void AddStep(Kind kind, Step step);
    void Issue(Operation operation);
    void StartConnect(std::uint64_t cookie, std::string line);
    // Under the lock: matches queued operations with steps; at-once matches
    // are moved to out, held ones to the held list.
    void MatchLocked(std::vector<Completion>& out);
    Completion MakeCompletionLocked(Operation operation);
    std::deque<Step>& StepsFor(Kind kind);
    std::deque<Operation>& WaitingFor(Kind kind);
    void Deliver(std::vector<Completion>& completions, bool deferred);
    void Deliver(Completion& completion, bool deferred);
    void PostError(std::uint64_t cookie, IBuffer* buffer, int which, std::uint32_t error);

    const ZRef<IDispatcher> dispatcher;
    std::mutex mutex;
    std::deque<Step> connectSteps, readSteps, writeSteps;
    std::deque<Operation> waitingConnects, waitingReads, waitingWrites;
    std::vector<Operation> held;
    std::vector<std::string> calls;
    std::vector<std::string> writes;
    ZRef<ISocketSink> sink;
    ISocketExtensionSink* extensionSink = nullptr;
    ZRef<IInternetAddress> peerAddress;
    ZRef<IInternetAddress> localAddress;
    std::uint32_t openResult = 0;
    std::uint32_t shutdownResult = 0;
    std::uint32_t passThroughResult = 10045;
    std::uint32_t closeError = 995;
    bool closed = false;
};
