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
void EmptyStringOperations(int operations)
{
    for (int i = 0; i < operations; ++i) {
        ZUnicodeString wide;
        ZString narrow;
        ZUnicodeString copy(wide);
        wide.Empty();
        narrow.Empty();
        sink += copy.GetLength() + wide.GetLength() + narrow.GetLength();
    }
}

// The slowest thread's seconds with `threads` threads started together.
double ThreadedSeconds(int threads, int operations)
{
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<double> seconds(static_cast<size_t>(threads));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            ready.fetch_add(1);
            while (!go.load())
                std::this_thread::yield();
            const double start = ZBench::Seconds();
            EmptyStringOperations(operations);
            seconds[static_cast<size_t>(t)] = ZBench::Seconds() - start;
        });
    }
    while (ready.load() != threads)
        std::this_thread::yield();
    go.store(true);
    for (std::thread& worker : workers)
        worker.join();
    return *std::max_element(seconds.begin(), seconds.end());
}

void CompareEmptyStrings()
{
    constexpr int kOperations = 2000000;
    auto best = [&](int threads) {
        double result = std::numeric_limits<double>::infinity();
        for (int i = 0; i < 10; ++i)
            result = std::min(result, ThreadedSeconds(threads, kOperations));
        return result / kOperations;
    };
    const double eight = best(8);
    const double one = best(1);
    std::printf("%-34s 8 threads %6.2f ns/op  1 thread %6.2f ns/op  ratio %.2f (goal at most 1.00)\n",
                "empty strings, per operation", eight * 1e9, one * 1e9, eight / one);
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
