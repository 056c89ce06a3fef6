#include "zutils/ZSocketDpc.h"

#include "zutils/IBuffer.h"
#include "zutils/IInternetAddress.h"
#include "zutils/ISocketSink.h"

ZSocketDpc::ZSocketDpc(ISocketSink* sink, std::uint64_t cookie, std::uint32_t error,
                       IBuffer* buffer)
    : sink(sink, ZAddRef), cookie(cookie), error(error), buffer(buffer, ZAddRef)
{
}

ZSocketDpc::~ZSocketDpc()
{
    buffer.reset();
    sink.reset();
}

void ZOnReadSocketDpc::Run(std::uint64_t)
{
    if (sink)
        sink->OnRead(cookie, error, buffer.get());
}

void ZOnReadOobSocketDpc::Run(std::uint64_t)
{
    if (sink)
        sink->OnReadOob(cookie, error, buffer.get());
}

ZOnWriteSocketDpc::ZOnWriteSocketDpc(ISocketSink* sink, std::uint64_t cookie,
                                     std::uint32_t error, IBuffer* buffer, std::uint64_t bytes)
    : ZSocketDpc(sink, cookie, error, buffer), bytes(bytes)
{
}

void ZOnWriteSocketDpc::Run(std::uint64_t)
{
    if (sink)
        sink->OnWrite(cookie, error, buffer.get(), bytes);
}

ZOnWriteOobSocketDpc::ZOnWriteOobSocketDpc(ISocketSink* sink, std::uint64_t cookie,
                                           std::uint32_t error, IBuffer* buffer,
                                           std::uint64_t bytes)
    : ZSocketDpc(sink, cookie, error, buffer), bytes(bytes)
{
}

void ZOnWriteOobSocketDpc::Run(std::uint64_t)
{
    if (sink)
        sink->OnWriteOob(cookie, error, buffer.get(), bytes);
}

ZOnReadFromSocketDpc::ZOnReadFromSocketDpc(ISocketSink* sink, std::uint64_t cookie,
                                           std::uint32_t error, IBuffer* buffer,
                                           IInternetAddress* from, std::uint32_t value)
    : ZSocketDpc(sink, cookie, error, buffer), from(from, ZAddRef), value(value)
{
}

ZOnReadFromSocketDpc::~ZOnReadFromSocketDpc()
{
    from.reset();
}

void ZOnReadFromSocketDpc::Run(std::uint64_t)
{
    auto* readFromSink = dynamic_cast<IReadFromSocketSink*>(sink.get());
    if (readFromSink != nullptr)
        readFromSink->OnReadFrom(cookie, error, buffer.get(), from.get(), value);
}
