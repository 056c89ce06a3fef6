#include "RecordingContextSink.h"

#include "zutils/IReportMessageParams.h"

namespace {

std::vector<std::wstring> Inserts(IReportMessageParams* message)
{
    std::vector<std::wstring> texts;
    for (const ZUnicodeString& insert : *message->GetInserts())
        texts.emplace_back(static_cast<const wchar_t*>(insert));
    return texts;
}

}

void RecordingContextSink::OnTrace(IReportMessageParams* message, std::uint32_t level)
{
    traces.push_back({message->GetCode(), level, Inserts(message), 0});
}

void RecordingContextSink::OnTraceData(IReportMessageParams* message, std::int32_t level, const std::uint8_t*,
                                       std::uint64_t length)
{
    traces.push_back({message->GetCode(), level, Inserts(message), length});
}

std::vector<RecordingContextSink::Trace> RecordingContextSink::Of(std::uint32_t code) const
{
    std::vector<Trace> found;
    for (const Trace& trace : traces) {
        if (trace.code == code)
            found.push_back(trace);
    }
    return found;
}
