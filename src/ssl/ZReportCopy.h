#pragma once

#include <vector>

#include "zutils/ZReportMessageParams.h"

// A record of the library's kind holding what message holds: a copy when
// it is one already, else its code, module and inserts.
inline ZReportMessageParams ZCopyOfReport(const IReportMessageParams* message)
{
    ZReportMessageParams copy;
    if (message == nullptr || copy.CopyFrom(message) != nullptr)
        return copy;
    ZReportMessageParams rebuilt(message->GetCode(), message->GetModule());
    if (const std::vector<ZUnicodeString>* inserts = message->GetInserts()) {
        for (const ZUnicodeString& insert : *inserts)
            rebuilt.AddInsert(static_cast<const wchar_t*>(insert));
    }
    return rebuilt;
}
