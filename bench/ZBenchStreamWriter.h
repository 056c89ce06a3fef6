#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

#include "zutils/ISocket.h"
#include "zutils/ISocketSink.h"
#include "zutils/ZBasicBuffer.h"
#include "zutils/ZRef.h"
#include "zutils/ZUnknown.h"

namespace ZBench {

// Writes a stream to a socket in 64 KiB chunks, four writes in flight, from
// Start until all of it is on its way; then Finished is called once. The
// stream and the socket must outlive the writes.
class StreamWriter : public ZUnknown<ISocketSink> {
public:
    StreamWriter(ISocket* socket, const std::string& stream) : socket(socket), stream(stream) {}

    void Start()
    {
        for (unsigned i = 0; i < writesInFlight; ++i) {
            if (!Next())
                Ended();
        }
    }

    void OnConnect(std::uint64_t, std::uint32_t error) override
    {
        if (error == 0)
            Start();
    }
    void OnWrite(std::uint64_t, std::uint32_t error, IBuffer*, std::uint64_t) override
    {
        if (error != 0 || !Next())
            Ended();
    }
    void OnRead(std::uint64_t, std::uint32_t, IBuffer*) override {}
    void OnReadOob(std::uint64_t, std::uint32_t, IBuffer*) override {}
    void OnWriteOob(std::uint64_t, std::uint32_t, IBuffer*, std::uint64_t) override {}

protected:
    // All the writes have completed, or failed.
    virtual void Finished() {}

private:
    static constexpr std::size_t chunkSize = 64 * 1024;
    static constexpr unsigned writesInFlight = 4;

    // Starts the next write; false once everything is on its way. Chunks
    // are taken and written under one lock: completions arrive on several
    // threads, and the socket sends writes in the order their calls reach
    // it.
    bool Next()
    {
        std::lock_guard lock(mutex);
        if (offset >= stream.size())
            return false;
        const std::size_t length = std::min(chunkSize, stream.size() - offset);
        ZRef<IBuffer> chunk = ZAdoptRef<IBuffer>(new ZBasicBuffer(stream.data() + offset, length, false));
        offset += length;
        socket->Write(0, chunk.get());
        return true;
    }

    // One chain of writes has ended.
    void Ended()
    {
        if (ended.fetch_add(1) + 1 == writesInFlight)
            Finished();
    }

    ISocket* socket;
    const std::string& stream;
    std::mutex mutex;
    std::size_t offset = 0;
    std::atomic<unsigned> ended{0};
};

}
