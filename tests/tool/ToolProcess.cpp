#include "ToolProcess.h"

#include "zutils/ZModuleHandles.h"
#include "zutils/ZReportMessageParams.h"
#include "zutils/ZUtf8.h"

namespace {

std::wstring Wide(const std::string& text)
{
    ZUnicodeString wide = ZDecodeUTF8(text.data(), text.size(), nullptr);
    return std::wstring(static_cast<const wchar_t*>(wide), wide.GetLength());
}

std::string Narrow(const wchar_t* text)
{
    std::string out;
    ZEncodeUTF8(text, wcslen(text), out);
    return out;
}

std::wstring ToolPath()
{
    wchar_t self[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, length);
    return path.substr(0, path.find_last_of(L"\\/") + 1) + L"zutils.exe";
}

// The command-line quoting that CommandLineToArgvW and the C runtime undo.
std::wstring Quote(const std::wstring& argument)
{
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos)
        return argument;
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');
    return quoted + L"\"";
}

}  // namespace

ToolProcess::~ToolProcess()
{
    if (process != nullptr) {
        TerminateProcess(process, 1);
        Finish(10000);
    }
}

bool ToolProcess::Start(const std::vector<std::string>& arguments, DWORD creationFlags)
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE childIn = nullptr, childOut = nullptr, childErr = nullptr, readOut = nullptr, readErr = nullptr;
    if (!CreatePipe(&childIn, &input, &inherit, 0) || !CreatePipe(&readOut, &childOut, &inherit, 0) ||
        !CreatePipe(&readErr, &childErr, &inherit, 0))
        return false;
    SetHandleInformation(input, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(readOut, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(readErr, HANDLE_FLAG_INHERIT, 0);

    std::wstring commandLine = Quote(ToolPath());
    for (const std::string& argument : arguments)
        commandLine += L" " + Quote(Wide(argument));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childIn;
    startup.hStdOutput = childOut;
    startup.hStdError = childErr;
    PROCESS_INFORMATION info{};
    const BOOL started = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, creationFlags, nullptr, nullptr,
                                        &startup, &info);
    CloseHandle(childIn);
    CloseHandle(childOut);
    CloseHandle(childErr);
    if (!started) {
        CloseHandle(readOut);
        CloseHandle(readErr);
        return false;
    }
    CloseHandle(info.hThread);
    process = info.hProcess;
    outReader = std::thread([this, readOut] { Collect(readOut, out); });
    errReader = std::thread([this, readErr] { Collect(readErr, err); });
    return true;
}

void ToolProcess::Collect(HANDLE pipe, std::string& into)
{
    char buffer[65536];
    DWORD count = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &count, nullptr) && count > 0) {
        std::lock_guard guard(lock);
        into.append(buffer, count);
        grown.notify_all();
    }
    CloseHandle(pipe);
}

bool ToolProcess::Send(const std::string& data)
{
    DWORD written = 0;
    return input != nullptr &&
           (data.empty() || WriteFile(input, data.data(), static_cast<DWORD>(data.size()), &written, nullptr));
}

void ToolProcess::CloseInput()
{
    if (input != nullptr) {
        CloseHandle(input);
        input = nullptr;
    }
}

bool ToolProcess::WaitForError(const std::string& text, DWORD milliseconds)
{
    std::unique_lock guard(lock);
    return grown.wait_for(guard, std::chrono::milliseconds(milliseconds),
                          [&] { return err.find(text) != std::string::npos; });
}

std::string ToolProcess::ErrorSoFar()
{
    std::lock_guard guard(lock);
    return err;
}

ToolResult ToolProcess::Finish(DWORD milliseconds, bool closeInput)
{
    ToolResult result;
    if (process == nullptr)
        return result;
    if (closeInput)
        CloseInput();
    if (WaitForSingleObject(process, milliseconds) != WAIT_OBJECT_0)
        TerminateProcess(process, STILL_ACTIVE);
    else
        GetExitCodeProcess(process, &result.exitCode);
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
    process = nullptr;
    CloseInput();
    outReader.join();
    errReader.join();
    result.out = out;
    result.err = err;
    return result;
}

ToolResult RunTool(const std::vector<std::string>& arguments, const std::string& input, DWORD milliseconds)
{
    ToolProcess tool;
    if (!tool.Start(arguments))
        return {};
    tool.Send(input);
    return tool.Finish(milliseconds);
}

ScopedEnvironment::ScopedEnvironment(const wchar_t* name, const wchar_t* value) : name(name)
{
    const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size != 0) {
        previous.resize(size);
        previous.resize(GetEnvironmentVariableW(name, previous.data(), size));
        hadValue = true;
    }
    SetEnvironmentVariableW(name, value);
}

ScopedEnvironment::~ScopedEnvironment()
{
    SetEnvironmentVariableW(name.c_str(), hadValue ? previous.c_str() : nullptr);
}

std::string WithoutWineNoise(const std::string& err)
{
    std::string kept;
    std::size_t start = 0;
    while (start < err.size()) {
        std::size_t end = err.find('\n', start);
        end = end == std::string::npos ? err.size() : end + 1;
        const std::string line = err.substr(start, end - start);
        if (line.rfind("GnuTLS error: ", 0) != 0)
            kept += line;
        start = end;
    }
    return kept;
}

std::string LibraryText(std::uint32_t code)
{
    ZReportMessageParams record(code, ZLibraryModule());
    return Narrow(record.GetMessageSingleLineTrimmed());
}
