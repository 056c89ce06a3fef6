/*
 * Loads PKCS #12 key files into a ZCapiPfxStore and checks the certificate, key type and report
 * that come out, then checks that the imported keys disappear with the store. Tests that call Load
 * run the platform's own import and take a ZKeyContainerLock first. Tests that need chosen
 * certificates or key containers fill a FakeImport, put it in place with a PatchedImport and call
 * Import instead. Key lifetime is observed from outside, through TestContainer, PrivateKeyUsable
 * and the calls recorded by CngDeletes.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "CertTestSupport.h"
#include "ZKeyContainerLock.h"
#include "ZFreeRecorder.h"
#include "ZImportPatch.h"
#include "zutils/ZCapiPfxStore.h"
#include "zutils/ZReportMessageParams.h"
#include "zutils/ZStatusCodes.h"

namespace {

// CertGetNameStringW terminates what it writes, so a longer name arrives cut to 255 characters,
// and a certificate without a name gives an empty string.
std::wstring SubjectName(PCCERT_CONTEXT certificate)
{
    wchar_t name[256] = L"";
    CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 256);
    return name;
}

struct KeyFileCase {
    const char* name;
    const wchar_t* file;
    const wchar_t* password;
};

class CapiPfxStoreLoad : public testing::TestWithParam<KeyFileCase> {};

// Runs once for each entry of keyFileCases, and each file must give the same localhost certificate
// whatever its encryption or password form.
TEST_P(CapiPfxStoreLoad, ImportsTheCertificateWithItsKey)
{
    ZKeyContainerLock lock;
    ZCapiPfxStore pfx;
    ZReportMessageParams report;
    // The report starts with code 1, so the 0 expected below must have been written by Load and
    // cannot be a leftover.
    report.Reset(1);
    ASSERT_TRUE(pfx.Load(PkiFile(GetParam().file).c_str(), GetParam().password, &report))
        << std::hex << report.GetCode();
    EXPECT_EQ(report.GetCode(), 0u);
    ASSERT_NE(pfx.GetCertificate(), nullptr);
    // For the file that also carries its CA certificate, this shows that the store settled on the
    // certificate with the key and not on the CA.
    EXPECT_EQ(SubjectName(pfx.GetCertificate()), L"localhost");
    EXPECT_EQ(pfx.GetKeyType(), ZPfxKeyRsa);
    EXPECT_FALSE(pfx.GetContainerName().IsEmpty());
    // A provider type of 0 would mean a CNG key storage provider, so a nonzero one says that the
    // key lies in a CryptoAPI container.
    EXPECT_NE(pfx.GetProviderType(), 0u);
    EXPECT_TRUE(PrivateKeyUsable(pfx.GetCertificate()));
}

// The file with the empty password appears twice because a caller may pass either null or an empty
// string for it, and both must open it.
const KeyFileCase keyFileCases[] = {
    {"AesWithPassword", L"localhost.pfx", L"test123"},
    {"TripleDesWithPassword", L"localhost-3des.pfx", L"test123"},
    {"Rc2WithPassword", L"localhost-rc2.pfx", L"test123"},
    {"EmptyPasswordGivenAsNull", L"localhost-empty.pfx", nullptr},
    {"EmptyPasswordGivenEmpty", L"localhost-empty.pfx", L""},
    {"NoPassword", L"localhost-none.pfx", nullptr},
    {"WithItsCaCertificate", L"localhost-chain.pfx", L"test123"},
};

// The case name becomes the end of the test's name, as in
// Files/CapiPfxStoreLoad.ImportsTheCertificateWithItsKey/NoPassword. GoogleTest accepts just
// letters, digits and underscores there, and each name must be unique.
INSTANTIATE_TEST_SUITE_P(Files, CapiPfxStoreLoad, testing::ValuesIn(keyFileCases),
    [](const testing::TestParamInfo<KeyFileCase>& info) { return std::string(info.param.name); });

TEST(CapiPfxStore, AFailedImportIsNeverReportedAsSuccess)
{
    ZKeyContainerLock lock;
    // Wine's PFXImportCertStore fails a wrong password without setting an
    // error; Windows reports ERROR_INVALID_PASSWORD.
    ZCapiPfxStore pfx;
    ZReportMessageParams report;
    EXPECT_FALSE(pfx.Load(PkiFile(L"localhost.pfx").c_str(), L"wrong", &report));
    EXPECT_NE(report.GetCode(), 0u);
    EXPECT_EQ(pfx.GetCertificate(), nullptr);
    // The same store and report are used again after a failure, so the code of the second failure
    // has to replace that of the first.
    EXPECT_FALSE(pfx.Load(PkiFile(L"missing.pfx").c_str(), L"test123", &report));
    EXPECT_EQ(report.GetCode(), static_cast<unsigned>(ERROR_FILE_NOT_FOUND));
}

TEST(CapiPfxStore, KeyFileWithoutAKeyFailsWhenTheWalkEnds)
{
    ZKeyContainerLock lock;
    ZCapiPfxStore pfx;
    ZReportMessageParams report;
    EXPECT_FALSE(pfx.Load(PkiFile(L"nokey.pfx").c_str(), L"test123", &report));
    // The skip asks for this exact code, which means that the import itself was refused before any
    // certificate could be looked at. Any other wrong code still fails the test, under Wine too.
    if (report.GetCode() == ZUTILS_E_KEY_FILE_NOT_IMPORTED && RunningOnWine())
        GTEST_SKIP() << "Wine's PFXImportCertStore refuses a PKCS #12 file without a private key";
    EXPECT_EQ(report.GetCode(), static_cast<unsigned>(CRYPT_E_NOT_FOUND));
}

TEST(CapiPfxStore, ImportWithoutAKeyedCertificateFailsWhenTheWalkEnds)
{
    FakeImport fake;
    // Without a container name the added certificate has no key, so the search through the
    // imported certificates finds nothing to take. Import is still given an existing file, though
    // the certificates come from the fake.
    fake.Add(L"localhost.crt");
    PatchedImport patch(fake);
    ASSERT_TRUE(patch.Valid());
    ZCapiPfxStore pfx;
    ZReportMessageParams report;
    EXPECT_FALSE(pfx.Import(PkiFile(L"localhost.pfx").c_str(), L"test123", &report));
    EXPECT_EQ(report.GetCode(), static_cast<unsigned>(CRYPT_E_NOT_FOUND));
    EXPECT_EQ(pfx.GetCertificate(), nullptr);
}

TEST(CapiPfxStore, EllipticCurveKeyFile)
{
    ZKeyContainerLock lock;
    ZCapiPfxStore pfx;
    ZReportMessageParams report;
    const bool loaded = pfx.Load(PkiFile(L"ec.pfx").c_str(), L"test123", &report);
    // The skip depends on the load having failed, so a Wine that can import the key goes on to the
    // real checks.
    if (!loaded && RunningOnWine())
        GTEST_SKIP() << "Wine's PFXImportCertStore cannot import elliptic-curve keys";
    ASSERT_TRUE(loaded);
    EXPECT_EQ(pfx.GetKeyType(), ZPfxKeyEc);
}

struct KeyTypeCase {
    const char* name;
    const wchar_t* file;
    std::uint32_t keyType;
};

class CapiPfxStoreKeyType : public testing::TestWithParam<KeyTypeCase> {};

// Feeds certificates with different public key algorithms through a fake import. Each is tied to a
// container made the same way, so the key type can come from nothing but the certificate.
TEST_P(CapiPfxStoreKeyType, ComesFromThePublicKeyAlgorithm)
{
    TestContainer container(L"type");
    FakeImport fake;
    fake.Add(GetParam().file, container.Name());
    PatchedImport patch(fake);
    ASSERT_TRUE(patch.Valid());
    ZCapiPfxStore pfx;
    ZReportMessageParams report;
    const bool loaded = pfx.Import(PkiFile(L"localhost.pfx").c_str(), nullptr, &report);
    // Checked before the branch because it holds both ways: a refused import must leave the type
    // at ZPfxKeyNone.
    EXPECT_EQ(pfx.GetKeyType(), GetParam().keyType);
    if (GetParam().keyType != ZPfxKeyNone) {
        EXPECT_TRUE(loaded);
        EXPECT_EQ(report.GetCode(), 0u);
        return;
    }
    EXPECT_FALSE(loaded);
    EXPECT_EQ(pfx.GetCertificate(), nullptr);
    EXPECT_EQ(report.GetCode(), ZUTILS_E_KEY_ALGORITHM_NOT_SUPPORTED);
    // The report names the refused algorithm by its object identifier, here that of RSASSA-PSS, as
    // its single insert.
    ASSERT_EQ(report.GetInserts()->size(), 1u);
    EXPECT_EQ(std::wstring((*report.GetInserts())[0]), L"1.2.840.113549.1.1.10");
}

// ZPfxKeyNone marks a case that must fail, and the test chooses its expectations by it.
const KeyTypeCase keyTypeCases[] = {
    {"Rsa", L"localhost.crt", ZPfxKeyRsa},
    {"EllipticCurve", L"ec.crt", ZPfxKeyEc},
    {"RsaPssIsNotSupported", L"pss.crt", ZPfxKeyNone},
};

INSTANTIATE_TEST_SUITE_P(Algorithms, CapiPfxStoreKeyType, testing::ValuesIn(keyTypeCases),
    [](const testing::TestParamInfo<KeyTypeCase>& info) { return std::string(info.param.name); });

TEST(CapiPfxStore, KeyFileLargerThanFourGigabytes)
{
    ZTestFolder folder;
    const std::wstring path = folder / L"huge.pfx";
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    LARGE_INTEGER end;
    // One byte more than 4 GiB. Cut to 32 bits this size would be 1, so a check of the low half
    // alone would let the file through.
    end.QuadPart = 0x100000001LL;
    // Moving the end of the file sets its size without the test having to write 4 GiB of data.
    const bool grown = SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
    // The file was opened without sharing, so Import could not open it while this handle lives.
    // Closing before the assertion also keeps a failed one from leaking the handle.
    CloseHandle(file);
    ASSERT_TRUE(grown);
    ZCapiPfxStore pfx;
    ZReportMessageParams report;
    EXPECT_FALSE(pfx.Import(path.c_str(), nullptr, &report));
    EXPECT_EQ(report.GetCode(), ZUTILS_E_KEY_FILE_TOO_LARGE);
}

// Records the CNG keys zutils.dll opens and deletes.
struct CngDeletes {
    // The replacements hand out made-up handles, 0x51 for the provider and 0x52 for the key, so no
    // real key is opened or deleted.
    static SECURITY_STATUS WINAPI OpenProvider(NCRYPT_PROV_HANDLE* provider, LPCWSTR, DWORD)
    {
        *provider = 0x51;
        return ERROR_SUCCESS;
    }
    static SECURITY_STATUS WINAPI OpenKey(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE* key, LPCWSTR name, DWORD, DWORD)
    {
        opened.push_back(name);
        *key = 0x52;
        return ERROR_SUCCESS;
    }
    static SECURITY_STATUS WINAPI DeleteKey(NCRYPT_KEY_HANDLE key, DWORD)
    {
        // Counts a deletion only for the handle that OpenKey gave out.
        deleted += key == 0x52 ? 1 : 0;
        return ERROR_SUCCESS;
    }
    // Has to be replaced as well, since the real function would otherwise receive the made-up
    // handles.
    static SECURITY_STATUS WINAPI FreeObject(NCRYPT_HANDLE) { return ERROR_SUCCESS; }
    // Static because the NCrypt signatures have no room for a context pointer. The constructor
    // therefore resets both values, and two CngDeletes at once would share them.
    static inline std::vector<std::wstring> opened;
    static inline int deleted = 0;

    CngDeletes()
    {
        opened.clear();
        deleted = 0;
    }
    // All four must be in place together, or a made-up handle could reach a real NCrypt function.
    bool Valid() const { return open.Valid() && key.Valid() && remove.Valid() && free.Valid(); }

    // Must stay above the patches: members are initialized in the order of declaration, and each
    // patch uses this handle.
    HMODULE library = GetModuleHandleW(L"zutils.dll");
    ZImportPatch open{library, "NCryptOpenStorageProvider", reinterpret_cast<void*>(&OpenProvider)};
    ZImportPatch key{library, "NCryptOpenKey", reinterpret_cast<void*>(&OpenKey)};
    ZImportPatch remove{library, "NCryptDeleteKey", reinterpret_cast<void*>(&DeleteKey)};
    ZImportPatch free{library, "NCryptFreeObject", reinterpret_cast<void*>(&FreeObject)};
};

// One import brings three keys, two in CryptoAPI containers and one in CNG. The store exposes a
// single certificate but must delete all three keys when it is destroyed, and none before.
TEST(CapiPfxStoreKeys, EveryImportedKeyGoesWithItsObject)
{
    TestContainer first(L"first");
    TestContainer second(L"second");
    ASSERT_TRUE(first.Exists() && second.Exists());
    const std::wstring cngName = L"zutils-test-cng-" + std::to_wstring(GetCurrentProcessId());
    FakeImport fake;
    fake.Add(L"localhost.crt", first.Name());
    fake.Add(L"wrong.crt", second.Name());
    // Provider type 0 marks this as a CNG key, so its deletion must go through the functions that
    // CngDeletes replaces.
    fake.Add(L"client.crt", cngName.c_str(), MS_KEY_STORAGE_PROVIDER, 0);
    PatchedImport patch(fake);
    CngDeletes cng;
    ASSERT_TRUE(patch.Valid() && cng.Valid());
    {
        ZCapiPfxStore pfx;
        ZReportMessageParams report;
        ASSERT_TRUE(pfx.Import(PkiFile(L"localhost.pfx").c_str(), L"test123", &report));
        EXPECT_NE(pfx.GetCertificate(), nullptr);
        EXPECT_TRUE(first.Exists() && second.Exists());
    }
    EXPECT_FALSE(first.Exists());
    EXPECT_FALSE(second.Exists());
    ASSERT_EQ(cng.opened.size(), 1u);
    EXPECT_EQ(cng.opened[0], cngName);
    EXPECT_EQ(cng.deleted, 1);
}

// The second Import must delete the first import's container and leave its own, which then goes
// with Release. Each patch covers just its own Import, so Release runs without one.
TEST(CapiPfxStoreKeys, AnotherImportReleasesTheFirst)
{
    TestContainer first(L"reload-first");
    TestContainer second(L"reload-second");
    FakeImport one;
    one.Add(L"localhost.crt", first.Name());
    FakeImport two;
    two.Add(L"localhost.crt", second.Name());
    ZCapiPfxStore pfx;
    ZReportMessageParams report;
    {
        PatchedImport patch(one);
        ASSERT_TRUE(pfx.Import(PkiFile(L"localhost.pfx").c_str(), L"test123", &report));
    }
    {
        PatchedImport patch(two);
        ASSERT_TRUE(pfx.Import(PkiFile(L"localhost.pfx").c_str(), L"test123", &report));
    }
    EXPECT_FALSE(first.Exists());
    EXPECT_TRUE(second.Exists());
    pfx.Release();
    EXPECT_FALSE(second.Exists());
}

TEST(CapiPfxStoreKeys, ASharedContainerStaysWhileAnImportHoldsIt)
{
    ZKeyContainerLock lock;
    // Under Wine every import writes the same container; on Windows each
    // import has its own and this holds trivially.
    auto first = std::make_unique<ZCapiPfxStore>();
    ZCapiPfxStore second;
    ZReportMessageParams report;
    ASSERT_TRUE(first->Load(PkiFile(L"localhost.pfx").c_str(), L"test123", &report));
    ASSERT_TRUE(second.Load(PkiFile(L"localhost.pfx").c_str(), L"test123", &report));
    // The unique_ptr lets the first store end while the second is still in use, which must not
    // take away a key that the second store needs.
    first.reset();
    EXPECT_TRUE(PrivateKeyUsable(second.GetCertificate()));
}

TEST(CapiPfxStoreKeys, KeyFileBytesAreWipedBeforeTheyAreFreed)
{
    ZKeyContainerLock lock;
    // The length of the file serves to recognize its buffer among the freed blocks. This copy is
    // made before the recorder starts and freed after it ends, so it is not mistaken for the
    // store's buffer.
    const std::string bytes = ZReadFileBytes(PkiFile(L"localhost.pfx"));
    ASSERT_FALSE(bytes.empty());
    ZFreeRecorder recorder;
    {
        ZCapiPfxStore pfx;
        ZReportMessageParams report;
        ASSERT_TRUE(pfx.Load(PkiFile(L"localhost.pfx").c_str(), L"test123", &report));
    }
    // Without this flag the loop would pass even if no block of the file's size had been freed.
    bool seen = false;
    for (const ZFreeRecorder::Freed& block : recorder.Blocks()) {
        if (block.bytes == bytes.size()) {
            seen = true;
            EXPECT_TRUE(block.allZero);
        }
    }
    EXPECT_TRUE(seen) << "the file's bytes are held in a wiping buffer";
}

}
