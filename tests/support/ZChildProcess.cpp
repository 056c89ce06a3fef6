#include "ZChildProcess.h"

#include <vector>

namespace {

std::wstring VariableName(const wchar_t* name) { return std::wstring(L"ZUTILS_CHILD_") + name; }

std::wstring ProgramPath()
{
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length < path.size())
            return std::wstring(path.data(), length);
        path.resize(path.size() * 2);
    }
}

}  // namespace

ZChildProcess::~ZChildProcess()
{
    if (process && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT)
        TerminateProcess(process.get(), 1);
}

void ZChildProcess::SetValue(const wchar_t* name, const std::wstring& value)
{
    SetEnvironmentVariableW(VariableName(name).c_str(), value.c_str());
}

std::wstring ZChildProcess::GetValue(const wchar_t* name)
{
    const std::wstring variable = VariableName(name);
    const DWORD size = GetEnvironmentVariableW(variable.c_str(), nullptr, 0);
    if (size == 0)
        return {};
    std::wstring value(size, L'\0');
    const DWORD length = GetEnvironmentVariableW(variable.c_str(), value.data(), size);
    value.resize(length);
    return value;
}

bool ZChildProcess::Start(const std::wstring& test)
{
    const std::wstring program = ProgramPath();
    std::wstring command = L"\"" + program + L"\" --gtest_filter=" + test + L" --gtest_also_run_disabled_tests";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info))
        return false;
    const ZKernelHandle thread(info.hThread);
    process.reset(info.hProcess);
    return true;
}

DWORD ZChildProcess::Wait(DWORD milliseconds)
{
    if (!process)
        return ERROR_INVALID_HANDLE;
    if (WaitForSingleObject(process.get(), milliseconds) != WAIT_OBJECT_0) {
        TerminateProcess(process.get(), 1);
        WaitForSingleObject(process.get(), INFINITE);
        return STILL_ACTIVE;
    }
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    return code;
}

ZSharedEvent::ZSharedEvent(const wchar_t* name, DWORD parentId)
{
    const DWORD owner = parentId != 0 ? parentId : GetCurrentProcessId();
    const std::wstring full = L"Local\\ZUtilsTest_" + std::to_wstring(owner) + L"_" + name;
    event.reset(CreateEventW(nullptr, TRUE, FALSE, full.c_str()));
}

void ZSharedEvent::Set() { SetEvent(event.get()); }

bool ZSharedEvent::Wait(DWORD milliseconds) { return WaitForSingleObject(event.get(), milliseconds) == WAIT_OBJECT_0; }
