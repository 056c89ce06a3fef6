#pragma once

#include <windows.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>

namespace ZBench {

// Seconds on the performance counter, for work timed by hand because it
// spans the threads its completions arrive on.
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

// Each iteration is one run, timed by `run` in seconds; a negative or
// infinite figure means the run failed, and ends the benchmark with an
// error instead of a figure.
template <class Run>
void TimedRuns(benchmark::State& state, Run&& run)
{
    for (auto _ : state) {
        const double seconds = run();
        if (!(seconds >= 0) || seconds == std::numeric_limits<double>::infinity()) {
            state.SkipWithError("a run failed");
            return;
        }
        state.SetIterationTime(seconds);
    }
}

// The same for runs that each move `bytes`, reported as bytes per second.
template <class Run>
void TimedTransfers(benchmark::State& state, std::size_t bytes, Run&& run)
{
    TimedRuns(state, run);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

}
