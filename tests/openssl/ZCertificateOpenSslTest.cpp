#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <string>

#include "OpenSslTestSupport.h"
#include "ZFreeRecorder.h"
#include "zseam/ZFileWriteFault.h"
#include "zutils/ZBasicBuffer.h"
#include "zutils/ZCapiCertificateContext.h"
#include "zutils/ZCertificateFactory.h"
#include "zutils/ZReportMessageParams.h"
#include "zutils/ZStatusCodes.h"

namespace {

// "pароль-密码": a Latin p, Cyrillic and Chinese, which no 8-bit code page
// holds.
const wchar_t kUnicodePassword[] = L"p\u0430\u0440\u043e\u043b\u044c-\u5bc6\u7801";

std::wstring Thumbprint(ZCertificateBase& certificate)
{
    ZUnicodeString text;
    EXPECT_TRUE(certificate.GetThumbprint(text));
    return static_cast<const wchar_t*>(text);
}

// localhost.sha1 holds "sha1 Fingerprint=AB:CD:..." from the openssl command.
std::wstring OpensslFingerprint()
{
    std::string text = ZReadFileBytes(ZTestPkiFile(L"localhost.sha1"));
    text = text.substr(text.find('=') + 1);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    std::wstring wide(text.begin(), text.end());
    for (wchar_t& ch : wide)
        ch = static_cast<wchar_t>(towlower(ch));
    return wide;
}

bool CopyPki(const wchar_t* from, const std::wstring& to)
{
    return CopyFileW(ZTestPkiFile(from).c_str(), to.c_str(), FALSE) != FALSE;
}

class OpenSslCertificate : public OpenSslTest {};

struct KeyFileCase {
    const char* label;
    const wchar_t* file;
    const wchar_t* password;
    unsigned report;
};

class OpenSslKeyFile : public OpenSslTest, public ::testing::WithParamInterface<KeyFileCase> {};

}

// Every form of key file the test PKI holds opens, with its companion where
// one lies beside it.
TEST_P(OpenSslKeyFile, Loads)
{
    const KeyFileCase& row = GetParam();
    OpenSSL::ZCertificate certificate(nullptr);
    ZReportMessageParams report;
    ASSERT_TRUE(certificate.Load(ZTestPkiFile(row.file).c_str(), row.password, &report))
        << report.GetMessageSingleLineTrimmed();
    EXPECT_EQ(report.GetCode(), row.report);
    ASSERT_NE(certificate.GetContext(), nullptr);
    EXPECT_EQ(certificate.GetContext()->GetKind(), ZCertificateKindOpenSsl);
    EXPECT_NE(static_cast<OpenSSL::ZCertificateContext*>(certificate.GetContext())->GetPrivateKey(), nullptr);
    EXPECT_EQ(Thumbprint(certificate), OpensslFingerprint());
}

INSTANTIATE_TEST_SUITE_P(
    PkiFiles, OpenSslKeyFile,
    ::testing::Values(KeyFileCase{"Aes", L"localhost.pfx", L"test123", ZUTILS_I_CERTIFICATE_LOADED_WITH_COMPANION},
                      KeyFileCase{"TripleDes", L"localhost-3des.pfx", L"test123", ZUTILS_I_CERTIFICATE_LOADED},
                      KeyFileCase{"LegacyRc2", L"localhost-rc2.pfx", L"test123", ZUTILS_I_CERTIFICATE_LOADED},
                      KeyFileCase{"EmptyPassword", L"localhost-empty.pfx", L"", ZUTILS_I_CERTIFICATE_LOADED},
                      KeyFileCase{"EmptyPasswordAsNull", L"localhost-empty.pfx", nullptr,
                                  ZUTILS_I_CERTIFICATE_LOADED},
                      KeyFileCase{"NoEncryption", L"localhost-none.pfx", nullptr, ZUTILS_I_CERTIFICATE_LOADED},
                      KeyFileCase{"UnicodePassword", L"localhost-unicode.pfx", kUnicodePassword,
                                  ZUTILS_I_CERTIFICATE_LOADED},
                      KeyFileCase{"PemCompanion", L"pair-pem.pfx", L"test123",
                                  ZUTILS_I_CERTIFICATE_LOADED_WITH_COMPANION},
                      KeyFileCase{"DerCompanionOfP12", L"pair-der.p12", L"test123",
                                  ZUTILS_I_CERTIFICATE_LOADED_WITH_COMPANION}),
    [](const ::testing::TestParamInfo<KeyFileCase>& info) { return std::string(info.param.label); });

