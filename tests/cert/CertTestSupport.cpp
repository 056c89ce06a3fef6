/*
 * Opens certificates of the test PKI and builds the stores, patches and key containers that the
 * certificate tests run against. PlatformCertificate reads a file through a CryptoAPI file store,
 * and both CertificateFromFile and FakeImport::Add start from its result. PatchedImport routes
 * PFXImportCertStore to one FakeImport through a static pointer, so the fake must outlive the
 * patch and only one patch may exist at a time.
 */
#include "CertTestSupport.h"

#include <memory>

#include "ZImportPatch.h"
#include "ZTestFolder.h"
#include "ZTestPki.h"
#include "zutils/ZCertificateFactory.h"

std::wstring PkiFile(const wchar_t* name)
{
    return ZTestPkiFile(name);
}

ZCertContext PlatformCertificate(const wchar_t* name)
{
    const std::wstring path = PkiFile(name);
    ZCertStore store(CertOpenStore(CERT_STORE_PROV_FILENAME_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
        CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG, path.c_str()));
    if (!store)
        return ZCertContext();
    // Starts at the first entry; a store without certificates gives an empty context.
    return ZCertContext(CertEnumCertificatesInStore(store.get(), nullptr));
}

ZRef<ZCertificateBase> CertificateFromFile(const wchar_t* name)
{
    ZCertContext platform = PlatformCertificate(name);
    ZRef<ZCertificateBase> certificate;
    if (platform)
        CreateCertificateFromEncoded(X509_ASN_ENCODING, platform.get()->pbCertEncoded,
            platform.get()->cbCertEncoded, certificate.put());
    return certificate;
}

bool PrivateKeyUsable(PCCERT_CONTEXT certificate)
{
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
    DWORD spec = 0;
    BOOL mustFree = FALSE;
    if (!CryptAcquireCertificatePrivateKey(certificate, CRYPT_ACQUIRE_SILENT_FLAG, nullptr, &key, &spec, &mustFree))
        return false;
    // No flag asks for CNG keys, so the handle is a CryptoAPI provider and CryptReleaseContext
    // fits it. When mustFree is FALSE the handle is not the caller's to release.
    if (mustFree)
        CryptReleaseContext(key, 0);
    return true;
}

ZRef<ZCertificateBase> NewCapiCertificate()
{
    ZRef<ZCertificateBase> certificate;
    CreateCertificate(1, nullptr, certificate.put());
    return certificate;
}

FakeImport::FakeImport() : store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr)) {}

void FakeImport::Add(const wchar_t* name, const wchar_t* container, const wchar_t* provider, DWORD providerType)
{
    ZCertContext platform = PlatformCertificate(name);
    PCCERT_CONTEXT added = nullptr;
    if (!platform || !CertAddCertificateContextToStore(store.get(), platform.get(), CERT_STORE_ADD_ALWAYS, &added))
        return;
    ZCertContext owned(added);
    if (container == nullptr)
        return;
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = const_cast<wchar_t*>(container);
    info.pwszProvName = const_cast<wchar_t*>(provider);
    info.dwProvType = providerType;
    info.dwKeySpec = providerType == 0 ? 0 : AT_KEYEXCHANGE;
    // Set on the context the store returned, since a property set on platform would not reach the
    // store's own copy.
    CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
}

struct PatchedImport::State {
    // Ignores the blob, password and flags. The caller may close the handle it gets, as the fake
    // keeps its own reference.
    static HCERTSTORE WINAPI Import(CRYPT_DATA_BLOB*, LPCWSTR, DWORD) { return current->Share(); }
    static inline const FakeImport* current = nullptr;
    ZImportPatch patch{GetModuleHandleW(L"zutils.dll"), "PFXImportCertStore", reinterpret_cast<void*>(&Import)};
};

PatchedImport::PatchedImport(const FakeImport& fake)
{
    // Set before the patch goes in, so that Import never finds a null pointer.
    State::current = &fake;
    state = new State();
}

PatchedImport::~PatchedImport()
{
    delete state;
    State::current = nullptr;
}

bool PatchedImport::Valid() const
{
    return state->patch.Valid();
}

TestContainer::TestContainer(const wchar_t* label)
    : name(L"zutils-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" + label)
{
    HCRYPTPROV provider = 0;
    if (CryptAcquireContextW(&provider, name.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_NEWKEYSET))
        CryptReleaseContext(provider, 0);
}

TestContainer::~TestContainer()
{
    HCRYPTPROV unused = 0;
    // With CRYPT_DELETEKEYSET no usable handle comes back, so nothing is released here.
    CryptAcquireContextW(&unused, name.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_DELETEKEYSET);
}

bool TestContainer::Exists() const
{
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextW(&provider, name.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, 0))
        return false;
    CryptReleaseContext(provider, 0);
    return true;
}
