#include <windows.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <string>
#include <thread>
#include <vector>

#include "zutils/ZArray.h"
#include "zutils/ZString.h"
#include "zutils/ZUnicodeString.h"

namespace {

constexpr wchar_t kFormat[] = L"%1 copied %2!u! files to %3.";
constexpr wchar_t kUser[] = L"alice";
constexpr wchar_t kFolder[] = L"C:\\Users\\alice\\Documents\\Reports";

DWORD FormatOnStack(wchar_t* buffer, DWORD room, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    const DWORD count = FormatMessageW(FORMAT_MESSAGE_FROM_STRING, format, 0, 0x0400, buffer, room, &args);
    va_end(args);
    return count;
}

constexpr unsigned kInsertValues = 20000;

// Each formatting gives a new string, as callers use Format.
void FormatOurs(benchmark::State& state)
{
    unsigned calls = 0;
    for (auto _ : state) {
        ZUnicodeString text;
        text.Format(kFormat, kUser, calls++ % kInsertValues, kFolder);
        benchmark::DoNotOptimize(text);
    }
}

void FormatBaseline(benchmark::State& state)
{
    unsigned calls = 0;
    for (auto _ : state) {
        wchar_t buffer[256];
        DWORD count = FormatOnStack(buffer, 256, kFormat, kUser, calls++ % kInsertValues, kFolder);
        benchmark::DoNotOptimize(count);
        benchmark::DoNotOptimize(buffer);
    }
}

// One operation: two default-constructed strings, a copy, both emptied.
// The sum stays in the thread, so that only the strings can share a line.
size_t EmptyStringOperations(int operations)
{
    size_t sum = 0;
    for (int i = 0; i < operations; ++i) {
        ZUnicodeString wide;
        ZString narrow;
        ZUnicodeString copy(wide);
        wide.Empty();
        narrow.Empty();
        sum += copy.GetLength() + wide.GetLength() + narrow.GetLength() + 1;
    }
    return sum;
}

// The control: the same shape of work on memory each thread has for itself
// (calls that take, copy and drop a thread's own "empty" record), so that
// its ratio shows what 8 threads cost on this machine for such code
// whatever is shared (other load, shared caches, clock changes).
struct PrivateRecord {
    PrivateRecord* target;
    size_t length;
};

__attribute__((noinline)) void TakeRecord(PrivateRecord& slot, PrivateRecord* empty)
{
    slot.target = empty;
    slot.length = empty->length;
}

__attribute__((noinline)) void CopyRecord(PrivateRecord& slot, const PrivateRecord& other)
{
    slot = other;
    slot.length += other.target->length;
}

__attribute__((noinline)) void DropRecord(PrivateRecord& slot)
{
    if (slot.target->length != 0)
        slot.length = 0;
}

size_t PrivateOperations(int operations)
{
    PrivateRecord empty{&empty, 0};
    size_t sum = 0;
    for (int i = 0; i < operations; ++i) {
        PrivateRecord wide;
        PrivateRecord narrow;
        PrivateRecord copy;
        TakeRecord(wide, &empty);
        TakeRecord(narrow, &empty);
        CopyRecord(copy, wide);
        TakeRecord(wide, &empty);
        TakeRecord(narrow, &empty);
        DropRecord(copy);
        DropRecord(narrow);
        DropRecord(wide);
        sum += copy.length + wide.length + narrow.length + 1;
    }
    return sum;
}

double Seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Seconds per operation with `threads` threads started together. Each
// thread times many short chunks and keeps its median, so that a thread the
// busy machine preempts does not count its wait; a line shared by the
// threads still shows in nearly every chunk. The slowest thread's figure.
double ThreadedSecondsPerOperation(int threads, size_t (*operation)(int))
{
    constexpr int kChunks = 41;
    constexpr int kOperations = 50000;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<double> medians(static_cast<size_t>(threads));
    std::vector<size_t> sums(static_cast<size_t>(threads));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            ready.fetch_add(1);
            while (!go.load())
                std::this_thread::yield();
            std::vector<double> chunks;
            size_t sum = 0;
            for (int c = 0; c < kChunks; ++c) {
                const double start = Seconds();
                sum += operation(kOperations);
                chunks.push_back(Seconds() - start);
            }
            std::nth_element(chunks.begin(), chunks.begin() + kChunks / 2, chunks.end());
            medians[static_cast<size_t>(t)] = chunks[kChunks / 2] / kOperations;
            sums[static_cast<size_t>(t)] = sum;
        });
    }
    while (ready.load() != threads)
        std::this_thread::yield();
    go.store(true);
    for (std::thread& worker : workers)
        worker.join();
    benchmark::DoNotOptimize(sums.data());
    benchmark::ClobberMemory();
    return *std::max_element(medians.begin(), medians.end());
}

// One iteration starts the threads afresh and is timed by the figure above:
// the reported time is the time per operation.
void Threaded(benchmark::State& state, size_t (*operation)(int), int threads)
{
    for (auto _ : state)
        state.SetIterationTime(ThreadedSecondsPerOperation(threads, operation));
}

// Growth alone: the elements are moved in, so neither side copies text.
constexpr size_t kElements = 200000;
const wchar_t kSample[] = L"element text of some length";

void ArrayAddOurs(benchmark::State& state)
{
    std::vector<ZUnicodeString> source;
    ZArray<ZUnicodeString> array;
    for (auto _ : state) {
        state.PauseTiming();
        array = ZArray<ZUnicodeString>();
        source.assign(kElements, ZUnicodeString());
        for (ZUnicodeString& element : source)
            element = ZUnicodeString(kSample);
        state.ResumeTiming();
        for (ZUnicodeString& element : source)
            array.Add(std::move(element));
        benchmark::DoNotOptimize(array);
    }
}

void ArrayAddBaseline(benchmark::State& state)
{
    const std::wstring sample = kSample;
    std::vector<std::wstring> source;
    std::vector<std::wstring> vector;
    for (auto _ : state) {
        state.PauseTiming();
        vector = std::vector<std::wstring>();
        source.assign(kElements, sample);
        state.ResumeTiming();
        for (std::wstring& element : source)
            vector.push_back(std::move(element));
        benchmark::DoNotOptimize(vector);
    }
}

} // namespace

BENCHMARK(FormatOurs)->Name("format/ours")->UseRealTime();
BENCHMARK(FormatBaseline)->Name("format/baseline")->UseRealTime();
// 8 threads (ours) against 1 (the baseline), five starts each.
BENCHMARK_CAPTURE(Threaded, empty8, EmptyStringOperations, 8)
    ->Name("empty_strings/ours")->UseManualTime()->Iterations(5);
BENCHMARK_CAPTURE(Threaded, empty1, EmptyStringOperations, 1)
    ->Name("empty_strings/baseline")->UseManualTime()->Iterations(5);
BENCHMARK_CAPTURE(Threaded, control8, PrivateOperations, 8)
    ->Name("empty_strings_control/ours")->UseManualTime()->Iterations(5);
BENCHMARK_CAPTURE(Threaded, control1, PrivateOperations, 1)
    ->Name("empty_strings_control/baseline")->UseManualTime()->Iterations(5);
BENCHMARK(ArrayAddOurs)->Name("zarray_add/ours")->UseRealTime();
BENCHMARK(ArrayAddBaseline)->Name("zarray_add/baseline")->UseRealTime();

BENCHMARK_MAIN();
