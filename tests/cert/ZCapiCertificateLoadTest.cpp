/*
 * Checks how a certificate object finds its certificate from one text, which names either an entry
 * of a system store or a file. MyStoreEntries puts PKI certificates into the user's real MY store
 * and takes them out again, so the store tests must keep it alive for as long as they load. The
 * tests then compare the loaded certificate through Holds, and check the report's code and inserts
 * along with it. File loads use the same Load call, with or without a password.
 */
#include <gtest/gtest.h>

#include <vector>

#include "CertTestSupport.h"
#include "ZKeyContainerLock.h"
#include "zutils/ZCapiCertificateContext.h"
#include "zutils/ZReportMessageParams.h"
#include "zutils/ZStatusCodes.h"

namespace {

// Certificates added to the user's MY store for one test and removed again,
// through the registry provider (deletes through the system provider do not
// persist under Wine) with each change committed at once (Wine writes a
// registry store's changes only when it is committed or closed).
class MyStoreEntries {
public:
    MyStoreEntries()
        : store(CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY"))
    {
        RemoveLeftovers();
    }
    ~MyStoreEntries()
    {
        for (const ZCertContext& entry : added) {
            // Deleting frees the context it is given, even when it fails. A separately found one
            // is therefore passed, and the entry in added stays valid for its own release.
            PCCERT_CONTEXT found = CertFindCertificateInStore(store.get(), X509_ASN_ENCODING, 0,
                CERT_FIND_EXISTING, entry.get(), nullptr);
            if (found != nullptr)
                CertDeleteCertificateFromStore(found);
        }
        CertControlStore(store.get(), 0, CERT_STORE_CTRL_COMMIT, nullptr);
    }
    bool Add(const wchar_t* file)
    {
        ZCertContext platform = PlatformCertificate(file);
        PCCERT_CONTEXT stored = nullptr;
        if (!store || !platform ||
            !CertAddCertificateContextToStore(store.get(), platform.get(), CERT_STORE_ADD_REPLACE_EXISTING, &stored))
            return false;
        // Recorded before the commit, so that the destructor removes the entry even when the
        // commit below fails and Add returns false.
        added.emplace_back(stored);
        return CertControlStore(store.get(), 0, CERT_STORE_CTRL_COMMIT, nullptr) != FALSE;
    }
    // The index in added of the first certificate the user's MY store lists.
    int FirstListed() const
    {
        // The order of adding does not tell the order of listing, so the store is opened afresh
        // and walked from its start.
        ZCertStore system(CertOpenSystemStoreW(0, L"MY"));
        PCCERT_CONTEXT walked = nullptr;
        while ((walked = CertEnumCertificatesInStore(system.get(), walked)) != nullptr) {
            for (size_t i = 0; i < added.size(); ++i) {
                if (CertCompareCertificate(X509_ASN_ENCODING, walked->pCertInfo, added[i].get()->pCertInfo)) {
                    // The enumeration frees the previous context only when it is called again, so
                    // leaving early has to free it here.
                    CertFreeCertificateContext(walked);
                    return static_cast<int>(i);
                }
            }
        }
        // None of the added certificates is listed.
        return -1;
    }
    PCCERT_CONTEXT Added(size_t index) const { return added[index].get(); }

private:
    // Entries of an earlier run that ended before it removed them (each run
    // makes its PKI afresh, so they are other certificates of the same names).
    void RemoveLeftovers()
    {
        // Collected first and deleted after the walk, because a deletion frees its context and the
        // enumeration still needs the current one to go on. Each is duplicated, as the next step
        // of the walk frees the original.
        std::vector<PCCERT_CONTEXT> stale;
        PCCERT_CONTEXT walked = nullptr;
        while ((walked = CertEnumCertificatesInStore(store.get(), walked)) != nullptr) {
            wchar_t name[128] = L"";
            CertGetNameStringW(walked, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME), name, 128);
            // A match at position 0 means the name starts with the prefix. The store belongs to
            // the user, so certificates with other names have to stay.
            if (std::wstring(name).rfind(L"ZUtils Store ", 0) == 0)
                stale.push_back(CertDuplicateCertificateContext(walked));
        }
        // Each deletion also uses up the duplicate made above, so there is nothing left to free.
        for (PCCERT_CONTEXT entry : stale)
            CertDeleteCertificateFromStore(entry);
        CertControlStore(store.get(), 0, CERT_STORE_CTRL_COMMIT, nullptr);
    }

