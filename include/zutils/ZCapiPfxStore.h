#pragma once

#include <cstdint>
#include <vector>

#include "zutils/ZCapiHandles.h"
#include "zutils/ZExport.h"
#include "zutils/ZUnicodeString.h"

struct IReportMessageParams;

// The key algorithm of an imported certificate (ZCapiPfxStore::GetKeyType).
enum : std::uint32_t {
    ZPfxKeyNone = 0,
    ZPfxKeyRsa = 1,
    ZPfxKeyDsa = 2,
    ZPfxKeyEc = 3,
};

// A PKCS #12 key file imported into CryptoAPI: the certificate that carries
// a private key, and the key containers the import created, which are
// deleted again when the object goes or imports another file. Keys
// imported from a file therefore live only as long as the object.
class ZUTILS_API ZCapiPfxStore {
public:
    ZCapiPfxStore();
    virtual ~ZCapiPfxStore();
    ZCapiPfxStore(const ZCapiPfxStore&) = delete;
    ZCapiPfxStore& operator=(const ZCapiPfxStore&) = delete;

    // A non-empty password is tried alone; otherwise the file is imported
    // without a password and, when that fails, with an empty one.
    bool Load(const wchar_t* path, const wchar_t* password, IReportMessageParams* report);
    // One import with password (null: none).
    bool Import(const wchar_t* path, const wchar_t* password, IReportMessageParams* report);
    // Writes the certificate with its private key to path, protected with
    // password, replacing an existing file only once the new one is whole.
    bool Export(const wchar_t* path, const wchar_t* password, IReportMessageParams* report);
    // The same for another certificate that holds this store's key (such
    // as the companion certificate paired with it).
    bool Export(const _CERT_CONTEXT* certificate, const wchar_t* path, const wchar_t* password,
                IReportMessageParams* report);

    // Not duplicated for the caller; null before a successful import.
    const _CERT_CONTEXT* GetCertificate() const noexcept { return certificate.get(); }
    std::uint32_t GetKeyType() const noexcept { return keyType; }
    // The key container of the certificate kept (empty when none).
    const ZUnicodeString& GetContainerName() const noexcept { return containerName; }
    const ZUnicodeString& GetProviderName() const noexcept { return providerName; }
    std::uint32_t GetProviderType() const noexcept { return providerType; }

    // Drops the import: deletes every key container it created and closes
    // its store.
    void Release();

private:
    // A key container an import created.
    struct ImportedKey {
        ZUnicodeString container;
        ZUnicodeString provider;
        std::uint32_t providerType = 0;
        std::uint32_t flags = 0;
    };

    bool Walk(IReportMessageParams* report);
    void RecordKey(const void* keyProvInfo);

    ZCertContext certificate;
    ZCertStore store;
    std::uint32_t keyType = ZPfxKeyNone;
    ZUnicodeString containerName;
    ZUnicodeString providerName;
    std::uint32_t providerType = 0;
    std::vector<ImportedKey> keys;
};