TEST_F(OpenSslCertificate, WrongPasswordFailsNamingTheFile)
{
    OpenSSL::ZCertificate certificate(nullptr);
    ZReportMessageParams report;
    const std::wstring path = ZTestPkiFile(L"localhost.pfx");
    EXPECT_FALSE(certificate.Load(path.c_str(), L"wrong", &report));
    EXPECT_EQ(report.GetCode(), ZUTILS_E_CERTIFICATE_NOT_LOADED);
    ASSERT_EQ(report.GetInserts()->size(), 2u);
    EXPECT_EQ(std::wstring((*report.GetInserts())[0]), path);
    EXPECT_EQ(certificate.GetContext(), nullptr);
}

// A password with characters outside every 8-bit code page reaches OpenSSL
// as UTF-8, as the openssl command and Windows write it.
TEST_F(OpenSslCertificate, UnicodePasswordIsNotTheCodePageForm)
{
    OpenSSL::ZCertificate certificate(nullptr);
    ZReportMessageParams report;
    // What an 8-bit code page makes of it.
    const std::wstring codePageForm = L"p" + std::wstring(5, L'?') + L"-" + std::wstring(2, L'?');
    EXPECT_FALSE(certificate.Load(ZTestPkiFile(L"localhost-unicode.pfx").c_str(), codePageForm.c_str(), &report));
    EXPECT_TRUE(certificate.Load(ZTestPkiFile(L"localhost-unicode.pfx").c_str(), kUnicodePassword, &report));
}

// Paths go through the library's wide file layer: a folder no code page can
// spell works for the key file and its companion.
TEST_F(OpenSslCertificate, LoadsFromAFolderNoCodePageSpells)
{
    ZTestFolder folder;
    const std::wstring inner = folder / L"\u8bc1\u4e66-\u03a9";
    ASSERT_TRUE(CreateDirectoryW(inner.c_str(), nullptr));
    ASSERT_TRUE(CopyPki(L"pair-pem.pfx", inner + L"\\\u30ad\u30fc.pfx"));
    ASSERT_TRUE(CopyPki(L"pair-pem.crt", inner + L"\\\u30ad\u30fc.crt"));
    OpenSSL::ZCertificate certificate(nullptr);
    ZReportMessageParams report;
    ASSERT_TRUE(certificate.Load((inner + L"\\\u30ad\u30fc.pfx").c_str(), L"test123", &report))
        << report.GetMessageSingleLineTrimmed();
    EXPECT_EQ(report.GetCode(), ZUTILS_I_CERTIFICATE_LOADED_WITH_COMPANION);
    EXPECT_EQ(Thumbprint(certificate), OpensslFingerprint());
}

// A companion made for another key is refused, naming both files, instead
// of being paired with a key it cannot use.
TEST_F(OpenSslCertificate, CompanionOfAnotherKeyFailsTheLoad)
{
    OpenSSL::ZCertificate certificate(nullptr);
    ZReportMessageParams report;
    EXPECT_FALSE(certificate.Load(ZTestPkiFile(L"foreign.pfx").c_str(), L"test123", &report));
    EXPECT_EQ(report.GetCode(), ZUTILS_E_CERTIFICATE_NOT_LOADED);
    ZReportMessageParams mismatch(ZUTILS_E_COMPANION_KEY_MISMATCH, ZLibraryModule());
    mismatch.AddInsert(ZTestPkiFile(L"foreign.crt"));
    mismatch.AddInsert(ZTestPkiFile(L"foreign.pfx"));
    ASSERT_EQ(report.GetInserts()->size(), 2u);
    EXPECT_EQ(std::wstring((*report.GetInserts())[1]), std::wstring(mismatch.GetMessageSingleLineTrimmed()));
    EXPECT_EQ(certificate.GetContext(), nullptr);
}

