#pragma once

#include <cstdint>

#include "zutils/IDeferredProcedure.h"
#include "zutils/IBuffer.h"
#include "zutils/IInternetAddress.h"
#include "zutils/ISocketSink.h"
#include "zutils/ZExport.h"
#include "zutils/ZRef.h"
#include "zutils/ZUnknown.h"

// A socket completion carried to the dispatcher: the sink to call and what
// to tell it. The sink and the buffer are referenced from construction until
// destruction, which releases the buffer first. A null sink is told nothing.
// Run ignores its argument.
class ZUTILS_API ZSocketDpc : public ZUnknown<IDeferredProcedure> {
public:
    ZSocketDpc(ISocketSink* sink, std::uint64_t cookie, std::uint32_t error, IBuffer* buffer);
    ~ZSocketDpc() override;
    ZSocketDpc(const ZSocketDpc&) = delete;
    ZSocketDpc& operator=(const ZSocketDpc&) = delete;

protected:
    ZRef<ISocketSink> sink;
    std::uint64_t cookie;
    std::uint32_t error;
    ZRef<IBuffer> buffer;
};

// sink->OnRead(cookie, error, buffer).
class ZUTILS_API ZOnReadSocketDpc : public ZSocketDpc {
public:
    using ZSocketDpc::ZSocketDpc;
    void Run(std::uint64_t argument) override;
};

// sink->OnReadOob(cookie, error, buffer).
class ZUTILS_API ZOnReadOobSocketDpc : public ZSocketDpc {
public:
    using ZSocketDpc::ZSocketDpc;
    void Run(std::uint64_t argument) override;
};

// sink->OnWrite(cookie, error, buffer, bytes).
class ZUTILS_API ZOnWriteSocketDpc : public ZSocketDpc {
public:
    ZOnWriteSocketDpc(ISocketSink* sink, std::uint64_t cookie, std::uint32_t error,
                      IBuffer* buffer, std::uint64_t bytes);
    void Run(std::uint64_t argument) override;

protected:
    std::uint64_t bytes;
};

// sink->OnWriteOob(cookie, error, buffer, bytes).
class ZUTILS_API ZOnWriteOobSocketDpc : public ZSocketDpc {
public:
    ZOnWriteOobSocketDpc(ISocketSink* sink, std::uint64_t cookie, std::uint32_t error,
                         IBuffer* buffer, std::uint64_t bytes);
    void Run(std::uint64_t argument) override;

protected:
    std::uint64_t bytes;
};

// OnReadFrom(cookie, error, buffer, from, value) on the sink when it is an
// IReadFromSocketSink; any other sink receives nothing. from is referenced
// (it may be null) and released before the buffer and the sink.
class ZUTILS_API ZOnReadFromSocketDpc : public ZSocketDpc {
public:
    ZOnReadFromSocketDpc(ISocketSink* sink, std::uint64_t cookie, std::uint32_t error,
                         IBuffer* buffer, IInternetAddress* from, std::uint32_t value);
    ~ZOnReadFromSocketDpc() override;
    void Run(std::uint64_t argument) override;

protected:
    ZRef<IInternetAddress> from;
    std::uint32_t value;
};
