#pragma once

#include <cstdint>

#include "zutils/MapSocketError.h"

// The code the socket layers see for a platform code: the library's own
// code where it has one (see MapSocketError). Any other platform code stays
// as it is: the library's general network error needs its inserts (the
// code, a file and a line), which a bare code handed to a sink cannot carry,
// while the platform's code has a text of its own.
inline std::uint32_t ZHostSocketError(unsigned code)
{
    // Success is by far the most common case and needs no record.
    if (code == 0)
        return 0;
    const ZReportMessageParams mapped = MapSocketError(code, nullptr, 0);
    return mapped.GetInserts()->empty() ? mapped.GetCode() : code;
}
