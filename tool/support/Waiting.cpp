/*
 * Keeps the process-wide interrupted flag and the deadline arithmetic that Monitor's wait loop
 * polls. Nothing here clears the flag, so after one Ctrl+C later waits that are not already ready
 * end as interrupted too.
 */
#include "support/Waiting.h"

#include <atomic>

#include "zutils/ZStatusCodes.h"

namespace tool {

namespace {

// Atomic because Windows runs the control handler on a thread of its own.
std::atomic<bool> interrupted{false};

BOOL WINAPI OnControl(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    interrupted = true;
    return TRUE;
}

}  // namespace

void InstallInterruptHandler()
{
    SetConsoleCtrlHandler(OnControl, TRUE);
}

bool Interrupted()
{
    return interrupted;
}

Deadline Deadline::After(double seconds)
{
    Deadline deadline;
    // Adding 0.5 rounds to the nearest millisecond: 0.0016 seconds becomes 2.1, cut to 2.
    if (seconds > 0)
        deadline.at = GetTickCount64() + static_cast<ULONGLONG>(seconds * 1000.0 + 0.5);
    return deadline;
}

bool Deadline::Passed() const
{
    return at != 0 && GetTickCount64() >= at;
}

DWORD Deadline::Remaining(DWORD cap) const
{
    if (at == 0)
        return cap;
    const ULONGLONG now = GetTickCount64();
    if (now >= at)
        return 0;
    const ULONGLONG left = at - now;
    return left < cap ? static_cast<DWORD>(left) : cap;
}

Deadline Deadline::Earlier(const Deadline& other) const
{
    if (at == 0)
        return other;
    if (other.at == 0 || at <= other.at)
        return *this;
    return other;
}

std::uint32_t CodeOf(WaitOutcome outcome)
{
    switch (outcome) {
    case WaitOutcome::Ready:
        return 0;
    case WaitOutcome::TimedOut:
        return ZUTILS_E_TIMED_OUT;
    case WaitOutcome::Interrupted:
        return ERROR_CANCELLED;
    }
    return 0;
}

}  // namespace tool