TEST_F(OpenSslCertificate, UnreadableCompanionNamesItAndBothReasons)
{
    ZTestFolder folder;
    ASSERT_TRUE(CopyPki(L"localhost-3des.pfx", folder / L"key.pfx"));
    ASSERT_TRUE(ZWriteFileBytes(folder / L"key.crt", "neither PEM nor DER"));
    OpenSSL::ZCertificate certificate(nullptr);
    ZReportMessageParams report;
    EXPECT_FALSE(certificate.Load((folder / L"key.pfx").c_str(), L"test123", &report));
    EXPECT_EQ(report.GetCode(), ZUTILS_E_CERTIFICATE_NOT_LOADED);
    ASSERT_EQ(report.GetInserts()->size(), 2u);
    EXPECT_EQ(std::wstring((*report.GetInserts())[0]), folder / L"key.crt");
    EXPECT_FALSE((*report.GetInserts())[1].IsEmpty());
}

// The key file's bytes, the password's UTF-8 copy and the export go through
// memory that is wiped before it is freed.
TEST_F(OpenSslCertificate, KeyMaterialIsWipedWhenFreed)
{
    const std::string file = ZReadFileBytes(ZTestPkiFile(L"localhost.pfx"));
    ZFreeRecorder recorder;
    {
        OpenSSL::ZCertificate certificate(nullptr);
        EXPECT_FALSE(certificate.Load(ZTestPkiFile(L"localhost.pfx").c_str(), kUnicodePassword, nullptr));
        ASSERT_TRUE(certificate.Load(ZTestPkiFile(L"localhost.pfx").c_str(), L"test123", nullptr));
        ZTestFolder folder;
        certificate.SetExportPassword(kUnicodePassword);
        ASSERT_TRUE(certificate.Save((folder / L"saved.pfx").c_str(), nullptr));
    }
    size_t large = 0;
    for (const ZFreeRecorder::Freed& block : recorder.Blocks()) {
        if (block.bytes >= file.size() / 2) {
            ++large;
            EXPECT_TRUE(block.allZero) << block.bytes << " bytes freed unwiped";
        }
    }
    EXPECT_GE(large, 3u);
}

TEST_F(OpenSslCertificate, DescriptionMatchesTheCryptoApiForm)
{
    ZRef<OpenSSL::ZCertificate> mine = LoadPkiCertificate(L"localhost.pfx");
    ASSERT_TRUE(mine);
    ZRef<ZCertificateBase> platform;
    ASSERT_TRUE(ConvertToCapiCertificate(mine->GetCertificate(), platform.put()));
    for (unsigned flags : {0u, 1u, 2u, 3u}) {
        ZCertificateInfo ours;
        ZCertificateInfo theirs;
        ASSERT_TRUE(mine->GetInfo(ours, flags));
        ASSERT_TRUE(platform->GetInfo(theirs, flags));
        EXPECT_EQ(std::wstring(ours.commonName), L"localhost");
        EXPECT_EQ(std::wstring(ours.displayName), L"localhost");
        for (auto field : {&ZCertificateInfo::commonName, &ZCertificateInfo::organization,
                           &ZCertificateInfo::organizationalUnit, &ZCertificateInfo::country,
                           &ZCertificateInfo::locality, &ZCertificateInfo::state, &ZCertificateInfo::email,
                           &ZCertificateInfo::validFrom, &ZCertificateInfo::validTo,
                           &ZCertificateInfo::issuerCommonName, &ZCertificateInfo::thumbprint})
            EXPECT_EQ(std::wstring(ours.*field), std::wstring(theirs.*field)) << "flags " << flags;
        EXPECT_EQ(ours.keyBits, 2048u);
        EXPECT_EQ(ours.keyBits, theirs.keyBits);
    }
}

