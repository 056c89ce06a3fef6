#pragma once

#include "zutils/ZCapiHandles.h"
#include "zutils/ZCapiPfxStore.h"
#include "zutils/ZExport.h"
#include "zutils/ZUnicodeString.h"

struct IReportMessageParams;

// A key file with, optionally, the certificate a certificate authority
// signed for its key beside it: the same base name with ".crt" or ".cer"
// (PEM or DER). The companion takes the key file's certificate's place.
class ZUTILS_API ZCapiCertificateStore {
public:
    ZCapiCertificateStore();
    virtual ~ZCapiCertificateStore();
    ZCapiCertificateStore(const ZCapiCertificateStore&) = delete;
    ZCapiCertificateStore& operator=(const ZCapiCertificateStore&) = delete;

    // Imports the key file and pairs a companion with its key. A companion
    // that cannot be read, or that holds another public key, fails the load,
    // which then leaves nothing loaded.
    bool Load(const wchar_t* path, const wchar_t* password, IReportMessageParams* report);
    // Writes GetCertificate() with the key to path (ZCapiPfxStore::Export).
    bool Save(const wchar_t* path, const wchar_t* password, IReportMessageParams* report);
    // The companion when one is paired, else the key file's certificate;
    // not duplicated for the caller.
    const _CERT_CONTEXT* GetCertificate() const noexcept;
    const ZCapiPfxStore& GetPfx() const noexcept { return pfx; }
    // Drops the companion and the import.
    void Release();

private:
    bool PairCompanion(const wchar_t* path, const ZUnicodeString& companion, IReportMessageParams* inner);

    ZCertContext companionCertificate;
    ZCertStore companionStore;
    ZCapiPfxStore pfx;
};

// Removes a final ".pfx" or ".p12" (any case) from path, then appends
// extension.
ZUTILS_API void ReplacePfxExtension(ZUnicodeString& path, const wchar_t* extension);
