#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>

#include "zhost/IHostListener.h"
#include "zutils/ZCriticalSection.h"
#include "zutils/ZRef.h"
#include "zutils/ZUnknown.h"

#include "ZTrackedSocket.h"

class ZCompletionPort;
struct IDeferredProcedure;
struct IDispatcher;

// IHostListener on the host's completion port: each Accept is one AcceptEx,
// completed on a worker thread.
class ZHostListener : public ZUnknown<IHostListener> {
public:
    // Both are referenced; accepted sockets get them too.
    ZHostListener(ZCompletionPort* port, IDispatcher* dispatcher);
    ~ZHostListener() override;
    ZHostListener(const ZHostListener&) = delete;
    ZHostListener& operator=(const ZHostListener&) = delete;

    void SetSink(IHostAcceptSink* sink) override;
    std::uint32_t Listen(IInternetAddress* address, std::uint32_t backlog) override;
    std::uint32_t Listen(const char* host, std::uint16_t port, std::uint32_t backlog) override;
    std::uint32_t GetLocalAddress(IInternetAddress** out) override;
    std::uint16_t GetPort() override;
    void Accept(std::uint64_t cookie) override;
    void Close() override;

private:
    class Operation;
    enum class State { Idle, Listening };

    // Under the lock.
    std::uint32_t StartAccept(std::uint64_t cookie);
    ZRef<IHostAcceptSink> CurrentSink();

    void CompleteAccept(Operation* operation, DWORD error);
    void PostAcceptResult(std::uint64_t cookie, std::uint32_t error);

    const ZRef<ZCompletionPort> port;
    const ZRef<IDispatcher> dispatcher;
    const ZRef<ZCriticalSection> lock;
    // Guarded by lock.
    ZRef<IHostAcceptSink> sink;
    ZTrackedSocket socket;
    int family = 0;
    void* acceptEx = nullptr;
    // Whether it is closed, socket keeps.
    State state = State::Idle;
};
