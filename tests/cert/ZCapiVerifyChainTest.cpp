/*
 * Checks what VerifyChain on a CAPI certificate answers and which code it records, for trust,
 * dates, names, key usage, signatures and revocation. Trust in the test CA lasts as long as a
 * TrustTestCa object lives, so its scope decides what each call sees. ChainBuilds watches the
 * chain building inside zutils.dll to show when a chain is reused and which flags reach the
 * platform. A replaced policy function shows at the end which errors the library refuses by
 * itself.
 */
#include <gtest/gtest.h>

#include <vector>

#include "CertTestSupport.h"
#include "ZImportPatch.h"
#include "zutils/ZCertificateTrust.h"
#include "zutils/ZReportMessageParams.h"
#include "zutils/ZStatusCodes.h"

namespace {

using namespace ZCertificateChain;

// Success is code 0, so one expected value in a table tells both the return value and the recorded
// code.
constexpr unsigned kVerified = 0;

struct ChainCase {
    const char* name;
    const wchar_t* file;
    bool trustTestCa;
    unsigned chainFlags;
    unsigned policy;
    unsigned authType;
    const wchar_t* serverName;
    unsigned expected;
};

class CapiVerifyChain : public testing::TestWithParam<ChainCase> {};

TEST_P(CapiVerifyChain, ReportsWhatWindowsPolicyReports)
{
    const ChainCase& test = GetParam();
    // Held by pointer so that the CA is trusted until the end of the test, but just in the cases
    // that ask for it.
    std::unique_ptr<TrustTestCa> trust;
    if (test.trustTestCa) {
        trust = std::make_unique<TrustTestCa>();
        ASSERT_TRUE(trust->Installed());
    }
    ZRef<ZCertificateBase> certificate = CertificateFromFile(test.file);
    ASSERT_TRUE(certificate);
    ZCertificateStatus status;
    // Puts an error into the status first, so that a successful call has to clear both code and
    // kind to pass.
    status.Record(1);
    const bool verified = certificate->VerifyChain(test.chainFlags, test.policy, test.authType, test.serverName, &status);
    EXPECT_EQ(verified, test.expected == kVerified);
    EXPECT_EQ(status.code, test.expected) << std::hex << status.code;
    // The kind is 0 after success and 1 after a failed verification.
    EXPECT_EQ(status.kind, test.expected == kVerified ? 0u : 1u);
}

// Each failing case expects the code for its one defect, for example 0x800B010F for a name that
// does not match. A client is verified without regard to the server name, so ignored.example does
// no harm there. A certificate without a usage list serves any purpose, while one with a list must
// contain the purpose asked for, at any position. For wild.crt, a.example.com passes, but
// a.b.example.com has one label too many and example.com one too few.
const ChainCase chainCases[] = {
    {"Server", L"localhost.crt", true, 0, PolicySsl, AuthServer, L"localhost", kVerified},
    {"ServerNameInCapitals", L"localhost.crt", true, 0, PolicySsl, AuthServer, L"LOCALHOST", kVerified},
    {"BasePolicy", L"localhost.crt", true, 0, PolicyBase, AuthServer, nullptr, kVerified},
    {"ClientNeedsNoName", L"client.crt", true, 0, PolicySsl, AuthClient, L"ignored.example", kVerified},
    {"WrongName", L"wrong.crt", true, 0, PolicySsl, AuthServer, L"localhost", 0x800B010F},
    {"Expired", L"expired.crt", true, 0, PolicySsl, AuthServer, L"localhost", 0x800B0101},
    {"UntrustedRoot", L"request-self.crt", true, 0, PolicyBase, AuthServer, nullptr, 0x800B0109},
    {"BadSignature", L"forgery.crt", true, 0, PolicySsl, AuthServer, L"localhost", 0x80096004},
    // Wine's policies pass partial chains; Windows' report them.
    {"PartialChainMissingIntermediate", L"int-leaf.crt", true, 0, PolicySsl, AuthServer, L"localhost", 0x800B010A},
    {"PartialChainUnknownCa", L"localhost.crt", false, 0, PolicyBase, AuthServer, nullptr, 0x800B010A},
    // Wine's base policy passes a revocation status it could not learn.
    {"RevocationOffline", L"revocable.crt", true, RevocationEndCertificate, PolicyBase, AuthServer, nullptr,
        0x80092013},
    // Wine's SSL policy does not check the extended key usage.
    {"ClientUsageForServer", L"eku-client.crt", true, 0, PolicySsl, AuthServer, L"localhost", 0x800B0110},
    {"ServerUsageForClient", L"eku-server.crt", true, 0, PolicySsl, AuthClient, nullptr, 0x800B0110},
    {"NoUsageListForServer", L"eku-none.crt", true, 0, PolicySsl, AuthServer, L"localhost", kVerified},
    {"UsageListedSecond", L"eku-both.crt", true, 0, PolicySsl, AuthClient, nullptr, kVerified},
    {"Wildcard", L"wild.crt", true, 0, PolicySsl, AuthServer, L"a.example.com", kVerified},
    {"WildcardOverTwoLabels", L"wild.crt", true, 0, PolicySsl, AuthServer, L"a.b.example.com", 0x800B010F},
    {"WildcardOverNoLabel", L"wild.crt", true, 0, PolicySsl, AuthServer, L"example.com", 0x800B010F},
    // Wine's policy matches these two; the wildcard must stand for one
    // non-empty label above a name of at least two labels.
    {"WildcardOverEmptyLabel", L"wild.crt", true, 0, PolicySsl, AuthServer, L".example.com", 0x800B010F},
    {"WildcardOverTopLevelDomain", L"wild-tld.crt", true, 0, PolicySsl, AuthServer, L"example.com", 0x800B010F},
};

// Makes each case selectable by name, as in
// Cases/CapiVerifyChain.ReportsWhatWindowsPolicyReports/Expired.
INSTANTIATE_TEST_SUITE_P(Cases, CapiVerifyChain, testing::ValuesIn(chainCases),
    [](const testing::TestParamInfo<ChainCase>& info) { return std::string(info.param.name); });

TEST(CapiVerifyChainStatus, RecordsTheCodesText)
{
    TrustTestCa trust;
    ZRef<ZCertificateBase> certificate = CertificateFromFile(L"wrong.crt");
    ASSERT_TRUE(certificate);
    ZCertificateStatus status;
    ASSERT_FALSE(certificate->VerifyChain(0, PolicySsl, AuthServer, L"localhost", &status));
    EXPECT_EQ(status.kind, 1u);
    EXPECT_EQ(status.code, 0x800B010Fu);
    // Builds the expected text from the same code and the library's module, so the comparison does
    // not depend on the language of the system's messages.
    ZReportMessageParams message(0x800B010F, ZLibraryModule());
    const std::wstring text = message.GetMessageSingleLineTrimmed();
    EXPECT_EQ(status.text, text);
    // A certificate object that holds nothing fails with its own code, which must replace the name
    // error left in the status above.
    EXPECT_FALSE(NewCapiCertificate()->VerifyChain(0, PolicyBase, AuthServer, nullptr, &status));
    EXPECT_EQ(status.code, ZUTILS_E_NO_CERTIFICATE);
}

TEST(CapiVerifyChainStatus, IpAddressMatchesTheAddressInTheAlternativeName)
{
    TrustTestCa trust;
    ZRef<ZCertificateBase> certificate = CertificateFromFile(L"localhost.crt");
    ASSERT_TRUE(certificate);
    ZCertificateStatus status;
    const bool verified = certificate->VerifyChain(0, PolicySsl, AuthServer, L"127.0.0.1", &status);
    // Skips for a name mismatch alone, so any other failure under Wine is still reported.
    if (!verified && status.code == 0x800B010F && RunningOnWine())
        GTEST_SKIP() << "Wine's SSL policy never matches a server name against IP addresses of the certificate";
    EXPECT_TRUE(verified) << std::hex << status.code;
}

// Counts the chains zutils.dll builds and remembers their flags.
struct ChainBuilds {
    using Build = BOOL(WINAPI*)(HCERTCHAINENGINE, PCCERT_CONTEXT, LPFILETIME, HCERTSTORE, PCERT_CHAIN_PARA, DWORD,
        LPVOID, PCCERT_CHAIN_CONTEXT*);
    // Stands in for CertGetCertificateChain, notes the flags and passes every argument on
    // unchanged, so the verification results stay those of the platform.
    static BOOL WINAPI Record(HCERTCHAINENGINE engine, PCCERT_CONTEXT certificate, LPFILETIME time, HCERTSTORE extra,
        PCERT_CHAIN_PARA parameters, DWORD flags, LPVOID reserved, PCCERT_CHAIN_CONTEXT* chain)
    {
        seen.push_back(flags);
        return reinterpret_cast<Build>(original)(engine, certificate, time, extra, parameters, flags, reserved, chain);
    }
    // Static because the replaced function takes no context of ours. One ChainBuilds at a time may
    // therefore be in use.
    static inline std::vector<DWORD> seen;
    static inline void* original = nullptr;

