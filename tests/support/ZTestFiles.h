#pragma once

#include <string>

// The whole content of a file (shared for reading with writers and
// deleters); empty when it cannot be opened.
std::string ZReadTestFile(const std::wstring& path);
