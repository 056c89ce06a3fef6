#pragma once

#include <cstdint>

#include "zutils/IBuffer.h"
#include "zutils/ZExport.h"
#include "zutils/ZRef.h"

// Hands completed reads back in the order they were issued, however their
// completions arrive. Not locked: the socket that owns it calls every
// operation under its own lock.
//
// Each issued operation gets a descriptor numbered by Assign; its completion
// stores the status and Inserts it; the consumer then takes descriptors out
// with PopNext until it returns null.
class ZUTILS_API ZBufferSequencer {
public:
    // Owned by whoever holds it: the issuer, then the sequencer while
    // queued, then the consumer that took it out.
    struct ZUTILS_API BufferDesc {
        // References buffer (which may be null) until destroyed.
        explicit BufferDesc(IBuffer* buffer);
        virtual ~BufferDesc();
        BufferDesc(const BufferDesc&) = delete;
        BufferDesc& operator=(const BufferDesc&) = delete;

        std::uint64_t sequence = 0;
        ZRef<IBuffer> buffer;
        // Completion status of the operation that filled buffer; 0 is success.
        std::uint32_t status = 0;
        BufferDesc* next = nullptr;
    };

    ZBufferSequencer() = default;
    // Deletes every queued descriptor.
    virtual ~ZBufferSequencer();
    ZBufferSequencer(const ZBufferSequencer&) = delete;
    ZBufferSequencer& operator=(const ZBufferSequencer&) = delete;

    // Numbers desc as the next issued operation.
    void Assign(BufferDesc* desc);
    // Queues a completed descriptor; the sequencer owns it until PopNext
    // returns it.
    void Insert(BufferDesc* desc);
    // The descriptor numbered next in issue order, if it has completed;
    // otherwise null.
    BufferDesc* PopNext();
    bool IsNextReady() const;

private:
    BufferDesc* head = nullptr;
    std::uint64_t nextToAssign = 0;
    std::uint64_t nextToDeliver = 0;
};
