#include "TlsTestSupport.h"

#include <windows.h>

#include "ZKeyContainerLock.h"
#include "ZTestPki.h"
#include "zutils/ZCapiCertificate.h"
#include "zutils/ZCertificateTrust.h"
#include "zutils/ZReportMessageParams.h"
#include "zutils/ZSspiSslUserContext.h"

bool RunningOnWine()
{
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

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

}

const TlsProvider& SchannelProvider()
{
    return schannel;
}

TrustedRoots::TrustedRoots(bool trustTestCa)
{
    if (trustTestCa)
        EXPECT_EQ(ZInstallTrustAnchors(ZTestPkiFile(L"ca.crt").c_str()), 0u);
    else
        EXPECT_EQ(ZInstallTrustAnchors(ZTestPkiFile(L"impostor.crt").c_str()), 0u);
}

TrustedRoots::~TrustedRoots()
{
    ZRemoveTrustAnchors();
}

SchannelChecks::SchannelChecks() : table(std::make_unique<ZSspiTestTable>()) {}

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

std::string LinuxPkiPath(const wchar_t* name)
{
    const std::wstring path = ZTestPkiFile(name);
    std::string linux;
    // Z: is the root of the Linux file system.
    for (std::size_t i = 2; i < path.size(); ++i)
        linux += path[i] == L'\\' ? '/' : static_cast<char>(path[i]);
    return linux;
}

std::string Pattern(std::size_t length, std::uint32_t seed)
{
    std::string bytes(length, '\0');
    std::uint64_t state = 0x9E3779B97F4A7C15ull ^ seed;
    for (std::size_t i = 0; i < length; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        bytes[i] = static_cast<char>(state >> 24);
    }
    return bytes;
}
