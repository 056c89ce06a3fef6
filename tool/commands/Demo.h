#pragma once

#include <string>

// The sections of `zutils demo`. Each runs real calls against peers of its
// own on loopback (or a temporary folder) and prints what they produced.
namespace tool::demo {

// Counts what disagreed; the demo fails if anything did.
class Checks {
public:
    // Prints a MISMATCH line when ok is false.
    bool Check(bool ok, const std::string& what);
    int Failures() const { return failures; }

private:
    int failures = 0;
};

void Section(const std::string& title);
// One indented line.
void Line(const std::string& text);
// printf-style text.
std::string Format(const char* format, ...);

void ShowText(Checks& checks);
void ShowNetwork(Checks& checks, double megabytes);
void ShowSettings(Checks& checks);

}  // namespace tool::demo
