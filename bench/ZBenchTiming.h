#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <limits>

// Hand timing shared by the foundation benchmarks: each comparison times the
// library and the platform (or the standard library) side by side in one
// run and keeps the best of several runs, the least disturbed by the rest of
// the machine.
namespace ZBench {

inline double Seconds()
{
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) / frequency;
}

// `setup` runs before each timed run and is not counted.
template <typename Setup, typename Run>
double BestSeconds(int repeats, Setup&& setup, Run&& run)
{
    double best = std::numeric_limits<double>::infinity();
    for (int i = 0; i < repeats; ++i) {
        setup();
        const double start = Seconds();
        run();
        best = std::min(best, Seconds() - start);
    }
    return best;
}

template <typename Run>
double BestSeconds(int repeats, Run&& run)
{
    return BestSeconds(repeats, [] {}, run);
}

// speedup = baseline time / ours; higher is better for the library.
inline void Report(const char* row, const char* baselineName, double ours, double baseline)
{
    std::printf("%-34s ours %9.3f ms  %-22s %9.3f ms  speedup %.2f\n", row, ours * 1e3, baselineName,
                baseline * 1e3, baseline / ours);
}

// Keeps the compiler from dropping the measured work.
inline size_t sink = 0;

}