TEST_F(OpenSslCertificate, SerialNumbersMostSignificantByteFirst)
{
    const struct {
        const wchar_t* file;
        const wchar_t* plain;
        const wchar_t* grouped;
    } rows[] = {
        {L"serial-1.crt", L"01", L"01"},
        {L"serial-3.crt", L"01:02:03", L"0102 03"},
        {L"serial-16.crt", L"01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f:10",
         L"0102 0304 0506 0708 090A 0B0C 0D0E 0F10"},
    };
    for (const auto& row : rows) {
        ZRef<OpenSSL::ZCertificate> certificate = PkiCertificateFile(row.file);
        ASSERT_TRUE(certificate);
        ZCertificateInfo plain;
        ZCertificateInfo grouped;
        ASSERT_TRUE(certificate->GetInfo(plain, 0));
        ASSERT_TRUE(certificate->GetInfo(grouped, 2));
        EXPECT_EQ(std::wstring(plain.serialNumber), row.plain);
        EXPECT_EQ(std::wstring(grouped.serialNumber), row.grouped);
    }
}

TEST_F(OpenSslCertificate, ExtendedKeyUsage)
{
    const struct {
        const wchar_t* file;
        bool server;
        bool client;
    } rows[] = {
        {L"eku-server.crt", true, false},
        {L"eku-client.crt", false, true},
        {L"eku-none.crt", false, false},
        {L"eku-both.crt", false, true},
    };
    for (const auto& row : rows) {
        ZRef<OpenSSL::ZCertificate> certificate = PkiCertificateFile(row.file);
        ASSERT_TRUE(certificate);
        EXPECT_EQ(certificate->HasExtendedKeyUsage(2), row.server) << row.file;
        EXPECT_EQ(certificate->HasExtendedKeyUsage(0), row.client) << row.file;
    }
}

// A forgery with the same issuer name and serial number but another key is
// another certificate.
TEST_F(OpenSslCertificate, IdentityIsTheEncodedCertificate)
{
    ZRef<OpenSSL::ZCertificate> genuine = LoadPkiCertificate(L"localhost.pfx");
    ZRef<OpenSSL::ZCertificate> copy = PkiCertificateFile(L"localhost.crt");
    ZRef<OpenSSL::ZCertificate> forgery = PkiCertificateFile(L"forgery.crt");
    ASSERT_TRUE(genuine && copy && forgery);
    EXPECT_TRUE(genuine->IsSameCertificate(copy->GetContext()));
    EXPECT_FALSE(genuine->IsSameCertificate(forgery->GetContext()));
    auto platform = ZAdoptRef(new CAPI::ZCertificateContext(nullptr));
    EXPECT_FALSE(genuine->IsSameCertificate(platform.get()));
    EXPECT_FALSE(genuine->IsSameCertificate(nullptr));
}

TEST_F(OpenSslCertificate, EncodedFormAndExpiry)
{
    ZRef<OpenSSL::ZCertificate> certificate = PkiCertificateFile(L"localhost.crt");
    ASSERT_TRUE(certificate);
    ZRef<ZBasicBuffer> der = ZAdoptRef(new ZBasicBuffer(0, false));
    ASSERT_TRUE(certificate->GetEncoded(der.get()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(der->GetData()), der->GetDataLength()),
              ZReadFileBytes(ZTestPkiFile(L"localhost.cer")));
    ZRef<ZCertificateBase> platform;
    ASSERT_TRUE(ConvertToCapiCertificate(certificate->GetCertificate(), platform.put()));
    FILETIME ours{};
    FILETIME theirs{};
    ASSERT_TRUE(certificate->GetExpiry(&ours));
    ASSERT_TRUE(platform->GetExpiry(&theirs));
    EXPECT_EQ(CompareFileTime(&ours, &theirs), 0);
    EXPECT_EQ(Thumbprint(*platform), Thumbprint(*certificate));
}

