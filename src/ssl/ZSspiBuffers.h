#pragma once

#define SECURITY_WIN32
#include <windows.h>
#include <sspi.h>

#include <cstddef>
#include <cstdint>

#include "ssl/ZSspiProvider.h"

// Output buffers the provider allocates (ISC_REQ_ALLOCATE_MEMORY): every
// one it filled is given back with FreeContextBuffer when the holder goes,
// on every path, unless it was detached for a caller who frees it later.
template <std::size_t Count>
class ZProviderBuffers {
public:
    explicit ZProviderBuffers(const unsigned long (&types)[Count])
    {
        for (std::size_t i = 0; i < Count; ++i)
            buffers[i] = {0, types[i], nullptr};
        description = {SECBUFFER_VERSION, static_cast<unsigned long>(Count), buffers};
    }
    ~ZProviderBuffers()
    {
        for (SecBuffer& buffer : buffers)
            Free(buffer);
    }
    ZProviderBuffers(const ZProviderBuffers&) = delete;
    ZProviderBuffers& operator=(const ZProviderBuffers&) = delete;

    SecBufferDesc* Description() noexcept { return &description; }
    SecBuffer& operator[](std::size_t index) noexcept { return buffers[index]; }

    // The bytes of buffer index, now the caller's; null when it holds none
    // (an empty allocation is freed here).
    std::uint8_t* Detach(std::size_t index, std::uint64_t* length) noexcept
    {
        SecBuffer& buffer = buffers[index];
        *length = 0;
        if (buffer.pvBuffer == nullptr || buffer.cbBuffer == 0) {
            Free(buffer);
            return nullptr;
        }
        *length = buffer.cbBuffer;
        void* bytes = buffer.pvBuffer;
        buffer = {0, buffer.BufferType, nullptr};
        return static_cast<std::uint8_t*>(bytes);
    }

private:
    static void Free(SecBuffer& buffer) noexcept
    {
        if (buffer.pvBuffer == nullptr)
            return;
        if (const SecurityFunctionTableW* sspi = ZSspiProvider::Table())
            sspi->FreeContextBuffer(buffer.pvBuffer);
        buffer.pvBuffer = nullptr;
    }

    SecBuffer buffers[Count];
    SecBufferDesc description;
};
