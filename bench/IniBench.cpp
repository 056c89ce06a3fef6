#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "zutils/ZIniFileKey.h"
#include "zutils/ZKernelHandle.h"
#include "zutils/ZUnicodeString.h"

// Each comparison measures the library ("ours") and the platform doing the
// same work ("baseline") side by side in one run, best of several repeats.
namespace {

double Seconds()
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

struct Timing {
    double ours;
    double baseline;
};

// The best of several runs of each, which is the least disturbed by
// everything else; the two take turns, so that both meet the same load.
template <typename Ours, typename Baseline>
Timing BestOfTurns(int repeats, Ours&& ours, Baseline&& baseline)
{
    Timing best{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
    for (int i = 0; i < repeats; ++i) {
        double start = Seconds();
        ours();
        best.ours = std::min(best.ours, Seconds() - start);
        start = Seconds();
        baseline();
        best.baseline = std::min(best.baseline, Seconds() - start);
    }
    return best;
}

std::wstring Name(int index)
{
    wchar_t name[16];
    std::swprintf(name, std::size(name), L"Name%06d", index);
    return name;
}

std::wstring Value(int index)
{
    return L"value " + std::to_wstring(index) + L" of the benchmark's settings";
}

std::wstring TempFolder()
{
    wchar_t temp[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH, temp);
    std::wstring folder = std::wstring(temp) + L"zini-bench-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

bool WriteWholeFile(const std::wstring& path, const std::string& bytes)
{
    const ZKernelHandle file(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        return false;
    DWORD done = 0;
    const bool ok = WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) != FALSE;
    return ok && done == bytes.size();
}

std::string ReadWholeFile(const std::wstring& path)
{
    std::string bytes;
    const ZKernelHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        return bytes;
    LARGE_INTEGER size{};
    GetFileSizeEx(file.get(), &size);
    bytes.resize(static_cast<size_t>(size.QuadPart));
    DWORD done = 0;
    ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
    bytes.resize(done);
    return bytes;
}

// The same names and values as a classic sectioned profile file.
bool WriteProfileFile(const std::wstring& path, int records)
{
    std::string text = "[Settings]\r\n";
    for (int i = 0; i < records; ++i) {
        const std::wstring line = Name(i) + L"=" + Value(i) + L"\r\n";
        text.append(line.begin(), line.end());
    }
    return WriteWholeFile(path, text);
}

bool WriteKey(const std::wstring& base, int records)
{
    DeleteFileW((base + L".ini").c_str());
    ZIniFileKey key(base.c_str(), nullptr, false, nullptr, false);
    for (int i = 0; i < records; ++i)
        key.SetString(Name(i).c_str(), Value(i).c_str());
    return key.Save();
}

size_t sink = 0;

// One value looked up in a loaded key, against GetPrivateProfileStringW.
Timing CompareLookup(const std::wstring& base, const std::wstring& profile, int records)
{
    std::mt19937 random(42);
    std::vector<std::wstring> names;
    for (int i = 0; i < 1000; ++i)
        names.push_back(Name(static_cast<int>(random() % records)));
    ZIniFileKey loaded(base.c_str(), nullptr, true, nullptr, false);
    ZUnicodeString text;
    loaded.GetString(names[0].c_str(), text);
    wchar_t buffer[256];
    const Timing best = BestOfTurns(
        5,
        [&] {
            for (const std::wstring& name : names) {
                loaded.GetString(name.c_str(), text);
                sink += text.GetLength();
            }
        },
        [&] {
            for (const std::wstring& name : names)
                sink += GetPrivateProfileStringW(L"Settings", name.c_str(), L"", buffer, 256, profile.c_str());
        });
    const double count = static_cast<double>(names.size());
    return {best.ours / count, best.baseline / count};
}

// A whole key loaded, against GetPrivateProfileSectionW reading the same
// names and values.
Timing CompareLoad(const std::wstring& base, const std::wstring& profile, int records)
{
    const int repeats = records > 50000 ? 5 : 15;
    ZUnicodeString text;
    const size_t room = static_cast<size_t>(records) * 64 + 4096;
    std::unique_ptr<wchar_t[]> section(new wchar_t[room]);
    return BestOfTurns(
        repeats,
        [&] {
            ZIniFileKey key(base.c_str(), nullptr, true, nullptr, false);
            key.GetString(L"Name000000", text);
            sink += text.GetLength();
        },
        [&] {
            // Drops the platform's cached copy, so the file is read again.
            WritePrivateProfileStringW(nullptr, nullptr, nullptr, profile.c_str());
            sink += GetPrivateProfileSectionW(L"Settings", section.get(), static_cast<DWORD>(room), profile.c_str());
        });
}

// The file steps of a safe save done by hand, with the same bytes: the new
// contents written and flushed under a temporary name, renamed to the
// companion, the file rewritten in place and flushed, the companion removed.
bool SafeSaveSteps(const std::wstring& path, const std::string& bytes)
{
    const std::wstring temporary = path + L".tmp";
    const std::wstring companion = path + L".new";
    {
        const ZKernelHandle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 7, nullptr, CREATE_ALWAYS,
                                             FILE_ATTRIBUTE_NORMAL, nullptr));
        DWORD done = 0;
        if (!file || !WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) ||
            !FlushFileBuffers(file.get()))
            return false;
    }
    if (!MoveFileExW(temporary.c_str(), companion.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return false;
    const ZKernelHandle file(
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 7, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD done = 0;
    return file && SetEndOfFile(file.get()) &&
           WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) &&
           FlushFileBuffers(file.get()) && DeleteFileW(companion.c_str());
}

// The save after one change in a loaded key (which writes the file twice to
// be safe), against writing the same bytes once. floor: the safe save's file
// steps by hand, the part of the save that is the platform's.
Timing CompareSave(const std::wstring& base, const std::wstring& copy, double& floor)
{
    ZIniFileKey key(base.c_str(), nullptr, false, nullptr, false);
    ZUnicodeString text;
    key.GetString(L"Name000000", text);
    int change = 0;
    // Changes of one length, so that every save writes as many bytes.
    const auto changed = [&] { return L"changed " + std::to_wstring(100000 + ++change); };
    key.SetString(L"Name000000", changed().c_str());
    key.Save();
    const std::string bytes = ReadWholeFile(base + L".ini");
    floor = BestOfTurns(15, [&] { sink += SafeSaveSteps(copy, bytes); }, [] {}).ours;
    return BestOfTurns(
        15,
        [&] {
            key.SetString(L"Name000000", changed().c_str());
            sink += key.Save();
        },
        [&] { sink += WriteWholeFile(copy, bytes); });
}

} // namespace

int main()
{
    const std::wstring folder = TempFolder();
    const std::wstring base = folder + L"\\Key";
    const std::wstring profile = folder + L"\\profile.ini";
    const std::wstring copy = folder + L"\\copy.ini";
    for (int records : {1000, 10000, 100000}) {
        if (!WriteKey(base, records) || !WriteProfileFile(profile, records)) {
            std::printf("could not write the files in %ls\n", folder.c_str());
            return 1;
        }
        if (records == 10000) {
            const Timing lookup = CompareLookup(base, profile, records);
            std::printf("ini-lookup %d records: ZIniFileKey %.3f us, GetPrivateProfileStringW %.3f us, "
                        "speedup %.0f\n",
                        records, lookup.ours * 1e6, lookup.baseline * 1e6, lookup.baseline / lookup.ours);
        }
        const Timing load = CompareLoad(base, profile, records);
        std::printf("ini-load %d records: ZIniFileKey %.2f ms (%.0f ns/record), GetPrivateProfileSectionW %.2f ms "
                    "(%.0f ns/record), speedup %.2f\n",
                    records, load.ours * 1e3, load.ours * 1e9 / records, load.baseline * 1e3,
                    load.baseline * 1e9 / records, load.baseline / load.ours);
        if (records == 10000) {
            double floor = 0;
            const Timing save = CompareSave(base, copy, floor);
            std::printf("ini-save %d records, one changed: ZIniFileKey %.2f ms, one WriteFile of the same bytes "
                        "%.2f ms, ratio %.2f (the safe save's file steps alone: %.2f ms, ratio %.2f)\n",
                        records, save.ours * 1e3, save.baseline * 1e3, save.ours / save.baseline, floor * 1e3,
                        floor / save.baseline);
        }
    }
    DeleteFileW((base + L".ini").c_str());
    DeleteFileW(profile.c_str());
    DeleteFileW(copy.c_str());
    RemoveDirectoryW(folder.c_str());
    return sink == 0 ? 1 : 0;
}