TEST_F(OpenSslCertificate, SaveRoundTripsWithTheExportPasswordAndWritesTheRequest)
{
    using ReadRequest = X509_REQ* (*)(BIO*, X509_REQ**, pem_password_cb*, void*);
    ZRef<OpenSSL::ZCertificate> certificate = LoadPkiCertificate(L"localhost-3des.pfx");
    ASSERT_TRUE(certificate);
    const std::string requestText = ZReadFileBytes(ZTestPkiFile(L"request.csr"));
    BIO* bio = Ssl().BIO_new_mem_buf(requestText.data(), static_cast<int>(requestText.size()));
    X509_REQ* request = OpenSslFunction<ReadRequest>("PEM_read_bio_X509_REQ")(bio, nullptr, nullptr, nullptr);
    Ssl().BIO_free(bio);
    ASSERT_NE(request, nullptr);
    certificate->SetRequest(request);
    certificate->SetExportPassword(kUnicodePassword);

    ZTestFolder folder;
    ZReportMessageParams report(1, nullptr);
    ASSERT_TRUE(certificate->Save((folder / L"saved.PFX").c_str(), &report)) << report.GetMessageSingleLineTrimmed();
    EXPECT_EQ(report.GetCode(), 0u);
    const std::string written = ZReadFileBytes(folder / L"saved.csr");
    EXPECT_EQ(written.rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u);

    OpenSSL::ZCertificate reloaded(nullptr);
    EXPECT_FALSE(reloaded.Load((folder / L"saved.PFX").c_str(), L"test123", nullptr));
    ASSERT_TRUE(reloaded.Load((folder / L"saved.PFX").c_str(), kUnicodePassword, &report));
    EXPECT_TRUE(reloaded.IsSameCertificate(certificate->GetContext()));
    // The openssl command opens the file with the same password as UTF-8.
    const char utf8Password[] = "p\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C-\xE5\xAF\x86\xE7\xA0\x81";
    ASSERT_TRUE(ZWriteFileBytes(folder / L"password.txt", utf8Password));
    const std::string listing = RunLinuxOpenSsl("pkcs12 -in '" + LinuxPath(folder / L"saved.PFX") +
                                                "' -nokeys -passin 'file:" + LinuxPath(folder / L"password.txt") + "'");
    EXPECT_NE(listing.find("BEGIN CERTIFICATE"), std::string::npos) << listing;
}

// Each file goes to a temporary name first: a write that fails keeps the
// file that was there.
TEST_F(OpenSslCertificate, FailedSaveKeepsTheOldFile)
{
    ZRef<OpenSSL::ZCertificate> certificate = LoadPkiCertificate(L"localhost-3des.pfx");
    ASSERT_TRUE(certificate);
    ZTestFolder folder;
    ASSERT_TRUE(ZWriteFileBytes(folder / L"old.pfx", "old contents"));
    ZSetFileWriteFault(0, ERROR_DISK_FULL);
    ZReportMessageParams report;
    EXPECT_FALSE(certificate->Save((folder / L"old.pfx").c_str(), &report));
    ZSetFileWriteFault(0, 0);
    EXPECT_EQ(report.GetCode(), ZUTILS_E_OPENSSL_WRITE_FAILED);
    EXPECT_EQ(ZReadFileBytes(folder / L"old.pfx"), "old contents");
    EXPECT_EQ(folder.Files().size(), 1u);
}

TEST_F(OpenSslCertificate, FactoryMakesTheOpenSslKind)
{
    ZRef<OpenSSL::ZCertificate> loaded = LoadPkiCertificate(L"localhost-3des.pfx");
    ASSERT_TRUE(loaded);
    ZRef<ZCertificateBase> made;
    EXPECT_EQ(CreateCertificate(ZCertificateKindOpenSsl, loaded->GetContext(), made.put()), 0u);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->GetContext(), loaded->GetContext());
    EXPECT_EQ(CreateCertificate(ZCertificateKindCapi, loaded->GetContext(), made.put()), 87u);
    EXPECT_FALSE(made);
    auto platform = ZAdoptRef(new CAPI::ZCertificateContext(nullptr));
    EXPECT_EQ(CreateCertificate(ZCertificateKindOpenSsl, platform.get(), made.put()), 87u);
    EXPECT_EQ(CreateCertificate(ZCertificateKindOpenSsl, nullptr, nullptr), 0u);
}

