#pragma once

#include <cstddef>
#include <new>
#include <string>

#include "zutils/ZExport.h"

// Storage for secrets held in standard containers: every block is
// overwritten with zeros before it goes back to the heap, including the old
// block a growing string or vector moves out of.
ZUTILS_API void* ZAllocateWiping(std::size_t bytes);
ZUTILS_API void ZFreeWiping(void* block, std::size_t bytes) noexcept;

template <class T>
struct ZWipingAllocator {
    using value_type = T;

    ZWipingAllocator() noexcept = default;
    template <class U>
    ZWipingAllocator(const ZWipingAllocator<U>&) noexcept
    {
    }

    T* allocate(std::size_t count)
    {
        if (count > static_cast<std::size_t>(-1) / sizeof(T))
            throw std::bad_array_new_length();
        return static_cast<T*>(ZAllocateWiping(count * sizeof(T)));
    }
    void deallocate(T* block, std::size_t count) noexcept { ZFreeWiping(block, count * sizeof(T)); }

    friend bool operator==(const ZWipingAllocator&, const ZWipingAllocator&) noexcept { return true; }
};

// Text that may hold a secret. The string's own small buffer (inside the
// object) is not reached by the allocator: its owner wipes it, or reserves
// room beyond it first.
using ZWipingWString = std::basic_string<wchar_t, std::char_traits<wchar_t>, ZWipingAllocator<wchar_t>>;
using ZWipingString = std::basic_string<char, std::char_traits<char>, ZWipingAllocator<char>>;
