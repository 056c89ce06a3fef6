/*
 * Checks loading a key file together with a certificate file of the same name beside it, and
 * saving the result again. When such a companion exists, its certificate takes the place of the
 * one in the key file, provided that it belongs to the key; otherwise the whole load fails. The
 * save tests load through LoadedCertificate and mostly replace PFXExportCertStoreEx with
 * PatchedExport, so that the written bytes are known and no real export is needed. Tests that load
 * key files hold a ZKeyContainerLock from their first line to their end.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "CertTestSupport.h"
#include "ZKeyContainerLock.h"
#include "ZFreeRecorder.h"
#include "ZImportPatch.h"
#include "zutils/ZCapiCertificate.h"
#include "zutils/ZCapiCertificateStore.h"
#include "zutils/ZCertificateRequest.h"
#include "zseam/ZFileWriteFault.h"
#include "zutils/ZReportMessageParams.h"
#include "zutils/ZStatusCodes.h"

namespace {

// A missing insert reads as an empty text, so a test fails on its comparison and not on an access
// past the end.
std::wstring Insert(IReportMessageParams& report, size_t index)
{
    const auto* inserts = report.GetInserts();
    return inserts != nullptr && index < inserts->size() ? std::wstring((*inserts)[index]) : std::wstring();
}

// The sizes are compared first, which keeps memcmp within both buffers. A null certificate never
// matches.
bool SameEncoding(PCCERT_CONTEXT certificate, const wchar_t* file)
{
    const std::string der = ZReadFileBytes(PkiFile(file));
    return certificate != nullptr && der.size() == certificate->cbCertEncoded &&
           std::memcmp(der.data(), certificate->pbCertEncoded, der.size()) == 0;
}

// Copies PKI files into a folder of the test's own under new names.
void CopyPki(const ZTestFolder& folder, const wchar_t* from, const wchar_t* to)
{
    // A failed assertion leaves only this helper, not the calling test, which goes on and then
    // fails at its load.
    ASSERT_TRUE(CopyFileW(PkiFile(from).c_str(), (folder / to).c_str(), FALSE));
}

// Only a final .pfx or .p12 is replaced, in any case; all other paths get the new ending appended.
// So "a.P12" becomes "a.crt", while "a.pfx.bak" becomes "a.pfx.bak.crt".
TEST(ReplacePfxExtension, ReplacesOnlyAKeyFileEnding)
{
    const struct {
        const wchar_t* path;
        const wchar_t* expected;
    } cases[] = {
        {L"C:\\keys\\a.pfx", L"C:\\keys\\a.crt"},
        {L"a.PFX", L"a.crt"},
        {L"a.p12", L"a.crt"},
        {L"a.P12", L"a.crt"},
        {L"a", L"a.crt"},
        {L"a.pfx.bak", L"a.pfx.bak.crt"},
        {L".pfx", L".crt"},
        {L"", L".crt"},
    };
    for (const auto& test : cases) {
        ZUnicodeString path(test.path);
        ReplacePfxExtension(path, L".crt");
        EXPECT_EQ(std::wstring(path), test.expected) << test.path;
    }
}

TEST(CapiCertificateStore, KeyFileAloneIsLoaded)
{
    ZKeyContainerLock lock;
    ZTestFolder folder;
    // Copied into an empty folder under a new name, so that no companion can lie beside it.
    CopyPki(folder, L"localhost.pfx", L"alone.pfx");
    ZCapiCertificateStore store;
    ZReportMessageParams report;
    const std::wstring path = folder / L"alone.pfx";
    ASSERT_TRUE(store.Load(path.c_str(), L"test123", &report));
    EXPECT_EQ(report.GetCode(), ZUTILS_I_CERTIFICATE_LOADED);
    EXPECT_EQ(Insert(report, 0), path);
    // Without a companion the certificate comes from the key file itself.
    EXPECT_TRUE(SameEncoding(store.GetCertificate(), L"localhost.cer"));
}

// A key file and the certificate file beside it that must be picked up, as names within the PKI
// folder.
struct CompanionCase {
    const char* name;
    const wchar_t* keyFile;
    const wchar_t* companion;
};

class CapiCertificateStoreCompanion : public testing::TestWithParam<CompanionCase> {};

TEST_P(CapiCertificateStoreCompanion, TakesTheKeyFilesPlace)
{
    ZKeyContainerLock lock;
    ZCapiCertificateStore store;
    ZReportMessageParams report;
    const std::wstring path = PkiFile(GetParam().keyFile);
    ASSERT_TRUE(store.Load(path.c_str(), L"test123", &report)) << std::hex << report.GetCode();
    EXPECT_EQ(report.GetCode(), ZUTILS_I_CERTIFICATE_LOADED_WITH_COMPANION);
    EXPECT_EQ(Insert(report, 0), path);
    EXPECT_EQ(Insert(report, 1), PkiFile(GetParam().companion));
    EXPECT_TRUE(SameEncoding(store.GetCertificate(), L"localhost.cer"));
    // The key file's own certificate is a different one, which proves that the match above came
    // from the companion. The next check shows that the private key is reachable from the
    // companion too.
    EXPECT_FALSE(SameEncoding(store.GetPfx().GetCertificate(), L"localhost.cer"));
    EXPECT_TRUE(PrivateKeyUsable(store.GetCertificate()));
}

// The rows cover both key file endings and both certificate endings, one companion in PEM and one
// in DER.
const CompanionCase companionCases[] = {
    {"PemCrt", L"pair-pem.pfx", L"pair-pem.crt"},
    {"DerCerBesideP12", L"pair-der.p12", L"pair-der.cer"},
};

INSTANTIATE_TEST_SUITE_P(Files, CapiCertificateStoreCompanion, testing::ValuesIn(companionCases),
    [](const testing::TestParamInfo<CompanionCase>& info) { return std::string(info.param.name); });

TEST(CapiCertificateStore, CompanionOfAnotherKeyFailsTheLoad)
{
    ZKeyContainerLock lock;
    ZCapiCertificateStore store;
    ZReportMessageParams report;
    const std::wstring path = PkiFile(L"foreign.pfx");
    EXPECT_FALSE(store.Load(path.c_str(), L"test123", &report));
    EXPECT_EQ(report.GetCode(), ZUTILS_E_CERTIFICATE_NOT_LOADED);
    EXPECT_EQ(Insert(report, 0), path);
    // The cause has to name both files, since the mismatch lies between them. They are searched
    // for within the text, so its wording stays free.
    const std::wstring cause = Insert(report, 1);
    EXPECT_NE(cause.find(PkiFile(L"foreign.crt")), std::wstring::npos) << cause;
    EXPECT_NE(cause.find(path), std::wstring::npos) << cause;
    EXPECT_EQ(store.GetCertificate(), nullptr);
}

TEST(CapiCertificateStore, UnreadableCompanionFailsTheLoad)
{
    ZKeyContainerLock lock;
    ZTestFolder folder;
    CopyPki(folder, L"localhost.pfx", L"key.pfx");
    // A companion that exists but cannot be read must fail the load; falling back to the key
    // file's own certificate would hide the broken file.
    ASSERT_TRUE(ZWriteFileBytes(folder / L"key.crt", "not a certificate"));
    ZCapiCertificateStore store;
    ZReportMessageParams report;
    EXPECT_FALSE(store.Load((folder / L"key.pfx").c_str(), L"test123", &report));
    EXPECT_EQ(report.GetCode(), ZUTILS_E_CERTIFICATE_NOT_LOADED);
    EXPECT_EQ(store.GetCertificate(), nullptr);
}

// PFXExportCertStoreEx in zutils.dll's imports, answering fixed bytes and
// keeping the encoding of the certificate it was asked to export.
struct PatchedExport {
    static BOOL WINAPI Export(HCERTSTORE store, CRYPT_DATA_BLOB* blob, LPCWSTR, void*, DWORD)
    {
        // Notes only the first certificate of the store, and each call overwrites the note of the
        // one before.
        if (PCCERT_CONTEXT first = CertEnumCertificatesInStore(store, nullptr)) {
            exported.assign(reinterpret_cast<const char*>(first->pbCertEncoded), first->cbCertEncoded);
            CertFreeCertificateContext(first);
        }
        // Serves the usual two calls: the first has no buffer and only learns the size, the second
        // gets the bytes. Too small a buffer is left untouched.
        if (blob->pbData != nullptr && blob->cbData >= bytes.size())
            std::memcpy(blob->pbData, bytes.data(), bytes.size());
        blob->cbData = static_cast<DWORD>(bytes.size());
        return TRUE;
    }
    static inline std::string exported;
    static inline const std::string bytes = "exported key file bytes";

    // The recorded encoding is static and would otherwise carry over from an earlier test.
    PatchedExport() { exported.clear(); }
    ZImportPatch patch{GetModuleHandleW(L"zutils.dll"), "PFXExportCertStoreEx", reinterpret_cast<void*>(&Export)};
};

// Gives null when the load fails, so callers have to assert the result before using it.
ZRef<ZCertificateBase> LoadedCertificate(const wchar_t* keyFile)
{
    ZRef<ZCertificateBase> certificate = NewCapiCertificate();
    ZReportMessageParams report;
    if (!certificate->Load(PkiFile(keyFile).c_str(), L"test123", &report))
        return nullptr;
    return certificate;
}

TEST(CapiCertificateSave, ExportsTheCompanionWithTheKey)
{
    ZKeyContainerLock lock;
    ZRef<ZCertificateBase> certificate = LoadedCertificate(L"pair-pem.pfx");
    ASSERT_TRUE(certificate);
    PatchedExport patch;
    ASSERT_TRUE(patch.patch.Valid());
    ZTestFolder folder;
    ZReportMessageParams report;
    ASSERT_TRUE(certificate->Save((folder / L"saved.pfx").c_str(), &report)) << std::hex << report.GetCode();
    // The store handed to the export must start with the companion, not with the certificate that
    // came inside the key file.
    EXPECT_EQ(patch.exported, ZReadFileBytes(PkiFile(L"localhost.cer")));
    EXPECT_EQ(ZReadFileBytes(folder / L"saved.pfx"), PatchedExport::bytes);
}

TEST(CapiCertificateSave, AFailedWriteKeepsTheOldFile)
{
    ZKeyContainerLock lock;
    ZRef<ZCertificateBase> certificate = LoadedCertificate(L"localhost.pfx");
    ASSERT_TRUE(certificate);
    PatchedExport patch;
    ZTestFolder folder;
    ASSERT_TRUE(ZWriteFileBytes(folder / L"saved.pfx", "old key file"));
    // Makes the file write fail with a full disk while the export itself still succeeds.
    ZSetFileWriteFault(0, ERROR_DISK_FULL);
    ZReportMessageParams report;
    EXPECT_FALSE(certificate->Save((folder / L"saved.pfx").c_str(), &report));
    // Switched off before anything else is written. The check above is an EXPECT, so this line is
    // reached even when the save wrongly succeeds.
    ZSetFileWriteFault(0, 0);
    EXPECT_EQ(report.GetCode(), static_cast<unsigned>(ERROR_DISK_FULL));
    EXPECT_EQ(ZReadFileBytes(folder / L"saved.pfx"), "old key file");
    // The old file is the only one in the folder, so the failed save left no partial or temporary
    // file behind.
    EXPECT_EQ(folder.Files(), std::vector<std::wstring>{L"saved.pfx"});
}

TEST(CapiCertificateSave, ExportedBytesAreWipedBeforeTheyAreFreed)
{
    ZKeyContainerLock lock;
    ZRef<ZCertificateBase> certificate = LoadedCertificate(L"localhost.pfx");
    ASSERT_TRUE(certificate);
    PatchedExport patch;
    ZTestFolder folder;
    // Created after the load, so the blocks it is asked about come from the save.
    ZFreeRecorder recorder;
    ZReportMessageParams report;
    ASSERT_TRUE(certificate->Save((folder / L"saved.pfx").c_str(), &report));
    bool seen = false;
    for (const ZFreeRecorder::Freed& block : recorder.Blocks()) {
        // The exported bytes are recognised by their size alone, 23, so every freed block of that
        // size has to be zero.
        if (block.bytes == PatchedExport::bytes.size()) {
            seen = true;
            EXPECT_TRUE(block.allZero);
        }
    }
    // Without this the test would pass when no block of that size was freed at all.
    EXPECT_TRUE(seen);
}

TEST(CapiCertificateSave, PendingRequestIsWrittenBesideTheKeyFile)
{
    ZKeyContainerLock lock;
    const unsigned char request[] = {0x30, 0x03, 0x02, 0x01, 0x00};
    char* text = nullptr;
    unsigned length = 0;
    // The expected PEM text comes from the library's own builder, so this test covers where and
    // when the request is written, not its format.
    ASSERT_TRUE(BuildPemRequest(request, sizeof request, ZCertificateRequestPem, &text, &length, nullptr));
    const std::string pem(text, length);
    // BuildPemRequest hands over an array that the caller must delete; pem already has its own
    // copy.
    delete[] text;

    ZRef<ZCertificateBase> certificate = LoadedCertificate(L"localhost.pfx");
    ASSERT_TRUE(certificate);
    static_cast<CAPI::ZCertificate*>(certificate.get())->SetRequest(request, sizeof request);
    PatchedExport patch;
    ZTestFolder folder;
    ZReportMessageParams report;
    // The request's name follows the rule of ReplacePfxExtension: "key.PFX" gives "key.csr", and
    // "plain", which has no key file ending, gives "plain.csr".
    ASSERT_TRUE(certificate->Save((folder / L"key.PFX").c_str(), &report));
    EXPECT_EQ(ZReadFileBytes(folder / L"key.csr"), pem);
    ASSERT_TRUE(certificate->Save((folder / L"plain").c_str(), &report));
    EXPECT_EQ(ZReadFileBytes(folder / L"plain.csr"), pem);
}

TEST(CapiCertificateSave, RoundTripThroughTheKeyFile)
{
    ZKeyContainerLock lock;
    ZRef<ZCertificateBase> certificate = LoadedCertificate(L"localhost.pfx");
    ASSERT_TRUE(certificate);
    // Differs from the password of the loaded file, so the second load succeeds only if the export
    // used this one.
    certificate->SetExportPassword(L"another password");
    ZTestFolder folder;
    ZReportMessageParams report;
    const bool saved = certificate->Save((folder / L"saved.pfx").c_str(), &report);
    // Even on Wine the failure has to carry the right code before the test is skipped; on Windows
    // a failed save fails the test.
    if (!saved && RunningOnWine()) {
        EXPECT_EQ(report.GetCode(), ZUTILS_E_KEY_FILE_NOT_EXPORTED);
        GTEST_SKIP() << "Wine's PFXExportCertStoreEx is a stub that fails without an error";
    }
    ASSERT_TRUE(saved) << std::hex << report.GetCode();
    ZRef<ZCertificateBase> again = NewCapiCertificate();
    ASSERT_TRUE(again->Load((folder / L"saved.pfx").c_str(), L"another password", &report));
    EXPECT_TRUE(again->IsSameCertificate(certificate->GetContext()));
}

}
