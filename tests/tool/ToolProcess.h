#pragma once

#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZTestFolder.h"
#include "zutils/ZKernelHandle.h"

// Runs zutils.exe (beside the test program) as a child process with its
// standard streams on pipes, and collects what it writes.
struct ToolResult {
    // STILL_ACTIVE when it did not end in time (it was terminated).
    DWORD exitCode = STILL_ACTIVE;
    std::string out;
    std::string err;
};

class ToolProcess {
public:
    ToolProcess() = default;
    ~ToolProcess();
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    // Arguments are UTF-8; they are quoted for the command line as needed.
    // creationFlags go to CreateProcessW (CREATE_NEW_PROCESS_GROUP, say).
    bool Start(const std::vector<std::string>& arguments, DWORD creationFlags = 0);
    DWORD ProcessId() const { return process ? GetProcessId(process.get()) : 0; }
    bool Send(const std::string& input);
    void CloseInput();
    // Waits until standard error holds text; false after milliseconds.
    bool WaitForError(const std::string& text, DWORD milliseconds);
    std::string ErrorSoFar();
    // Waits for the end (closing standard input first when closeInput).
    ToolResult Finish(DWORD milliseconds, bool closeInput = true);

private:
    void Collect(HANDLE pipe, std::string& into);

    ZKernelHandle process;
    ZKernelHandle input;
    std::thread outReader;
    std::thread errReader;
    std::mutex lock;
    std::condition_variable grown;
    std::string out;
    std::string err;
};

// Runs the tool to its end with input on standard input.
ToolResult RunTool(const std::vector<std::string>& arguments, const std::string& input = "",
                   DWORD milliseconds = 60000);

// An environment variable of this process (and so of the tools it starts)
// set while the object lives, then restored.
class ScopedEnvironment {
public:
    ScopedEnvironment(const wchar_t* name, const wchar_t* value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::wstring name;
    std::wstring previous;
    bool hadValue = false;
};

// What the tool wrote on standard error without the lines Wine's own
// libraries write there ("GnuTLS error: ..." when a key file's decryption
// fails).
std::string WithoutWineNoise(const std::string& err);

// The library's text for a code, as the tool prints it.
std::string LibraryText(std::uint32_t code);

// A file of the test PKI, as the tool takes paths (UTF-8).
std::string PkiPath(const wchar_t* name);

// Starts a tool server (zutils serve ...) and reads its port from its
// "listening on 127.0.0.1:PORT" line; 0 when it did not start listening.
std::uint16_t StartListeningTool(ToolProcess& tool, const std::vector<std::string>& arguments, DWORD flags = 0);
