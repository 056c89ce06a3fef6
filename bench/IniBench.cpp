#include <windows.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "zutils/ZIniFileKey.h"
#include "zutils/ZKernelHandle.h"
#include "zutils/ZUnicodeString.h"

// Each comparison is a pair of benchmarks: the library ("ours") and the
// platform doing the same work ("baseline").
namespace {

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

constexpr int kSaveRecords = 10000;

// The files the benchmarks read and write, made before the first run: a key
// and a profile file of each size, and a key of its own for the saves.
struct Files {
    std::wstring folder;
    std::vector<std::wstring> lookupNames;
    // The bytes of the saved key after one change.
    std::string savedBytes;

    std::wstring Key(int records) const { return folder + L"\\Key" + std::to_wstring(records); }
    std::wstring Profile(int records) const { return folder + L"\\profile" + std::to_wstring(records) + L".ini"; }
    std::wstring SavedKey() const { return folder + L"\\Saved"; }
    std::wstring Copy() const { return folder + L"\\copy.ini"; }
    std::wstring Steps() const { return folder + L"\\steps.ini"; }
};

// Changes of one length, so that every save writes as many bytes, and each
// a new value, so that every save has something to write.
std::wstring NextChange()
{
    static int change = 0;
    return L"changed " + std::to_wstring(100000 + ++change);
}

// One value looked up in a loaded key, against GetPrivateProfileStringW; an
// iteration looks up the same 1000 random names.
void LookupOurs(benchmark::State& state, const Files& files)
{
    ZIniFileKey loaded(files.Key(kSaveRecords).c_str(), nullptr, true, nullptr, false);
    ZUnicodeString text;
    loaded.GetString(files.lookupNames[0].c_str(), text);
    for (auto _ : state) {
        for (const std::wstring& name : files.lookupNames) {
            loaded.GetString(name.c_str(), text);
            benchmark::DoNotOptimize(text);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * files.lookupNames.size()));
}

void LookupBaseline(benchmark::State& state, const Files& files)
{
    const std::wstring profile = files.Profile(kSaveRecords);
    wchar_t buffer[256];
    for (auto _ : state) {
        for (const std::wstring& name : files.lookupNames) {
            DWORD length = GetPrivateProfileStringW(L"Settings", name.c_str(), L"", buffer, 256, profile.c_str());
            benchmark::DoNotOptimize(length);
            benchmark::DoNotOptimize(buffer);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * files.lookupNames.size()));
}

// A whole key loaded, against GetPrivateProfileSectionW reading the same
// names and values.
void LoadOurs(benchmark::State& state, const Files& files)
{
    const int records = static_cast<int>(state.range(0));
    const std::wstring base = files.Key(records);
    ZUnicodeString text;
    for (auto _ : state) {
        ZIniFileKey key(base.c_str(), nullptr, true, nullptr, false);
        key.GetString(L"Name000000", text);
        benchmark::DoNotOptimize(text);
    }
    if (text.GetLength() == 0)
        state.SkipWithError("the key did not load");
    state.SetItemsProcessed(state.iterations() * records);
}

void LoadBaseline(benchmark::State& state, const Files& files)
{
    const int records = static_cast<int>(state.range(0));
    const std::wstring profile = files.Profile(records);
    const size_t room = static_cast<size_t>(records) * 64 + 4096;
    std::unique_ptr<wchar_t[]> section(new wchar_t[room]);
    DWORD length = 0;
    for (auto _ : state) {
        // Drops the platform's cached copy, so the file is read again.
        WritePrivateProfileStringW(nullptr, nullptr, nullptr, profile.c_str());
        length = GetPrivateProfileSectionW(L"Settings", section.get(), static_cast<DWORD>(room), profile.c_str());
        benchmark::DoNotOptimize(length);
        benchmark::DoNotOptimize(section.get());
    }
    if (length == 0)
        state.SkipWithError("the section did not load");
    state.SetItemsProcessed(state.iterations() * records);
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
// be safe), against writing the same bytes once.
void SaveOurs(benchmark::State& state, const Files& files)
{
    ZIniFileKey key(files.SavedKey().c_str(), nullptr, false, nullptr, false);
    ZUnicodeString text;
    key.GetString(L"Name000000", text);
    for (auto _ : state) {
        key.SetString(L"Name000000", NextChange().c_str());
        if (!key.Save()) {
            state.SkipWithError("the key was not saved");
            return;
        }
    }
}

// The platform's side of a save: `write` puts the saved key's bytes into
// `path` (once with WriteFile as the baseline, or by the safe save's file
// steps by hand, the part of the save that is the platform's).
void WriteSavedBytes(benchmark::State& state, const std::wstring& path, const std::string& bytes,
                     bool (*write)(const std::wstring&, const std::string&))
{
    for (auto _ : state) {
        if (!write(path, bytes)) {
            state.SkipWithError("the file was not written");
            return;
        }
    }
}

bool MakeFiles(Files& files)
{
    files.folder = TempFolder();
    for (int records : {1000, 10000, 100000}) {
        if (!WriteKey(files.Key(records), records) || !WriteProfileFile(files.Profile(records), records))
            return false;
    }
    std::mt19937 random(42);
    for (int i = 0; i < 1000; ++i)
        files.lookupNames.push_back(Name(static_cast<int>(random() % kSaveRecords)));
    if (!WriteKey(files.SavedKey(), kSaveRecords))
        return false;
    {
        ZIniFileKey key(files.SavedKey().c_str(), nullptr, false, nullptr, false);
        key.SetString(L"Name000000", NextChange().c_str());
        if (!key.Save())
            return false;
    }
    files.savedBytes = ReadWholeFile(files.SavedKey() + L".ini");
    return !files.savedBytes.empty();
}

void RemoveFiles(const Files& files)
{
    for (int records : {1000, 10000, 100000}) {
        DeleteFileW((files.Key(records) + L".ini").c_str());
        DeleteFileW(files.Profile(records).c_str());
    }
    DeleteFileW((files.SavedKey() + L".ini").c_str());
    DeleteFileW(files.Copy().c_str());
    DeleteFileW(files.Steps().c_str());
    RemoveDirectoryW(files.folder.c_str());
}

void Register(const Files& files)
{
    const auto add = [&](const char* name, void (*run)(benchmark::State&, const Files&)) {
        return benchmark::RegisterBenchmark(name, run, std::cref(files))->UseRealTime();
    };
    add("ini_lookup/ours", LookupOurs);
    add("ini_lookup/baseline", LookupBaseline);
    add("ini_load/ours", LoadOurs)->Arg(1000)->Arg(10000)->Arg(100000);
    add("ini_load/baseline", LoadBaseline)->Arg(1000)->Arg(10000)->Arg(100000);
    add("ini_save/ours", SaveOurs);
    benchmark::RegisterBenchmark("ini_save/baseline", WriteSavedBytes, files.Copy(), files.savedBytes, WriteWholeFile)
        ->UseRealTime();
    benchmark::RegisterBenchmark("ini_save/file_steps", WriteSavedBytes, files.Steps(), files.savedBytes,
                                 SafeSaveSteps)
        ->UseRealTime();
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Files files;
    if (!MakeFiles(files)) {
        std::printf("could not write the files in %ls\n", files.folder.c_str());
        RemoveFiles(files);
        return 1;
    }
    Register(files);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    RemoveFiles(files);
    return 0;
}
