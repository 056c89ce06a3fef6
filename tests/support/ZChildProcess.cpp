#include "ZChildProcess.h"

#include <shellapi.h>

#include <cwchar>

#include "zutils/ZLocalMemory.h"

std::wstring ZProgramPath()
{
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length < path.size())
            return std::wstring(path.data(), length);
        path.resize(path.size() * 2);
    }
}

std::wstring ZQuoteArgument(const std::wstring& argument)
{
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos)
        return argument;
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (wchar_t ch : argument) {
        if (ch == L'\\') {
            ++backslashes;
            continue;
        }
        quoted.append(ch == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += ch;
    }
    quoted.append(backslashes * 2, L'\\');
    return quoted + L"\"";
}

ZChildProcess::ZChildProcess(const wchar_t* flag, const std::vector<std::wstring>& arguments)
{
    const std::wstring program = ZProgramPath();
    std::wstring command = ZQuoteArgument(program) + L" " + flag;
    for (const std::wstring& argument : arguments)
        command += L" " + ZQuoteArgument(argument);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info))
        return;
    const ZKernelHandle thread(info.hThread);
    process.reset(info.hProcess);
}

ZChildProcess::~ZChildProcess()
{
    if (StillRunning(0))
        Kill();
}

long ZChildProcess::Wait(DWORD timeoutMs)
{
    if (!process)
        return -1;
    if (WaitForSingleObject(process.get(), timeoutMs) != WAIT_OBJECT_0) {
        Kill();
        return -1;
    }
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    return static_cast<long>(code);
}

bool ZChildProcess::StillRunning(DWORD timeoutMs)
{
    return process && WaitForSingleObject(process.get(), timeoutMs) == WAIT_TIMEOUT;
}

void ZChildProcess::Kill()
{
    if (!process)
        return;
    TerminateProcess(process.get(), 99);
    WaitForSingleObject(process.get(), 10000);
}

ZChildModes::ZChildModes(const wchar_t* flag, std::initializer_list<ZChildMode> modes)
{
    int count = 0;
    ZLocalMemory<wchar_t*> memory(CommandLineToArgvW(GetCommandLineW(), &count));
    const wchar_t* const* argv = memory.get();
    if (!argv || count < 3 || std::wcscmp(argv[1], flag) != 0)
        return;
    const std::vector<std::wstring> arguments(argv + 3, argv + count);
    int result = 91;
    for (const ZChildMode& mode : modes) {
        if (std::wcscmp(mode.name, argv[2]) == 0)
            result = mode.run(arguments);
    }
    memory.reset();
    ExitProcess(static_cast<UINT>(result));
}

ZSharedEvent::ZSharedEvent(const wchar_t* name, DWORD parentId)
{
    const DWORD owner = parentId != 0 ? parentId : GetCurrentProcessId();
    const std::wstring full = L"Local\\ZUtilsTest_" + std::to_wstring(owner) + L"_" + name;
    event.reset(CreateEventW(nullptr, TRUE, FALSE, full.c_str()));
}

void ZSharedEvent::Set() { SetEvent(event.get()); }

bool ZSharedEvent::Wait(DWORD milliseconds) { return WaitForSingleObject(event.get(), milliseconds) == WAIT_OBJECT_0; }
