#pragma once

#include <string>

// A file of the test PKI that the ctest fixture cert.pki makes in <build>/pki
// (tests/cert/pki/README.md lists the files): <folder of the .exe>\..\pki\name.
std::wstring ZTestPkiFile(const wchar_t* name);

// A file that a ctest fixture made in <build>/<folder>.
std::wstring ZTestBuildFile(const wchar_t* folder, const wchar_t* name);
