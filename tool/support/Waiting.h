#pragma once

#include <windows.h>

#include <cstdint>

// Deadlines, Ctrl+C, and a lock with a condition to wait on with both.
namespace tool {

// Installs the console control handler: Ctrl+C and Ctrl+Break set the
// interrupted flag, which every wait below notices within a fraction of a
// second.
void InstallInterruptHandler();
bool Interrupted();

// A point in time to give up at; Never() has none.
class Deadline {
public:
    static Deadline Never() { return Deadline(); }
    // seconds <= 0 means never.
    static Deadline After(double seconds);
    bool Passed() const;
    // Milliseconds left, capped at cap (INFINITE-free).
    DWORD Remaining(DWORD cap) const;
    // The earlier of the two.
    Deadline Earlier(const Deadline& other) const;

private:
    ULONGLONG at = 0;  // GetTickCount64 milliseconds; 0 for never
};

enum class WaitOutcome { Ready, TimedOut, Interrupted };

// ZUTILS_E_TIMED_OUT or ERROR_CANCELLED for a wait that did not end ready;
// 0 for Ready.
std::uint32_t CodeOf(WaitOutcome outcome);

// A critical section with a condition variable; Wait polls the deadline and
// the interrupted flag between wake-ups.
class Monitor {
public:
    Monitor() noexcept
    {
        InitializeCriticalSection(&section);
        InitializeConditionVariable(&condition);
    }
    ~Monitor() { DeleteCriticalSection(&section); }
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    class Guard {
    public:
        explicit Guard(Monitor& monitor) noexcept : monitor(monitor) { EnterCriticalSection(&monitor.section); }
        ~Guard() { LeaveCriticalSection(&monitor.section); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        Monitor& monitor;
    };

    void NotifyAll() noexcept { WakeAllConditionVariable(&condition); }

    // Called with the guard held.
    template <class Ready>
    WaitOutcome Wait(const Deadline& deadline, Ready ready)
    {
        while (!ready()) {
            if (Interrupted())
                return WaitOutcome::Interrupted;
            if (deadline.Passed())
                return WaitOutcome::TimedOut;
            SleepConditionVariableCS(&condition, &section, deadline.Remaining(100));
        }
        return WaitOutcome::Ready;
    }

private:
    CRITICAL_SECTION section;
    CONDITION_VARIABLE condition;
};

}  // namespace tool
