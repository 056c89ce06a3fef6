#pragma once

#include <cstddef>

// While a watch lives, memory this program frees through operator delete is
// filled with a pattern and kept instead of going back to the heap; Intact
// then tells whether every kept block still holds the pattern, that is,
// whether anything wrote to memory after it was freed. The kept blocks are
// freed when the watch ends. One watch at a time; at most a fixed number of
// blocks is kept, later ones are freed as usual.
class FreedMemoryWatch {
public:
    FreedMemoryWatch();
    ~FreedMemoryWatch();
    FreedMemoryWatch(const FreedMemoryWatch&) = delete;
    FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

    // The number of kept blocks whose pattern was changed.
    std::size_t ChangedBlocks() const;
    std::size_t KeptBlocks() const;
};
