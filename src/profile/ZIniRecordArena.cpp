#include "profile/ZIniRecordArena.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "profile/ZIniRecordText.h"

namespace {

constexpr size_t kAlignment = alignof(std::max_align_t);
constexpr size_t kFirstBlock = 4096;
constexpr size_t kLargestBlock = 262144;

size_t Aligned(size_t bytes)
{
    return (bytes + kAlignment - 1) & ~(kAlignment - 1);
}

// A string value read from a file, its text stored right after the object.
class ZIniInlineString final : public ZIniFileData {
public:
    ZIniInlineString(const wchar_t* text, size_t length) : length(length)
    {
        std::memcpy(Text(), text, length * sizeof(wchar_t));
    }

    static size_t BytesFor(size_t length) { return sizeof(ZIniInlineString) + length * sizeof(wchar_t); }

    bool GetString(ZUnicodeString& out) const override
    {
        out = ZUnicodeString(Text(), length);
        return true;
    }
    unsigned GetType() const override { return 1; }
    void AppendText(std::wstring& out, const wchar_t* name) const override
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
    for (Block& block : blocks)
        SecureZeroMemory(block.bytes.get(), block.size);
}

void* ZIniRecordArena::Allocate(size_t bytes)
{
    bytes = Aligned(bytes);
    if (blocks.empty() || blocks.back().size - used < bytes) {
        const size_t next = blocks.empty() ? kFirstBlock : std::min(blocks.back().size * 2, kLargestBlock);
        const size_t size = std::max(next, bytes);
        // Array new aligns for any object of fundamental alignment.
        blocks.push_back({std::unique_ptr<unsigned char[]>(new unsigned char[size]), size});
        used = 0;
    }
    void* memory = blocks.back().bytes.get() + used;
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
    void* memory = arena.Allocate(sizeof(ZIniFileDataDword));
    return ZIniRecordPtr(new (memory) ZIniFileDataDword(value), ZIniRecordDeleter{true});
}

ZIniRecordPtr ZIniArenaRecordMaker::String(const wchar_t* text, size_t length)
{
    void* memory = arena.Allocate(ZIniInlineString::BytesFor(length));
    return ZIniRecordPtr(new (memory) ZIniInlineString(text, length), ZIniRecordDeleter{true});
}
