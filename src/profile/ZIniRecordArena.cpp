#include "profile/ZIniRecordArena.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "profile/ZIniRecordText.h"

namespace {

constexpr size_t kAlignment = alignof(std::max_align_t);
constexpr size_t kFirstBlock = 4096;

size_t Aligned(size_t bytes)
{
    return (bytes + kAlignment - 1) & ~(kAlignment - 1);
}

// Records in an arena: delete runs the destructor only.
struct ZIniArenaMemory {
    static void* operator new(size_t, void* memory) noexcept { return memory; }
    static void operator delete(void*) noexcept {}
    static void operator delete(void*, void*) noexcept {}
};

class ZIniArenaDword final : public ZIniFileDataDword, public ZIniArenaMemory {
public:
    using ZIniArenaMemory::operator new;
    using ZIniArenaMemory::operator delete;
    using ZIniFileDataDword::ZIniFileDataDword;
};

// A string value read from a file, its text stored right after the object.
class ZIniInlineString final : public ZIniFileData, public ZIniArenaMemory {
public:
    using ZIniArenaMemory::operator new;
    using ZIniArenaMemory::operator delete;

    ZIniInlineString(const wchar_t* text, size_t length) : length(length)
    {
        std::memcpy(Text(), text, length * sizeof(wchar_t));
    }

    static size_t BytesFor(size_t length) { return sizeof(ZIniInlineString) + length * sizeof(wchar_t); }

    bool GetString(ZUnicodeString& out) const override
    {
        // Made with out's sensitivity, so that a sensitive out takes this
        // buffer rather than a copy, leaving no unwiped one behind.
        out = ZUnicodeString(Text(), length, out.GetSensitive());
        return true;
    }
    unsigned GetType() const override { return 1; }
    void AppendText(ZWipingWString& out, const wchar_t* name) const override
    {
        ZIniAppendStringRecord(out, name, Text(), length);
    }

private:
    wchar_t* Text() { return reinterpret_cast<wchar_t*>(this + 1); }
    const wchar_t* Text() const { return reinterpret_cast<const wchar_t*>(this + 1); }

    size_t length;
};

static_assert(sizeof(ZIniInlineString) % alignof(wchar_t) == 0);

} // namespace

ZIniRecordArena::~ZIniRecordArena()
{
    for (ZIniBlock<unsigned char>& block : blocks)
        SecureZeroMemory(block.get(), block.get_deleter().bytes);
}

void* ZIniRecordArena::Allocate(size_t bytes)
{
    bytes = Aligned(bytes);
    const size_t room = blocks.empty() ? 0 : blocks.back().get_deleter().bytes;
    if (room - used < bytes || blocks.empty()) {
        const size_t next = blocks.empty() ? kFirstBlock : std::min(room * 2, ZIniLargestBlock);
        // Operator new aligns for any object of fundamental alignment.
        blocks.push_back(ZIniAllocateBlock<unsigned char>(std::max(next, bytes)));
        used = 0;
    }
    void* memory = blocks.back().get() + used;
    used += bytes;
    return memory;
}

ZIniRecordPtr ZIniRecordMaker::Dword(unsigned long value)
{
    return ZIniRecordPtr(new ZIniFileDataDword(value));
}

ZIniRecordPtr ZIniRecordMaker::String(const wchar_t* text, size_t length)
{
    return ZIniRecordPtr(new ZIniFileDataString(ZUnicodeString(text, length)));
}

ZIniRecordPtr ZIniArenaRecordMaker::Dword(unsigned long value)
{
    return ZIniRecordPtr(new (arena.Allocate(sizeof(ZIniArenaDword))) ZIniArenaDword(value));
}

ZIniRecordPtr ZIniArenaRecordMaker::String(const wchar_t* text, size_t length)
{
    return ZIniRecordPtr(new (arena.Allocate(ZIniInlineString::BytesFor(length))) ZIniInlineString(text, length));
}
