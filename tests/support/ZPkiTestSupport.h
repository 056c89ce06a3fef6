#pragma once

#include <string>

#include "ZTestFolder.h"
#include "zutils/ZCertificateOpenSsl.h"
#include "zutils/ZRef.h"

// What the certificate and TLS tests share: the test PKI's trust and the
// Linux openssl command.

// Wine stands in for Windows in this test run (the skips name what differs).
bool RunningOnWine();

// A test PKI root (by default the test CA, ca.crt) as the only trusted root
// while the object lives; a test failure is recorded when it cannot be
// installed.
class TrustTestCa {
public:
    explicit TrustTestCa(const wchar_t* root = L"ca.crt");
    ~TrustTestCa();
    TrustTestCa(const TrustTestCa&) = delete;
    TrustTestCa& operator=(const TrustTestCa&) = delete;
    bool Installed() const { return status == 0; }

private:
    unsigned status;
};

// Runs "openssl <arguments>" (Linux paths) and returns what it printed, or
// an empty text when it did not finish in time.
std::string RunLinuxOpenSsl(const std::string& arguments);
// The Linux path of a Windows path, for the openssl command line.
std::string LinuxPath(const std::wstring& path);

// A PKI key file loaded through the OpenSSL certificate form; null (with a
// test failure) when it does not load. OpenSSL must have been loaded.
ZRef<OpenSSL::ZCertificate> LoadPkiCertificate(const wchar_t* name, const wchar_t* password = L"test123");

// The OpenSSL certificate context (with key) of a PKI key file, for a TLS
// end to present; null (with a test failure) when it does not load.
ZRef<ZCertificateContextBase> PkiCertificateContext(const wchar_t* name);
