/*
 * Checks two questions asked about a certificate object: which extended key usages it lists, with
 * their names, and whether its private key can be opened. CAPI certificates come from test files
 * and from one made by openssl during the run. A stub certificate of the OpenSSL kind, an empty
 * CAPI certificate and a null pointer cover what must be refused.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "CertTestSupport.h"
#include "ZKeyContainerLock.h"
#include "zutils/ZCertificateContextBase.h"
#include "zutils/ZCertificateDetails.h"
#include "zutils/ZCertificateFactory.h"
#include "zutils/ZStatusCodes.h"

namespace {

using Usages = std::vector<std::pair<std::wstring, std::wstring>>;

// Turns the library's array into standard types that GoogleTest can compare and print. The lengths
// are passed along, so a string is compared whole even if it contained a zero character.
Usages Listed(const ZArray<ZCertificateUsage>& usages)
{
    Usages listed;
    for (const ZCertificateUsage& usage : usages)
        listed.emplace_back(std::wstring(usage.identifier, usage.identifier.GetLength()),
            std::wstring(usage.name, usage.name.GetLength()));
    return listed;
}

// A certificate of the other provider, as far as the questions here look.
class OpenSslLikeContext : public ZCertificateContextBase {
public:
    std::uint32_t GetKind() override { return ZCertificateKindOpenSsl; }
};

// Answers false to every request; what counts is GetContext, whose context reports the OpenSSL
// kind. The functions under test must turn it away because of that kind.
class OpenSslLikeCertificate : public ZCertificateBase {
public:
    bool Load(const wchar_t*, const wchar_t*, IReportMessageParams*) override { return false; }
    bool Load(const wchar_t*, IReportMessageParams*) override { return false; }
    bool Save(const wchar_t*, IReportMessageParams*) override { return false; }
    // Lends the pointer without giving up the reference, so it is valid as long as this
    // certificate lives.
    ZCertificateContextBase* GetContext() override { return context.get(); }
    bool IsSameCertificate(ZCertificateContextBase*) override { return false; }
    bool GetEncoded(IBuffer*) override { return false; }
    bool GetInfo(ZCertificateInfo&, unsigned) override { return false; }
    bool GetThumbprint(ZUnicodeString&) override { return false; }
    bool HasExtendedKeyUsage(unsigned) override { return false; }
    bool VerifyChain(unsigned, unsigned, unsigned, const wchar_t*, ZCertificateStatus*) override { return false; }
    bool GetExpiry(_FILETIME*) override { return false; }
    void SetExportPassword(const wchar_t*) override {}

private:
    // ZAdoptRef takes over the reference that the new object starts with.
    ZRef<OpenSslLikeContext> context = ZAdoptRef(new OpenSslLikeContext);
};

const std::wstring server = L"1.3.6.1.5.5.7.3.1";
const std::wstring client = L"1.3.6.1.5.5.7.3.2";
const std::wstring codeSigning = L"1.3.6.1.5.5.7.3.3";

struct UsageListCase {
    const char* name;
    const wchar_t* file;
    Usages usages;
};

// The parameterized tests run as Certificates/CertificateUsageList, so the plain TESTs below can
// share the name without mixing two fixture classes in one suite.
class CertificateUsageList : public testing::TestWithParam<UsageListCase> {};

TEST_P(CertificateUsageList, NamesEveryListedUsageInOrder)
{
    ZRef<ZCertificateBase> certificate = CertificateFromFile(GetParam().file);
    ASSERT_TRUE(certificate);
    ZArray<ZCertificateUsage> usages;
    // An entry from an earlier use must be gone afterwards: the function replaces the list and
    // does not append to it.
    usages.Add(ZCertificateUsage{L"left over", L""});
    ASSERT_EQ(ZGetExtendedKeyUsages(certificate.get(), usages), 0u);
    EXPECT_EQ(Listed(usages), GetParam().usages);
}

// No usage extension is a success with an empty list, not an error. The certificate with two
// usages has code signing first, which shows that the list keeps the certificate's order and is
// not sorted.
INSTANTIATE_TEST_SUITE_P(Certificates, CertificateUsageList,
    testing::Values(UsageListCase{"Server", L"eku-server.crt", {{server, L"Server Authentication"}}},
        UsageListCase{"Client", L"eku-client.crt", {{client, L"Client Authentication"}}},
        UsageListCase{"None", L"eku-none.crt", {}},
        UsageListCase{"TwoInTheirOrder", L"eku-both.crt",
            {{codeSigning, L"Code Signing"}, {client, L"Client Authentication"}}}),
    [](const testing::TestParamInfo<UsageListCase>& info) { return std::string(info.param.name); });

// An identifier the platform has no name for is listed by itself.
TEST(CertificateUsageList, AnUnknownIdentifierHasNoName)
{
    ZTestFolder folder;
    const std::wstring path = folder / L"private-usage.crt";
    // The unknown identifier comes first and serverAuth second, so the test also shows that a
    // missing name does not end the list. The quotes keep paths with spaces in one piece.
    RunLinuxOpenSsl("req -x509 -key '" + LinuxPath(PkiFile(L"leaf.key")) +
        "' -subj /CN=Usage -days 1 -addext extendedKeyUsage=1.3.6.1.4.1.55555.7,serverAuth -out '" +
        LinuxPath(path) + "'");
    ZRef<ZCertificateBase> certificate;
    // The openssl run is not checked itself; if it failed, there is no file to load and the test
    // stops here.
    ASSERT_EQ(CreateCertificateFromFile(ZCertificateKindCapi, path.c_str(), certificate.put(), nullptr), 0u)
        << "openssl did not make the certificate";
    ZArray<ZCertificateUsage> usages;
    ASSERT_EQ(ZGetExtendedKeyUsages(certificate.get(), usages), 0u);
    EXPECT_EQ(Listed(usages), (Usages{{L"1.3.6.1.4.1.55555.7", std::wstring()}, {server, L"Server Authentication"}}));
}

TEST(CertificateUsageList, RefusesWhatHoldsNoCapiCertificate)
{
    ZArray<ZCertificateUsage> usages;
    usages.Add(ZCertificateUsage{L"left over", L""});
    // 87 is ERROR_INVALID_PARAMETER. The list is emptied even though the call fails, so a caller
    // never sees old entries.
    EXPECT_EQ(ZGetExtendedKeyUsages(nullptr, usages), 87u);
    EXPECT_EQ(usages.GetCount(), 0u);
    EXPECT_EQ(ZGetExtendedKeyUsages(NewCapiCertificate().get(), usages), ZUTILS_E_NO_CERTIFICATE);
    OpenSslLikeCertificate other;
    EXPECT_EQ(ZGetExtendedKeyUsages(&other, usages), static_cast<unsigned>(ERROR_NOT_SUPPORTED));
}

// A key file answers yes after a real import, which is why the lock is taken. A plain certificate
// file, null, an empty object and a certificate of the other kind all answer no without an error
// to handle.
TEST(CertificatePrivateKey, HeldOnlyWhereItOpens)
{
    ZKeyContainerLock lock;
    for (const wchar_t* file : {L"localhost.pfx", L"pair-pem.pfx"}) {
        ZRef<ZCertificateBase> keyFile = NewCapiCertificate();
        ASSERT_TRUE(keyFile->Load(PkiFile(file).c_str(), L"test123", nullptr));
        EXPECT_TRUE(ZHasPrivateKey(keyFile.get())) << testing::PrintToString(std::wstring(file));
    }
    ZRef<ZCertificateBase> certificateFile = CertificateFromFile(L"localhost.crt");
    ASSERT_TRUE(certificateFile);
    EXPECT_FALSE(ZHasPrivateKey(certificateFile.get()));
    EXPECT_FALSE(ZHasPrivateKey(nullptr));
    EXPECT_FALSE(ZHasPrivateKey(NewCapiCertificate().get()));
    OpenSslLikeCertificate other;
    EXPECT_FALSE(ZHasPrivateKey(&other));
}

}
