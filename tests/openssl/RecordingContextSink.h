#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zutils/ISslUserContextSink.h"
#include "zutils/ZUnknown.h"

// Keeps every trace a security context reports to its owner.
class RecordingContextSink : public ZUnknown<ISslUserContextSink> {
public:
    struct Trace {
        std::uint32_t code;
        std::int64_t level;
        std::vector<std::wstring> inserts;
        std::uint64_t dataLength;
    };

    void OnTrace(IReportMessageParams* message, std::uint32_t level) override;
    void OnTraceData(IReportMessageParams* message, std::int32_t level, const std::uint8_t* data,
                     std::uint64_t length) override;

    // The traces of one message, in order.
    std::vector<Trace> Of(std::uint32_t code) const;

    std::vector<Trace> traces;
};
