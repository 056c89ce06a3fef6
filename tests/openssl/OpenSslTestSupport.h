#pragma once

#include <gtest/gtest.h>

#include <string>

#include "ZPkiTestSupport.h"
#include "ZTestPki.h"
#include "zutils/ZCertificateOpenSsl.h"
#include "zutils/ZOpenSslFunctions.h"
#include "zutils/ZRef.h"

// Every test here runs on the OpenSSL beside the test program, which the
// host library's loader hands to the library.
class OpenSslTest : public ::testing::Test {
public:
    // The entry points in use.
    static const ZOpenSslFunctions& Ssl();

protected:
    void SetUp() override;
};

// An OpenSSL certificate of a PKI certificate file (PEM), without a key.
ZRef<OpenSSL::ZCertificate> PkiCertificateFile(const wchar_t* name);

// An entry point of libssl or libcrypto that the library's table does not
// hold (tests drive raw OpenSSL peers with a few of them).
void* OpenSslEntryPoint(const char* name);
template <class Function>
Function OpenSslFunction(const char* name)
{
    return reinterpret_cast<Function>(OpenSslEntryPoint(name));
}