    // Members are destroyed in reverse order, so being declared first keeps the lock from before
    // the store is opened until after it is closed.
    ZUserStoreLock lock;
    ZCertStore store;
    std::vector<ZCertContext> added;
};

// Wraps the platform context in the library's own type, because IsSameCertificate takes no bare
// PCCERT_CONTEXT.
bool Holds(ZCertificateBase* certificate, PCCERT_CONTEXT expected)
{
    ZRef<CAPI::ZCertificateContext> context = ZAdoptRef(new CAPI::ZCertificateContext(expected));
    return certificate->IsSameCertificate(context.get());
}

TEST(CapiCertificateLoad, FromTheSystemStoreByCommonName)
{
    MyStoreEntries entries;
    ASSERT_TRUE(entries.Add(L"store-printable.crt"));
    // The prefix and the store name may be in any case, unlike the common name, which the loop
    // further down covers.
    for (const wchar_t* spec : {L"capi::MY::ZUtils Store Printable", L"CAPI::my::ZUtils Store Printable"}) {
        SCOPED_TRACE(spec);
        ZRef<ZCertificateBase> certificate = NewCapiCertificate();
        ZReportMessageParams report;
        ASSERT_TRUE(certificate->Load(spec, &report)) << std::hex << report.GetCode();
        EXPECT_EQ(report.GetCode(), ZUTILS_I_CERTIFICATE_LOADED);
        ASSERT_EQ(report.GetInserts()->size(), 1u);
        EXPECT_EQ(std::wstring((*report.GetInserts())[0]), spec);
        EXPECT_TRUE(Holds(certificate.get(), entries.Added(0)));

        // An object that holds a certificate loads no other from a store.
        report.Reset(12345);
        EXPECT_FALSE(certificate->Load(spec, &report));
        EXPECT_EQ(report.GetCode(), 12345u);
    }
    // Compared exactly, case and all.
    for (const wchar_t* spec : {L"capi::MY::zutils store printable", L"capi::MY::ZUtils Store", L"capi::MY::Nobody"}) {
        SCOPED_TRACE(spec);
        ZRef<ZCertificateBase> certificate = NewCapiCertificate();
        ZReportMessageParams report;
        EXPECT_FALSE(certificate->Load(spec, &report));
        EXPECT_EQ(report.GetCode(), ZUTILS_E_CERTIFICATE_NOT_LOADED);
        // The expected text is built from the error code, so the check does not depend on the
        // system's language. The second insert carries the cause of the failure.
        ZReportMessageParams notFound(static_cast<unsigned>(CRYPT_E_NOT_FOUND), ZLibraryModule());
        EXPECT_EQ(std::wstring((*report.GetInserts())[1]), notFound.GetMessageSingleLineTrimmed());
        EXPECT_EQ(certificate->GetContext(), nullptr);
    }
}

TEST(CapiCertificateLoad, FirstMatchInStoreOrder)
{
    MyStoreEntries entries;
    ASSERT_TRUE(entries.Add(L"store-twin-a.crt"));
    ASSERT_TRUE(entries.Add(L"store-twin-b.crt"));
    // Both certificates answer to the same common name, so the expected one is read from the store
    // instead of being assumed.
    const int first = entries.FirstListed();
    ASSERT_GE(first, 0);
    ZRef<ZCertificateBase> certificate = NewCapiCertificate();
    ZReportMessageParams report;
    ASSERT_TRUE(certificate->Load(L"capi::MY::ZUtils Store Twin", &report)) << std::hex << report.GetCode();
    EXPECT_TRUE(Holds(certificate.get(), entries.Added(static_cast<size_t>(first))));
}

TEST(CapiCertificateLoad, TwoTokensNameAFile)
{
    ZRef<ZCertificateBase> certificate = NewCapiCertificate();
    ZReportMessageParams report;
    // A store needs three tokens: prefix, store and name. With two, the whole text is taken as a
    // path, and the cause is ERROR_FILE_NOT_FOUND where a store lookup would give
    // CRYPT_E_NOT_FOUND.
    EXPECT_FALSE(certificate->Load(L"capi::MY", &report));
    EXPECT_EQ(report.GetCode(), ZUTILS_E_CERTIFICATE_NOT_LOADED);
    ZReportMessageParams notFound(ERROR_FILE_NOT_FOUND, ZLibraryModule());
    EXPECT_EQ(std::wstring((*report.GetInserts())[1]), notFound.GetMessageSingleLineTrimmed());
}

TEST(CapiCertificateLoad, KeyFileWithTheDefaultEmptyPassword)
{
    ZKeyContainerLock lock;
    ZRef<ZCertificateBase> certificate = NewCapiCertificate();
    ZReportMessageParams report;
    ASSERT_TRUE(certificate->Load(PkiFile(L"localhost-empty.pfx").c_str(), &report));
    EXPECT_EQ(report.GetCode(), ZUTILS_I_CERTIFICATE_LOADED);
    ASSERT_NE(certificate->GetContext(), nullptr);
    EXPECT_EQ(certificate->GetContext()->GetKind(), ZCertificateKindCapi);
    // A failed file load also drops the certificate that the object held from the load before, so
    // the context is null afterwards.
    EXPECT_FALSE(certificate->Load(PkiFile(L"localhost.pfx").c_str(), L"wrong", &report));
    EXPECT_EQ(certificate->GetContext(), nullptr);
}

}
