#include "zutils/ZBufferSequencer.h"

#include "zutils/IBuffer.h"

ZBufferSequencer::BufferDesc::BufferDesc(IBuffer* initial) : buffer(initial, ZAddRef) {}

ZBufferSequencer::BufferDesc::~BufferDesc() = default;

ZBufferSequencer::~ZBufferSequencer()
{
    while (head) {
        BufferDesc* queued = head;
        head = queued->next;
        delete queued;
    }
}

void ZBufferSequencer::Assign(BufferDesc* desc)
{
    desc->sequence = nextToAssign++;
}

void ZBufferSequencer::Insert(BufferDesc* desc)
{
    BufferDesc** link = &head;
    while (*link && (*link)->sequence <= desc->sequence)
        link = &(*link)->next;
    desc->next = *link;
    *link = desc;
}

ZBufferSequencer::BufferDesc* ZBufferSequencer::PopNext()
{
    if (!IsNextReady())
        return nullptr;
    BufferDesc* ready = head;
    head = ready->next;
    ready->next = nullptr;
    ++nextToDeliver;
    return ready;
}

bool ZBufferSequencer::IsNextReady() const
{
    return head && head->sequence == nextToDeliver;
}
