#pragma once

#include <cstdint>

#include <unknwn.h>

struct IReportMessageParams;

// A security context's owner (the TLS socket): receives the context's
// trace events. Called only from inside the context's operations, that is
// under the owner's lock.
struct ISslUserContextSink : IUnknown {
    virtual void OnTrace(IReportMessageParams* message, std::uint32_t level) = 0;
    // message describes data, the bytes concerned (handshake messages).
    virtual void OnTraceData(IReportMessageParams* message, std::int32_t level,
                             const std::uint8_t* data, std::uint64_t length) = 0;
};
