#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "zutils/ZKernelHandle.h"

// The path of this program.
std::wstring ZProgramPath();
// One command-line argument, quoted where it needs it so that
// CommandLineToArgvW and the C runtime read it back as it is.
std::wstring ZQuoteArgument(const std::wstring& argument);

// This test program started again as a second process that plays the other
// side of a test (a lock holder, a concurrent writer): its command line is
// "<program> <flag> <mode> <arguments...>", which a ZChildModes object of
// the program recognises before any test runs. A child starts no processes
// of its own. The two sides may meet on named events (ZSharedEvent).
class ZChildProcess {
public:
    // Starts the program with the flag (such as "--ini-child") and the
    // arguments, each quoted.
    ZChildProcess(const wchar_t* flag, const std::vector<std::wstring>& arguments);
    ZChildProcess(const ZChildProcess&) = delete;
    ZChildProcess& operator=(const ZChildProcess&) = delete;
    // Kills a child still running.
    ~ZChildProcess();

    bool Started() const { return process.valid(); }
    // The exit code, or -1 when the child did not end within timeout (it is
    // then killed).
    long Wait(DWORD timeoutMs);
    // Whether the child is still running after waiting up to timeoutMs.
    bool StillRunning(DWORD timeoutMs);
    void Kill();

private:
    ZKernelHandle process;
};

// The modes a test program can be started in as a child.
struct ZChildMode {
    const wchar_t* name;
    int (*run)(const std::vector<std::wstring>& arguments);
};

// Defined at namespace scope in a test program, so that it runs before the
// tests: when the program was started with flag, runs the mode named next
// with the arguments after it and ends the process with its result (91 for
// a mode it does not know). Otherwise does nothing.
class ZChildModes {
public:
    ZChildModes(const wchar_t* flag, std::initializer_list<ZChildMode> modes);
};

// A manual-reset event shared by a parent and its child through a name that
// holds the parent's process id, so parallel test programs never meet.
class ZSharedEvent {
public:
    // parentId 0 means this process is the parent.
    explicit ZSharedEvent(const wchar_t* name, DWORD parentId = 0);
    ZSharedEvent(const ZSharedEvent&) = delete;
    ZSharedEvent& operator=(const ZSharedEvent&) = delete;

    void Set();
    bool Wait(DWORD milliseconds);

private:
    ZKernelHandle event;
};
