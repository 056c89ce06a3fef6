#pragma once

#include <windows.h>

#include <string>

#include "zutils/ZKernelHandle.h"

// Starts this test program again as a second process that runs one test,
// usually a DISABLED_ one that plays the other side (a lock holder, a
// concurrent writer). Values reach the child through environment variables
// named ZUTILS_CHILD_<name>, and the two sides meet on named events.
class ZChildProcess {
public:
    ZChildProcess() = default;
    // A child still running is terminated.
    ZChildProcess(const ZChildProcess&) = delete;
    ZChildProcess& operator=(const ZChildProcess&) = delete;
    ~ZChildProcess();

    // Sets ZUTILS_CHILD_<name> for children started from now on.
    static void SetValue(const wchar_t* name, const std::wstring& value);
    // The value a parent set, or empty when this process is no child.
    static std::wstring GetValue(const wchar_t* name);

    // Runs "<this program> --gtest_filter=<test> --gtest_also_run_disabled_tests".
    bool Start(const std::wstring& test);
    // The child's exit code, or STILL_ACTIVE after the time-out (the child
    // is then terminated).
    DWORD Wait(DWORD milliseconds);

private:
    ZKernelHandle process;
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
