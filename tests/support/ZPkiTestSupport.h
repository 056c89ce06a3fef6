#pragma once

#include <string>
#include <vector>

// What the certificate and TLS tests share: the test PKI's trust, temporary
// folders, whole files and the Linux openssl command.

// Wine stands in for Windows in this test run (the skips name what differs).
bool RunningOnWine();

std::string ReadWholeFile(const std::wstring& path);
bool WriteWholeFile(const std::wstring& path, const std::string& bytes);

// The test CA (ca.crt) as the only trusted root while the object lives.
class TrustTestCa {
public:
    TrustTestCa();
    ~TrustTestCa();
    TrustTestCa(const TrustTestCa&) = delete;
    TrustTestCa& operator=(const TrustTestCa&) = delete;
    bool Installed() const { return status == 0; }

private:
    unsigned status;
};

// A fresh folder under the temporary path, deleted with its contents.
class CertTempFolder {
public:
    CertTempFolder();
    ~CertTempFolder();
    CertTempFolder(const CertTempFolder&) = delete;
    CertTempFolder& operator=(const CertTempFolder&) = delete;
    std::wstring operator/(const std::wstring& name) const { return path + L"\\" + name; }
    const std::wstring& Path() const { return path; }
    // The names of the files the folder holds.
    std::vector<std::wstring> Files() const;

private:
    std::wstring path;
};

// Runs "openssl <arguments>" (Linux paths) and returns what it printed, or
// an empty text when it did not finish in time.
std::string RunLinuxOpenSsl(const std::string& arguments);
// The Linux path of a Windows path, for the openssl command line.
std::string LinuxPath(const std::wstring& path);

