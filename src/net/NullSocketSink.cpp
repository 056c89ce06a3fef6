#include "zutils/NullSocketSink.h"

#include <atomic>
#include <new>

#include "zutils/ZRef.h"

#include "net/NullSocketSinkInstance.h"

namespace {

std::atomic<NullSocketSink*> instance{nullptr};

}

void ZCreateNullSocketSink() noexcept
{
    if (instance.load() != nullptr)
        return;
    instance.store(new (std::nothrow) NullSocketSink);
}

void ZDestroyNullSocketSink() noexcept
{
    const ZRef<NullSocketSink> old(instance.exchange(nullptr), ZAdopt);
}

NullSocketSink* NullSocketSink::Instance() noexcept
{
    return instance.load();
}

ISocketSink* ZSinkOrNull(ISocketSink* sink) noexcept
{
    return sink != nullptr ? sink : NullSocketSink::Instance();
}

void NullSocketSink::OnRead(std::uint64_t, std::uint32_t, IBuffer*) {}
void NullSocketSink::OnWrite(std::uint64_t, std::uint32_t, IBuffer*, std::uint64_t) {}
void NullSocketSink::OnReadOob(std::uint64_t, std::uint32_t, IBuffer*) {}
void NullSocketSink::OnWriteOob(std::uint64_t, std::uint32_t, IBuffer*, std::uint64_t) {}
void NullSocketSink::OnConnect(std::uint64_t, std::uint32_t) {}
void NullSocketSink::OnShutdown(std::uint32_t) {}
