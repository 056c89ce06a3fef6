#include "ZRecordingSslSink.h"

#include <chrono>

#include "zutils/IReportMessageParams.h"

void ZRecordingSslSink::OnSslShutdown(std::uint64_t cookie, std::uint32_t error)
{
    Record({.kind = ZSslSinkEvent::SslShutdown, .cookie = cookie, .error = error});
}

void ZRecordingSslSink::OnPeerClose(std::uint64_t cookie, IUnknown* object)
{
    Record({.kind = ZSslSinkEvent::PeerClose, .cookie = cookie, .object = object});
}

void ZRecordingSslSink::OnTrace(std::uint64_t cookie, IUnknown* object,
                                IReportMessageParams* message, std::uint32_t level)
{
    Record({.kind = ZSslSinkEvent::Trace,
            .cookie = cookie,
            .object = object,
            .code = message != nullptr ? message->GetCode() : 0,
            .level = static_cast<std::int32_t>(level)});
}

void ZRecordingSslSink::OnTraceData(std::uint64_t cookie, IUnknown* object,
                                    IReportMessageParams* message, std::int32_t level,
                                    const std::uint8_t* data, std::uint64_t length)
{
    Record({.kind = ZSslSinkEvent::TraceData,
            .cookie = cookie,
            .object = object,
            .code = message != nullptr ? message->GetCode() : 0,
            .level = level,
            .data = data != nullptr ? std::string(reinterpret_cast<const char*>(data), length)
                                    : std::string()});
}

void ZRecordingSslSink::Record(ZSslSinkEvent event)
{
    event.thread = std::this_thread::get_id();
    {
        std::lock_guard lock(mutex);
        events.push_back(event);
    }
    arrived.notify_all();
    if (onEvent)
        onEvent(event);
}

std::vector<ZSslSinkEvent> ZRecordingSslSink::Events()
{
    std::lock_guard lock(mutex);
    return events;
}

std::vector<ZSslSinkEvent> ZRecordingSslSink::EventsOf(ZSslSinkEvent::Kind kind)
{
    std::vector<ZSslSinkEvent> found;
    for (const ZSslSinkEvent& event : Events()) {
        if (event.kind == kind)
            found.push_back(event);
    }
    return found;
}

std::size_t ZRecordingSslSink::Count()
{
    std::lock_guard lock(mutex);
    return events.size();
}

bool ZRecordingSslSink::WaitFor(std::size_t count)
{
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, std::chrono::seconds(60), [&] { return events.size() >= count; });
}
