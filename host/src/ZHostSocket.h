#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "zhost/ZHostServices.h"
#include "zhost/ZWinsock.h"
#include "zutils/ISocket.h"
#include "zutils/ZCriticalSection.h"
#include "zutils/ZRef.h"
#include "zutils/ZUnknown.h"

#include "ZTrackedSocket.h"

class ZCompletionPort;
struct IDeferredProcedure;
struct IDispatcher;

// The raw TCP socket: overlapped Winsock requests on the host's completion
// port, completed on its worker threads. Any number of reads and writes may
// be outstanding. Reads are filled in the order their calls reach the socket
// (a caller that numbers its reads from several threads must number and call
// under one lock), and completions of reads may arrive in any order and on
// any worker. Writes go out whole and one after another in the order of
// their calls: one is sent at a time, the others wait behind it, and they
// complete in that order.
//
// Errors reach the sink as the library's codes where it has one
// (MapSocketError), else as the platform's own codes (ZHostSocketError).
// Besides the codes of the platform:
// - data operations before a connection is up: the "not connected" code;
//   after Close: 6 (ERROR_INVALID_HANDLE);
// - every operation still outstanding when Close (or the host's Stop) is
//   called ends with 995 (ERROR_OPERATION_ABORTED), each exactly once;
// - a write that fails ends the writes waiting behind it with its code;
// - out-of-band data: 10045 (WSAEOPNOTSUPP); datagram operations: 50
//   (ERROR_NOT_SUPPORTED);
// - destinations its rule does not allow (ZHostDestinations) are refused
//   with the code of WSAEACCES before a socket is made.
// Failures found at once, of data and connect operations alike, are
// delivered through the dispatcher, never from inside the starting call
// (unless no dispatcher thread runs, see ZHostDispatcher); requests that
// the platform completes at once are delivered after the starting call has
// returned (see ZCompletionPort).
class ZHostSocket : public ZUnknown<ISocket> {
public:
    // Both are referenced. The dispatcher carries the failures found at once.
    ZHostSocket(ZCompletionPort* port, IDispatcher* dispatcher,
                ZHostDestinations destinations = ZHostDestinations::LoopbackOnly);
    ~ZHostSocket() override;
    ZHostSocket(const ZHostSocket&) = delete;
    ZHostSocket& operator=(const ZHostSocket&) = delete;

    // Takes over a connection the listener accepted: 0, or the failure's
    // code (the connection is closed then).
    std::uint32_t AdoptAccepted(ZOwnedSocket accepted);

    void Read(std::uint64_t cookie, IBuffer* buffer) override;
    void Write(std::uint64_t cookie, IBuffer* buffer) override;
    // Ends every outstanding operation (995) and closes the connection once
    // the last of them has completed. The sink stays set: it still receives
    // those completions.
    void Close() override;
    void SetSink(ISocketSink* sink) override;
    void SetExtensionSink(ISocketExtensionSink* sink) override;
    // Checks the destination against the rule, when given (see above); a
    // socket is only made by the connect operations.
    std::uint32_t Open(IInternetAddress* addressHint) override;
    // 10045: there are no extension requests.
    std::uint32_t ExtensionA(std::uint32_t request, std::uint64_t value, void* data) override;
    std::uint32_t ExtensionB(std::uint32_t request, std::uint64_t value, void* data) override;
    // The extension sink, when set, receives (cookie, 10045, 0, 0, 0).
    void ExtensionRequest(std::uint64_t cookie) override;
    void ConnectByNameEx(std::uint64_t cookie, const char* host, std::uint16_t port,
                         std::uint64_t flags) override;
    void Connect(std::uint64_t cookie, IInternetAddress* address) override;
    // Numeric text as it is, any other name through the library's resolver
    // (the first address it lists that the rule allows); flags are not used.
    void ConnectByName(std::uint64_t cookie, const char* host, std::uint16_t port,
                       std::uint64_t flags) override;
    // shutdown(how): 0 or the failure's code, never 997. The sending side
    // is shut only after the writes already made have gone out, as the
    // platform does with the sends it holds; until then the receiving side
    // alone is shut at once.
    std::uint32_t Shutdown(std::uint32_t how) override;
    // Sets TCP_NODELAY: true sends small writes at once.
    std::uint32_t ControlFlag(bool value) override;
    // 10045: no controls are defined.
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
    class Operation;
    enum class State { Idle, Connecting, Connected };
    // A finished operation's delivery, taken out under the lock.
    struct Finished;

    // Under the lock.
    std::uint32_t DataReadiness(IBuffer* buffer, bool reading) const;
    std::uint32_t StartConnect(std::uint64_t cookie, IInternetAddress* address);
    std::uint32_t IssueRead(Operation* operation);
    std::uint32_t IssueWrite(Operation* operation);
    Operation* NewOperation(int kind, std::uint64_t cookie, IBuffer* buffer, SOCKET handle);
    Finished Finish(Operation* operation, std::uint32_t result, std::uint64_t bytes);
    void FailWaitingWrites(std::uint32_t result, std::vector<Finished>& out);

    void CompleteRead(Operation* operation, DWORD bytes, DWORD error);
    void CompleteWrite(Operation* operation, DWORD bytes, DWORD error);
    void CompleteConnect(Operation* operation, DWORD error);
    std::uint32_t QueryAddress(IInternetAddress** out, bool peer);
    ZRef<ISocketSink> CurrentSink();
    // A new Procedure(current sink, values...) posted to the dispatcher.
    template <class Procedure, class... Values>
    void PostToSink(Values... values);
    void PostConnectResult(std::uint64_t cookie, std::uint32_t error);

    const ZRef<ZCompletionPort> port;
    const ZRef<IDispatcher> dispatcher;
    const ZRef<ZCriticalSection> lock;
    const ZHostDestinations destinations;
    // Guarded by lock.
    ZRef<ISocketSink> sink;
    ISocketExtensionSink* extensionSink = nullptr;
    ZTrackedSocket socket;
    // Whether it is closed, socket keeps.
    State state = State::Idle;
    // Writes in call order; the first one is being sent.
    std::deque<Operation*> writes;
    // A shutdown of the sending side waiting for writes to go out.
    bool shutdownAfterWrites = false;
    // Operations done with, for the next requests.
    std::vector<std::unique_ptr<Operation>> spare;
};
