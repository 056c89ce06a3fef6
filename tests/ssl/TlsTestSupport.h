#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZSspiTestTable.h"
#include "ZTlsTestEndpoint.h"
#include "zutils/ZRef.h"
#include "ZPkiTestSupport.h"
#include "zutils/ZSslUserContextBase.h"

// Helpers the TLS provider tests share: the providers under test, their
// credentials from the test PKI, and the checks every run of the Schannel
// provider is held to.


// One TLS provider as the tests drive it.
struct TlsProvider {
    const char* name;
    // CreateSslUserContext's kind.
    std::uint32_t kind;
    // Why the provider cannot run in this process; empty when it can.
    std::string (*unavailable)();
    // A context for the side and policy word that presents the certificate
    // of the test PKI key file keyFile (null: none). Null, with a test
    // failure recorded, when it cannot be made.
    ZRef<ZSslUserContextBase> (*make)(bool server, const wchar_t* keyFile, std::uint32_t policy);
};

const TlsProvider& SchannelProvider();
// OpenSSL beside the test program, loaded by the host library's loader.
const TlsProvider& OpenSslProvider();

// The provider table a Schannel test runs over: it records and checks every
// call, and at the end of the test (or whenever Check is called) fails the
// test for each broken rule and for everything the provider gave out that
// was never given back. Contexts and sockets must be gone by then.
class SchannelChecks {
public:
    SchannelChecks();
    ~SchannelChecks();
    SchannelChecks(const SchannelChecks&) = delete;
    SchannelChecks& operator=(const SchannelChecks&) = delete;

    ZSspiTestTable& Table() { return *table; }
    // Fails the test for what is wrong so far, leak checks included.
    void Check();

private:
    std::unique_ptr<ZSspiTestTable> table;
    bool checked = false;
};

// A test over the checking provider table with the test CA trusted; the
// checks are made once the test's own objects are gone.
template <class Base = testing::Test>
class SchannelChecked : public Base {
protected:
    void TearDown() override
    {
        roots.reset();
        checks.Check();
    }

    SchannelChecks checks;
    std::optional<TrustTestCa> roots{std::in_place};
};

// The name of a table row, for the names of parameterized tests.
template <class Row>
std::string RowName(const testing::TestParamInfo<Row>& info)
{
    return info.param.name;
}

// A test PKI file with a Linux path, for the openssl peers.
std::string LinuxPkiPath(const wchar_t* name);

// The port of the openssl s_server peer name that the ctest fixture
// ssl.peers.start started (tests/ssl/peers/openssl-peers.sh); 0 when it
// is not running.
std::uint16_t OpensslPeerPort(const char* name);

// A Linux shell command started from the test. A Linux program started
// from Wine gives neither an exit code nor a handle to wait on: what it
// prints comes back through a file it renames when done.
class LinuxShell {
public:
    // Starts command; false when it could not be started.
    bool Start(const std::string& command);
    // What the command printed; empty when it did not finish in time.
    std::string Wait(DWORD timeoutMs = 30000);

private:
    std::wstring output;
};