    // The patch is in place before the body runs, so no chain may be built until original is set
    // there; Record would otherwise call through a null or outdated pointer.
    ChainBuilds() : patch(GetModuleHandleW(L"zutils.dll"), "CertGetCertificateChain", reinterpret_cast<void*>(&Record))
    {
        original = patch.Original();
        seen.clear();
    }
    ZImportPatch patch;
};

// The built chain may be reused, but name and policy must be judged afresh on each call. The first
// three calls share chain flags 0 and build one chain, though the second fails on its name. The
// revocation flag then needs a second chain, and going back to flags 0 builds no third.
TEST(CapiVerifyChainCache, EachCallIsCheckedWithItsOwnNameAndPolicy)
{
    TrustTestCa trust;
    ChainBuilds builds;
    ASSERT_TRUE(builds.patch.Valid());
    ZRef<ZCertificateBase> certificate = CertificateFromFile(L"localhost.crt");
    ASSERT_TRUE(certificate);
    ZCertificateStatus status;
    EXPECT_TRUE(certificate->VerifyChain(0, PolicySsl, AuthServer, L"localhost", &status));
    EXPECT_FALSE(certificate->VerifyChain(0, PolicySsl, AuthServer, L"wrong.example", &status));
    EXPECT_EQ(status.code, 0x800B010Fu);
    EXPECT_TRUE(certificate->VerifyChain(0, PolicyBase, AuthServer, nullptr, &status));
    EXPECT_EQ(status.kind, 0u);
    EXPECT_EQ(builds.seen.size(), 1u) << "one chain for the same chain flags";

    // This failure belongs to the chain with revocation checking and must not carry over to the
    // next call, which uses flags 0 again.
    EXPECT_FALSE(certificate->VerifyChain(RevocationEndCertificate, PolicyBase, AuthServer, nullptr, &status));
    EXPECT_TRUE(certificate->VerifyChain(0, PolicyBase, AuthServer, nullptr, &status));
    EXPECT_EQ(builds.seen.size(), 2u) << "another chain for other chain flags only";
}

// Asks the same certificate object before, during and after the test CA is trusted. A chain kept
// from before a change of the anchors would give the old answer, so each change must lead to a new
// chain.
TEST(CapiVerifyChainCache, NewTrustAnchorsBuildANewChain)
{
    ZRef<ZCertificateBase> certificate = CertificateFromFile(L"localhost.crt");
    ASSERT_TRUE(certificate);
    ZCertificateStatus status;
    EXPECT_FALSE(certificate->VerifyChain(0, PolicyBase, AuthServer, nullptr, &status));
    {
        TrustTestCa trust;
        EXPECT_TRUE(certificate->VerifyChain(0, PolicyBase, AuthServer, nullptr, &status)) << std::hex << status.code;
    }
    EXPECT_FALSE(certificate->VerifyChain(0, PolicyBase, AuthServer, nullptr, &status));
}

TEST(CapiVerifyChainFlags, RevocationBitsGoToThePlatformByValue)
{
    // The last value adds low bits that are no revocation flags. Since 0xFFFF & 0xF0000000 is 0,
    // they must not show up in what the platform receives.
    const unsigned flags[] = {RevocationEndCertificate, RevocationChain, RevocationChainExcludeRoot,
        RevocationChain | RevocationCacheOnly, RevocationEndCertificate | RevocationChainExcludeRoot | 0xFFFF};
    for (unsigned chainFlags : flags) {
        SCOPED_TRACE(chainFlags);
        ChainBuilds builds;
        ASSERT_TRUE(builds.patch.Valid());
        // A new object for each value starts without a kept chain, so exactly one build is seen in
        // each round.
        ZRef<ZCertificateBase> certificate = CertificateFromFile(L"localhost.crt");
        ASSERT_TRUE(certificate);
        // The result does not matter here, just the flags recorded on the way. The status may be
        // null.
        certificate->VerifyChain(chainFlags, PolicyBase, AuthServer, nullptr, nullptr);
        ASSERT_EQ(builds.seen.size(), 1u);
        EXPECT_EQ(builds.seen[0], chainFlags & 0xF0000000u);
    }
}

// A file that is missing, one that holds a key and one that is empty must each give a nonzero
// code.
TEST(TrustAnchors, RefuseFilesWithoutCertificates)
{
    EXPECT_NE(ZInstallTrustAnchors(PkiFile(L"missing.crt").c_str()), 0u);
    EXPECT_NE(ZInstallTrustAnchors(PkiFile(L"ca.key").c_str()), 0u);
    ZTestFolder folder;
    ASSERT_TRUE(ZWriteFileBytes(folder / L"empty.crt", ""));
    EXPECT_NE(ZInstallTrustAnchors((folder / L"empty.crt").c_str()), 0u);
    // Trust anchors outlast a single call, so they are removed here to keep later tests from
    // depending on this one.
    ZRemoveTrustAnchors();
}

}

