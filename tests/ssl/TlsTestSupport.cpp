/*
 * Supplies the two provider rows the TLS tests run over, the final check of the Schannel call
 * table, and the means to reach Linux commands and openssl peers from a Windows process under
 * Wine. Each row pairs a probe, whose text is empty when the provider can run, with a factory that
 * hands over an owned context. Peers and commands answer through files in the peers folder: a port
 * number in one, a command's output in another.
 */
#include "TlsTestSupport.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ZKeyContainerLock.h"
#include "ZTestFolder.h"
#include "ZTestPki.h"
#include "zhost/ZOpenSslLoader.h"
#include "zutils/ZCapiCertificate.h"
#include "zutils/ZReportMessageParams.h"
#include "zutils/ZSspiSslUserContext.h"

namespace {

std::string SchannelUnavailable()
{
    return std::string();
}

// Under Wine every key file import writes one shared key container: the
// import and the credentials made from it happen under the lock, and the
// credentials (which read the key when they are made) outlive the import.
ZRef<ZSslUserContextBase> MakeSchannel(bool server, const wchar_t* keyFile, std::uint32_t policy)
{
    IUserContext* made = nullptr;
    if (keyFile == nullptr) {
        EXPECT_EQ(CreateSslUserContext(ZSslProviderSchannel, server, nullptr, policy, &made), 0u);
        return ZRef<ZSslUserContextBase>(static_cast<ZSslUserContextBase*>(made), ZAdopt);
    }
    // Declared before the certificate and so destroyed after it: what the certificate does on its
    // way out still happens under the lock.
    ZKeyContainerLock keys;
    CAPI::ZCertificate certificate(nullptr);
    ZReportMessageParams report;
    if (!certificate.Load(ZTestPkiFile(keyFile).c_str(), L"test123", &report)) {
        ADD_FAILURE() << "key file not loaded: " << report.GetCode();
        return nullptr;
    }
    EXPECT_EQ(CreateSslUserContext(ZSslProviderSchannel, server, certificate.GetContext(), policy, &made), 0u);
    ZRef<ZSslUserContextBase> context(static_cast<ZSslUserContextBase*>(made), ZAdopt);
    // Credentials refused here (a policy without protocols, say) are the
    // test's to see: the handshake asks again.
    if (context)
        context->AcquireCredentials();
    return context;
}

const TlsProvider schannel = {"Schannel", ZSslProviderSchannel, &SchannelUnavailable, &MakeSchannel};

std::string OpenSslUnavailable()
{
    const std::uint32_t status = ZLoadOpenSsl();
    if (status == 0)
        return std::string();
    char text[64];
    // With its eight hex digits the text has 57 characters, so it fits the 64 with its terminator.
    std::snprintf(text, sizeof text, "OpenSSL beside the test program does not load: 0x%08X", status);
    return text;
}

// The context sets its connection up at its first handshake step, once the
// target name is known: nothing is acquired here.
ZRef<ZSslUserContextBase> MakeOpenSsl(bool server, const wchar_t* keyFile, std::uint32_t policy)
{
    // The loader has to have run before a context of this kind is asked for; without entry points
    // CreateSslUserContext answers ZUTILS_E_OPENSSL_NOT_AVAILABLE.
    const std::string unavailable = OpenSslUnavailable();
    if (!unavailable.empty()) {
        ADD_FAILURE() << unavailable;
        return nullptr;
    }
    ZRef<ZCertificateContextBase> certificate;
    // A null keyFile skips the load and leaves certificate empty, which asks for a context without
    // one; a named file that yields no certificate ends here.
    if (keyFile != nullptr && !(certificate = PkiCertificateContext(keyFile)))
        return nullptr;
    IUserContext* made = nullptr;
    EXPECT_EQ(CreateSslUserContext(ZSslProviderOpenSsl, server, certificate.get(), policy, &made), 0u);
    return ZRef<ZSslUserContextBase>(static_cast<ZSslUserContextBase*>(made), ZAdopt);
}

const TlsProvider openssl = {"OpenSSL", ZSslProviderOpenSsl, &OpenSslUnavailable, &MakeOpenSsl};

}

const TlsProvider& SchannelProvider()
{
    return schannel;
}

const TlsProvider& OpenSslProvider()
{
    return openssl;
}

SchannelChecks::SchannelChecks() : table(std::make_unique<ZSspiTestTable>()) {}

// Checks only when nobody has yet: SchannelChecked calls Check in TearDown, and a second pass here
// would record the same failures twice.
SchannelChecks::~SchannelChecks()
{
    if (!checked)
        Check();
}

void SchannelChecks::Check()
{
    checked = true;
    for (const std::string& violation : table->Violations())
        ADD_FAILURE() << "provider call: " << violation;
    for (const std::string& left : table->Outstanding())
        ADD_FAILURE() << "never given back: " << left;
}

namespace {

std::wstring PeersFile(const std::wstring& name)
{
    return ZTestPkiFile((L"..\\peers\\" + name).c_str());
}

}

std::string LinuxPkiPath(const wchar_t* name)
{
    return LinuxPath(ZTestPkiFile(name));
}

std::uint16_t OpensslPeerPort(const char* name)
{
    // The name is widened character by character, which suits ASCII names. strtoul answers 0 for
    // text that does not begin with a number, so an empty text gives port 0.
    const std::string text = ZReadFileBytes(PeersFile(std::wstring(name, name + std::strlen(name)) + L".port"));
    return static_cast<std::uint16_t>(std::strtoul(text.c_str(), nullptr, 10));
}

bool LinuxShell::Start(const std::string& command)
{
    static std::atomic<unsigned> runs{0};
    // Process id and counter give each run its own file, such as run-1234-1.txt and then
    // run-1234-2.txt, so test processes running side by side do not read each other's output.
    output = PeersFile(L"run-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++runs) + L".txt");
    const std::string target = LinuxPath(output);
    // Output gathers under a .part name and is moved only after the command has ended, so once the
    // final name exists its text is complete.
    const std::string script = "(" + command + ") > '" + target + ".part' 2>&1; mv '" + target + ".part' '" + target + "'";
    std::wstring line = L"/bin/sh -c \"" + std::wstring(script.begin(), script.end()) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // Success means only that the shell was started; whether the command worked has to be read
    // from its output.
    if (!CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return false;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

std::string LinuxShell::Wait(DWORD timeoutMs)
{
    // Looks every 100 ms, so the default of 30000 allows 300 looks and a timeout of 0 none. An
    // empty answer can also come from a command that printed nothing.
    for (DWORD waited = 0; waited < timeoutMs; waited += 100) {
        if (GetFileAttributesW(output.c_str()) != INVALID_FILE_ATTRIBUTES) {
            std::string text = ZReadFileBytes(output);
            DeleteFileW(output.c_str());
            return text;
        }
        Sleep(100);
    }
    return std::string();
}
