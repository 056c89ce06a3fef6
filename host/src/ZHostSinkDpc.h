#pragma once

#include <cstdint>

#include "zutils/IDeferredProcedure.h"
#include "zutils/ZRef.h"
#include "zutils/ZUnknown.h"

// A result carried to the dispatcher for a sink of the host side: keeps
// the sink (may be null) referenced and, when run, hands it to Deliver,
// which makes the sink's call. Deliver is built from the values given after
// the sink.
template <class Sink, class Deliver>
class ZHostSinkDpc : public ZUnknown<IDeferredProcedure> {
public:
    template <class... Values>
    explicit ZHostSinkDpc(Sink* sink, Values... values) : sink(sink, ZAddRef), deliver{values...}
    {
    }

    void Run(std::uint64_t) override
    {
        if (sink)
            deliver(sink.get());
    }

private:
    ZRef<Sink> sink;
    Deliver deliver;
};
