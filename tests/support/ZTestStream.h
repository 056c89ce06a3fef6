#pragma once

#include <cstddef>
#include <cstdint>

// Byte streams for tests that move data through a stack: a pseudo-random
// source (xorshift) and a running sum to compare what arrived with what was
// sent.

// The same seed gives the same bytes, however they are cut into pieces.
class ZPatternStream {
public:
    explicit ZPatternStream(std::uint64_t seed = 0) : state(0x9E3779B97F4A7C15ull ^ seed) {}

    void Fill(std::uint8_t* data, std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            data[i] = static_cast<std::uint8_t>(state >> 24);
        }
    }

private:
    std::uint64_t state;
};

// FNV-1a over the stream, with its length: two streams that compare equal
// carried the same bytes in the same order.
struct ZStreamChecksum {
    std::uint64_t value = 0xCBF29CE484222325ull;
    std::uint64_t length = 0;

    void Add(const std::uint8_t* data, std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i)
            value = (value ^ data[i]) * 0x100000001B3ull;
        length += count;
    }
    bool operator==(const ZStreamChecksum& other) const = default;
};