namespace {

// A policy that accepts every chain, standing in for a platform that lets a
// chain's trust errors pass: the library still refuses them.
BOOL WINAPI AcceptEveryChain(LPCSTR, PCCERT_CHAIN_CONTEXT, PCERT_CHAIN_POLICY_PARA, PCERT_CHAIN_POLICY_STATUS status)
{
    // The platform reports a policy's verdict in dwError; the return value just says that the
    // check could be made.
    status->dwError = 0;
    return TRUE;
}

// With the policy silenced, the library must still refuse an untrusted root, a bad signature and a
// missing issuer from the chain itself. Expiry is left to the policy: expired.crt verifies here,
// while the SSL case above fails it with 0x800B0101.
TEST(CapiVerifyChainTrust, ChainErrorsFailAPassingPolicy)
{
    TrustTestCa trust;
    ZImportPatch patch(GetModuleHandleW(L"zutils.dll"), "CertVerifyCertificateChainPolicy",
        reinterpret_cast<void*>(&AcceptEveryChain));
    ASSERT_TRUE(patch.Valid());
    const struct {
        const wchar_t* file;
        unsigned expected;
    } cases[] = {
        {L"localhost.crt", kVerified},
        {L"request-self.crt", 0x800B0109},
        {L"forgery.crt", 0x80096004},
        {L"int-leaf.crt", 0x800B010A},
        {L"expired.crt", kVerified},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.file);
        ZRef<ZCertificateBase> certificate = CertificateFromFile(test.file);
        ASSERT_TRUE(certificate);
        ZCertificateStatus status;
        EXPECT_EQ(certificate->VerifyChain(0, PolicyBase, AuthServer, nullptr, &status), test.expected == kVerified);
        EXPECT_EQ(status.code, test.expected) << std::hex << status.code;
    }
}

}
