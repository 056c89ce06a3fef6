#pragma once

#include <cstdio>

// Counts what did not come out as expected and says what it was.
class Checks {
public:
    void Expect(bool ok, const char* what)
    {
        std::printf("  %-52s %s\n", what, ok ? "ok" : "FAILED");
        if (!ok)
            ++failures;
    }
    int Failures() const { return failures; }

private:
    int failures = 0;
};

// The parts kept in files of their own, each with a different include order.
void UsePlatformHeadersLast(Checks& checks);
void UseLoopbackEcho(Checks& checks);
