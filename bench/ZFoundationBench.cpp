#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "ZBenchTiming.h"
#include "zutils/ZArray.h"
#include "zutils/ZString.h"
#include "zutils/ZUnicodeString.h"

using ZBench::BestSeconds;
using ZBench::sink;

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

// Each formatting gives a new string, as callers use Format.
void CompareFormat()
{
    constexpr int kCalls = 20000;
    const double ours = BestSeconds(10, [] {
        for (int i = 0; i < kCalls; ++i) {
            ZUnicodeString text;
            text.Format(kFormat, kUser, static_cast<unsigned>(i), kFolder);
            sink += text.GetLength();
        }
    });
    const double baseline = BestSeconds(10, [] {
        for (int i = 0; i < kCalls; ++i) {
            wchar_t buffer[256];
            sink += FormatOnStack(buffer, 256, kFormat, kUser, static_cast<unsigned>(i), kFolder);
        }
    });
    ZBench::Report("Format, three inserts (20000)", "FormatMessageW, stack", ours, baseline);
    std::printf("%-34s ours / baseline %.2f (goal at most 1.50)\n", "", ours / baseline);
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
                const double start = ZBench::Seconds();
                sum += operation(kOperations);
                chunks.push_back(ZBench::Seconds() - start);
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
    for (size_t sum : sums)
        sink += sum;
    return *std::max_element(medians.begin(), medians.end());
}

void CompareEmptyStrings()
{
    auto best = [&](int threads, size_t (*operation)(int)) {
        double result = std::numeric_limits<double>::infinity();
        for (int i = 0; i < 5; ++i)
            result = std::min(result, ThreadedSecondsPerOperation(threads, operation));
        return result;
    };
    const double eight = best(8, EmptyStringOperations);
    const double one = best(1, EmptyStringOperations);
    const double controlEight = best(8, PrivateOperations);
    const double controlOne = best(1, PrivateOperations);
    std::printf("%-34s 8 threads %6.2f ns/op  1 thread %6.2f ns/op  ratio %.2f (goal at most 1.00)\n",
                "empty strings, per operation", eight * 1e9, one * 1e9, eight / one);
    std::printf("%-34s 8 threads %6.2f ns/op  1 thread %6.2f ns/op  ratio %.2f (the machine's own)\n",
                "  control, nothing shared", controlEight * 1e9, controlOne * 1e9, controlEight / controlOne);
}

// Growth alone: the elements are moved in, so neither side copies text.
void CompareArrayGrowth()
{
    constexpr size_t kElements = 200000;
    const std::wstring sample = L"element text of some length";
    std::vector<ZUnicodeString> ourSource;
    ZArray<ZUnicodeString> array;
    const double ours = BestSeconds(
        10,
        [&] {
            array = ZArray<ZUnicodeString>();
            ourSource.assign(kElements, ZUnicodeString());
            for (ZUnicodeString& element : ourSource)
                element = ZUnicodeString(sample.c_str());
        },
        [&] {
            for (ZUnicodeString& element : ourSource)
                array.Add(std::move(element));
            sink += array.GetCount();
        });
    std::vector<std::wstring> source;
    std::vector<std::wstring> vector;
    const double baseline = BestSeconds(
        10,
        [&] {
            vector = std::vector<std::wstring>();
            source.assign(kElements, sample);
        },
        [&] {
            for (std::wstring& element : source)
                vector.push_back(std::move(element));
            sink += vector.size();
        });
    ZBench::Report("ZArray<ZUnicodeString>::Add 200000", "vector::push_back", ours, baseline);
    std::printf("%-34s ours / baseline %.2f (goal at most 1.50)\n", "", ours / baseline);
}

} // namespace

int main()
{
    CompareFormat();
    CompareEmptyStrings();
    CompareArrayGrowth();
    return sink == 0 ? 1 : 0;
}
