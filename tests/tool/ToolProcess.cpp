/*
 * Runs the tool as a child process with its standard streams on pipes, and hands its output and
 * exit code to the tests. Start makes the pipes, the process and then one reader thread for each
 * output stream; both threads run Collect, which appends to out or err under lock and signals
 * grown. WaitForError and ErrorSoFar look at err under that lock while the child still runs.
 * Finish waits for the end, joins the threads and only then copies both strings without the lock.
 * The free functions build on this for one-shot runs and for servers whose port must be read from
 * standard error.
 */
#include "ToolProcess.h"

#include "ZChildProcess.h"
#include "ZTestPki.h"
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
    const std::wstring path = ZProgramPath();
    // The + 1 keeps the separator. With no separator in the path, npos + 1 wraps to 0 and the
    // result is the bare file name.
    return path.substr(0, path.find_last_of(L"\\/") + 1) + L"zutils.exe";
}

}  // namespace

ToolProcess::~ToolProcess()
{
    // The process is still set when Start succeeded and Finish has not run. Finish also joins the
    // reader threads, which must happen here: destroying a joinable std::thread ends the whole
    // test program.
    if (process) {
        TerminateProcess(process.get(), 1);
        Finish(10000);
    }
}

bool ToolProcess::Start(const std::vector<std::string>& arguments, DWORD creationFlags)
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // The child's ends are closed here once it has them, so that the readers
    // see the end of its output when it exits.
    ZKernelHandle childIn, childOut, childErr, readOut, readErr;
    if (!CreatePipe(childIn.put(), input.put(), &inherit, 0) || !CreatePipe(readOut.put(), childOut.put(), &inherit, 0) ||
        !CreatePipe(readErr.put(), childErr.put(), &inherit, 0))
        return false;
    // TRUE above made both ends of each pipe inheritable, so this side's ends are taken out again.
    // A child that inherited the write end of its own standard input would never see that input
    // end after CloseInput.
    SetHandleInformation(input.get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(readOut.get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(readErr.get(), HANDLE_FLAG_INHERIT, 0);

    // CreateProcessW gets no application name below, so the program's path has to come first in
    // the command line, quoted in case it holds spaces.
    std::wstring commandLine = ZQuoteArgument(ToolPath());
    for (const std::string& argument : arguments)
        commandLine += L" " + ZQuoteArgument(Wide(argument));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childIn.get();
    startup.hStdOutput = childOut.get();
    startup.hStdError = childErr.get();
    PROCESS_INFORMATION info{};
    // CreateProcessW may write to the command line, hence data() of a local string. Handle
    // inheritance must be on for the three standard handles to reach the child.
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, creationFlags, nullptr, nullptr,
                        &startup, &info))
        return false;
    const ZKernelHandle thread(info.hThread);
    process.reset(info.hProcess);
    // Each thread owns the read end it drains. Two threads are needed because a child blocks when
    // a pipe is full: reading one stream to its end first could leave it stuck writing to the
    // other.
    outReader = std::thread([this, pipe = std::move(readOut)] { Collect(pipe.get(), out); });
    errReader = std::thread([this, pipe = std::move(readErr)] { Collect(pipe.get(), err); });
    return true;
}

void ToolProcess::Collect(HANDLE pipe, std::string& into)
{
    char buffer[65536];
    DWORD count = 0;
    // ReadFile fails once the last write end is closed and the pipe is empty, which ends the
    // thread.
    while (ReadFile(pipe, buffer, sizeof buffer, &count, nullptr) && count > 0) {
        std::lock_guard guard(lock);
        into.append(buffer, count);
        grown.notify_all();
    }
}

bool ToolProcess::Send(const std::string& data)
{
    DWORD written = 0;
    // Empty data succeeds without a write. After CloseInput the handle is empty and the result is
    // false.
    return input &&
           (data.empty() || WriteFile(input.get(), data.data(), static_cast<DWORD>(data.size()), &written, nullptr));
}

void ToolProcess::CloseInput()
{
    input.reset();
}

bool ToolProcess::WaitForError(const std::string& text, DWORD milliseconds)
{
    std::unique_lock guard(lock);
    // The condition is tested before the first wait, so text that has already arrived returns at
    // once. The whole of err is searched each time, so text split over two reads is found too.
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
    // Without a process (never started, or already finished) the default result goes back, with
    // STILL_ACTIVE as its exit code.
    if (!process)
        return result;
    if (closeInput)
        CloseInput();
    // On a time-out result.exitCode is left at its initial STILL_ACTIVE, which is how callers tell
    // that the tool was terminated.
    if (WaitForSingleObject(process.get(), milliseconds) != WAIT_OBJECT_0)
        TerminateProcess(process.get(), STILL_ACTIVE);
    else
        GetExitCodeProcess(process.get(), &result.exitCode);
    // TerminateProcess returns before the process is gone, so its end is awaited in both cases.
    WaitForSingleObject(process.get(), INFINITE);
    process.reset();
    CloseInput();
    // After the joins no other thread touches out and err, so they are copied without the lock.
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
    // The size query counts the terminating null and the second call does not: for "abc" they give
    // 4 and then 3, and the second resize drops the null. A variable that is set but empty gives 1
    // here, so it counts as had.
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
    // A null value removes the variable, which differs from setting it to empty text.
    SetEnvironmentVariableW(name.c_str(), hadValue ? previous.c_str() : nullptr);
}

std::string WithoutWineNoise(const std::string& err)
{
    std::string kept;
    std::size_t start = 0;
    while (start < err.size()) {
        std::size_t end = err.find('\n', start);
        // The line keeps its newline. A last line without one runs to the end of the text.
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

std::string PkiPath(const wchar_t* name)
{
    const std::wstring path = ZTestPkiFile(name);
    return Narrow(path.c_str());
}

std::uint16_t StartListeningTool(ToolProcess& tool, const std::vector<std::string>& arguments, DWORD flags)
{
    // Servers that load a key file or make TLS credentials take a while
    // under a loaded Wine.
    const std::string prefix = "listening on 127.0.0.1:";
    // On 0 the tool stays with the caller, who can still read ErrorSoFar for the reason.
    if (!tool.Start(arguments, flags) || !tool.WaitForError(prefix, 60000))
        return 0;
    const std::string err = tool.ErrorSoFar();
    const std::size_t at = err.find(prefix) + prefix.size();
    // A character must follow the digits, so a number that is cut off at the end of the text is
    // not taken for the port: "...:80" alone gives 0, "...:8080" and a newline gives 8080.
    const std::size_t end = err.find_first_not_of("0123456789", at);
    if (end == std::string::npos || end == at)
        return 0;
    return static_cast<std::uint16_t>(std::stoi(err.substr(at, end - at)));
}
