#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zutils/ISslSocket.h"
#include "zutils/ZUnknown.h"

// One call a TLS socket made on its TLS sink.
struct ZSslSinkEvent {
    enum Kind { SslShutdown, PeerClose, Trace, TraceData };

    Kind kind{};
    std::uint64_t cookie = 0;
    // Compared by identity only.
    const IUnknown* object = nullptr;
    std::uint32_t error = 0;
    // Traces: the message's code and level, and the bytes of TraceData.
    std::uint32_t code = 0;
    std::int32_t level = 0;
    std::string data{};
    std::thread::id thread{};
};

// A TLS sink that records every call, from any thread, and lets a test wait
// for them.
class ZRecordingSslSink : public ZUnknown<ISslSocketSink> {
public:
    // Called after each event was recorded, on the calling thread, outside
    // the sink's lock.
    std::function<void(const ZSslSinkEvent&)> onEvent;

    void OnSslShutdown(std::uint64_t cookie, std::uint32_t error) override;
    void OnPeerClose(std::uint64_t cookie, IUnknown* object) override;
    void OnTrace(std::uint64_t cookie, IUnknown* object, IReportMessageParams* message,
                 std::uint32_t level) override;
    void OnTraceData(std::uint64_t cookie, IUnknown* object, IReportMessageParams* message,
                     std::int32_t level, const std::uint8_t* data, std::uint64_t length) override;

    std::vector<ZSslSinkEvent> Events();
    std::vector<ZSslSinkEvent> EventsOf(ZSslSinkEvent::Kind kind);
    std::size_t Count();
    // Waits (up to a generous limit) until at least count events arrived.
    bool WaitFor(std::size_t count);

private:
    void Record(ZSslSinkEvent event);

    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<ZSslSinkEvent> events;
};