class OpenSslPlatformVerify : public OpenSslTest {
protected:
    TrustTestCa trust;
};

TEST_F(OpenSslPlatformVerify, ServerCertificateWithCheckableRevocation)
{
    ASSERT_TRUE(trust.Installed());
    ZRef<OpenSSL::ZCertificate> good = PkiCertificateFile(L"checked.crt");
    ZRef<OpenSSL::ZCertificate> revoked = PkiCertificateFile(L"checked-revoked.crt");
    ZRef<OpenSSL::ZCertificate> unchecked = PkiCertificateFile(L"localhost.crt");
    ASSERT_TRUE(good && revoked && unchecked);
    ZPlatformVerifyResult result;
    EXPECT_TRUE(VerifyWithPlatform(good->GetCertificate(), false, L"localhost", &result));
    EXPECT_EQ(result.failed, 0u);
    EXPECT_EQ(result.status.code, 0u);
    EXPECT_FALSE(VerifyWithPlatform(good->GetCertificate(), false, L"wrong.example", &result));
    EXPECT_EQ(result.failed, 1u);
    EXPECT_EQ(result.status.kind, 1u);
    EXPECT_EQ(result.status.code, static_cast<unsigned>(CERT_E_CN_NO_MATCH));
    EXPECT_FALSE(VerifyWithPlatform(revoked->GetCertificate(), false, L"localhost", &result));
    EXPECT_EQ(result.status.code, static_cast<unsigned>(CERT_E_REVOKED));
    // Revocation is checked: a certificate without a revocation list fails.
    EXPECT_FALSE(VerifyWithPlatform(unchecked->GetCertificate(), false, L"localhost", &result));
    EXPECT_NE(result.status.code, 0u);
}

// The intermediates the peer sent take part in building the chain.
TEST_F(OpenSslPlatformVerify, UsesThePeersIntermediates)
{
    ASSERT_TRUE(trust.Installed());
    ZRef<OpenSSL::ZCertificate> leaf = PkiCertificateFile(L"checked-chain.crt");
    ZRef<OpenSSL::ZCertificate> intermediate = PkiCertificateFile(L"checked-int.crt");
    ASSERT_TRUE(leaf && intermediate);
    ZPlatformVerifyResult result;
    EXPECT_FALSE(VerifyWithPlatform(leaf->GetCertificate(), false, L"localhost", &result));
    EXPECT_NE(result.status.code, 0u);

    using NewStack = OPENSSL_STACK* (*)();
    using Push = int (*)(OPENSSL_STACK*, const void*);
    ZOwnedX509Stack chain(reinterpret_cast<stack_st_X509*>(OpenSslFunction<NewStack>("OPENSSL_sk_new_null")()));
    X509* shared = intermediate->GetCertificate();
    Ssl().X509_up_ref(shared);
    OpenSslFunction<Push>("OPENSSL_sk_push")(reinterpret_cast<OPENSSL_STACK*>(chain.get()), shared);
    EXPECT_TRUE(VerifyWithPlatform(leaf->GetCertificate(), false, L"localhost", &result, chain.get()))
        << std::hex << result.status.code;
}

// The server judges a client certificate: its usage must allow client
// authentication.
TEST_F(OpenSslPlatformVerify, ClientCertificateAsTheServerSeesIt)
{
    ASSERT_TRUE(trust.Installed());
    ZRef<OpenSSL::ZCertificate> checked = PkiCertificateFile(L"checked.crt");
    ASSERT_TRUE(checked);
    ZPlatformVerifyResult result;
    EXPECT_FALSE(VerifyWithPlatform(checked->GetCertificate(), true, nullptr, &result));
    EXPECT_EQ(result.status.code, static_cast<unsigned>(CERT_E_WRONG_USAGE));
    EXPECT_FALSE(VerifyWithPlatform(nullptr, true, nullptr, &result));
    EXPECT_EQ(result.failed, 1u);
}
